#include "database/updateflag.h"
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include "base/json/value.h"

namespace Database {

namespace {

struct Name {
    uint32_t bit;
    char const* name;
};

// in ascending order of the bits
constexpr Name names[] = {
    {UpdateFlag::addresses, "addresses"},
    {UpdateFlag::dkim, "dkim"},
    {UpdateFlag::dns, "dns"},
    {UpdateFlag::capacities, "capacities"},
    {UpdateFlag::pools, "pools"},
    {UpdateFlag::responses, "responses"},
    {UpdateFlag::rewrites, "rewrites"},
    {UpdateFlag::names, "names"},
    {UpdateFlag::externalmtas, "externalmtas"},
    {UpdateFlag::mxpatterngroups, "mxpatterngroups"},
    {UpdateFlag::iprangegroups, "iprangegroups"},
    {UpdateFlag::pauses, "pauses"},
    {UpdateFlag::errors, "errors"},
    {UpdateFlag::tokens, "tokens"},
    {UpdateFlag::suppressions, "suppressions"},
    {UpdateFlag::notifications, "notifications"},
};

// a double truncated toward zero, saturated to the signed 64-bit range (NaN gives 0)
int64_t truncated(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// the low 32 bits of a JSON value read as a number
uint32_t bits(Tavolen::JSON::Value const& value) {
    switch (value.type()) {
    case fjson_type_boolean: return value.boolean() ? 1 : 0;
    case fjson_type_double: return static_cast<uint32_t>(static_cast<uint64_t>(truncated(value.floating())));
    case fjson_type_int: return static_cast<uint32_t>(static_cast<uint64_t>(value.numeric()));
    case fjson_type_string: {
        // strtoll skips white space, takes a sign and saturates; no digits give 0
        char const* text = value.c_str();
        if (!text) return 0;
        long long number = std::strtoll(text, nullptr, 10);
        return static_cast<uint32_t>(static_cast<unsigned long long>(number));
    }
    default: return 0;
    }
}

} // namespace

UpdateFlag::UpdateFlag(Tavolen::JSON::Value const& value) : flags(bits(value)) {}

Tavolen::JSON::Value UpdateFlag::toJSON() const { return Tavolen::JSON::Value(static_cast<long long>(flags)); }

std::ostream& operator<<(std::ostream& out, UpdateFlag const& flag) {
    bool first = true;
    for (auto const& entry : names) {
        if (!flag.has(entry.bit)) continue;
        if (!first) out << ", ";
        out << entry.name;
        first = false;
    }
    return out;
}

} // namespace Database
