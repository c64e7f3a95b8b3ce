#include "result/error.h"
#include <algorithm>
#include <string>
#include "result/extended.h"
#include "result/slot.h"
#include "result/success.h"

namespace Result {

Error::Error(State state, Internal code, double time, bool final)
    : Base(state, internals[code].type, time, Extended(code, final)) {}

Untried expired(double time, Tavolen::JSON::Value const& results) {
    InternalRow const& row = internals[EXPIRED];
    std::size_t count = results.type() == fjson_type_array ? results.size() : 0;
    for (std::size_t i = count; i-- > 0;) {
        Tavolen::JSON::Value last = results.get(int(i));
        if (last.type() != fjson_type_object || last.get("result").type() != fjson_type_string) continue;
        if (std::string(last.get("result").c_str()) == "accepted") break;
        auto textOf = [&](char const* name) {
            Tavolen::JSON::Value value = last.get(name);
            return value.type() == fjson_type_string ? std::string(value.c_str(), std::min<std::size_t>(value.size(), 200))
                                                     : std::string();
        };
        std::string said = textOf("status");
        std::string description = textOf("description");
        if (!description.empty()) said += (said.empty() ? "" : " ") + description;
        if (said.empty()) break;
        std::string text = std::string(row.status) + " " + row.description + " (last temporary failure: " + said + ")";
        return Untried(State::process, row.type, time, Extended(text.data(), text.size()), true);
    }
    return Untried(State::process, EXPIRED, time, true);
}

Error::Error(State state, Internal code, Slot const* slot) : Base(state, internals[code].type, slot, Extended(code)) {}

Failure::Failure(State state, Internal code, Slot const* slot)
    : Error(state, code, slot), from_(&slot->from()), to_(&slot->to()), flags_(slot->flags()) {}

Failure::Failure(State state, Type type, Slot const* slot, std::string const& mta, char const* reply,
                 std::size_t length)
    : Error(state, type, slot, mta, reply, length), from_(&slot->from()), to_(&slot->to()), flags_(slot->flags()) {}

Failure::Failure(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code,
                 char const* reply, std::size_t length)
    : Error(state, type, slot, mta, code, reply, length), from_(&slot->from()), to_(&slot->to()),
      flags_(slot->flags()) {}

bool Failure::fallback() const {
    bool value;
    if (overridden("fallback", value)) return value;
    if (type() == Type::accepted) return false;
    if (individual()) return false;
    int intro = introError(flags_);
    if (intro == 1) return true;
    if (intro == 2) return false;
    int32_t reply = code();
    return reply < 400 || reply > 599;
}

Success::Success(State state, Type type, Slot const* slot, std::string const& mta, unsigned long code,
                 char const* reply, std::size_t length, bool dsn)
    : Base(state, type, slot, mta, code, reply, length), dsn_(dsn) {
    set(Tavolen::JSON::Name("dsn"), Tavolen::JSON::Value(dsn));
}

Success::Success(State state, Type type, Slot const* slot, std::string const& mta, bool dsn)
    : Base(state, type, slot, mta), dsn_(dsn) {
    set(Tavolen::JSON::Name("dsn"), Tavolen::JSON::Value(dsn));
}

} // namespace Result
