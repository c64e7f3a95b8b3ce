#pragma once
// The set of snapshot parts that a reload names. One bit per part; the same value
// travels as a JSON integer between cluster members and is printed by its names.
#include <cstdint>
#include <iosfwd>

namespace Tavolen::JSON {
class Value;
}

namespace Database {

class UpdateFlag {
public:
    static constexpr uint32_t addresses = 0x1;
    static constexpr uint32_t dkim = 0x2;
    static constexpr uint32_t dns = 0x4;
    static constexpr uint32_t capacities = 0x8;
    static constexpr uint32_t pools = 0x10;
    static constexpr uint32_t responses = 0x20;
    static constexpr uint32_t rewrites = 0x40;
    static constexpr uint32_t names = 0x80;
    static constexpr uint32_t externalmtas = 0x100;
    static constexpr uint32_t mxpatterngroups = 0x200;
    static constexpr uint32_t iprangegroups = 0x400;
    static constexpr uint32_t pauses = 0x800;
    static constexpr uint32_t errors = 0x1000;
    static constexpr uint32_t tokens = 0x2000;
    static constexpr uint32_t suppressions = 0x4000;
    // 0x8000 is not used
    static constexpr uint32_t notifications = 0x10000;
    // a full reload
    static constexpr uint32_t all = 0xFFFFFFFF;

    constexpr UpdateFlag(uint32_t flags = 0) : flags(flags) {}
    // the JSON form; any value gives a flag (see the source for the rules per type)
    explicit UpdateFlag(Tavolen::JSON::Value const& value);
    virtual ~UpdateFlag() = default;

    // a JSON integer, 0 to 4294967295
    Tavolen::JSON::Value toJSON() const;

    bool empty() const { return flags == 0; }
    bool has(uint32_t bit) const { return (flags & bit) != 0; }
    void clear() { flags = 0; }
    UpdateFlag& operator|=(UpdateFlag const& that) {
        flags |= that.flags;
        return *this;
    }
    friend UpdateFlag operator|(UpdateFlag a, UpdateFlag const& b) { return a |= b; }
    bool operator==(UpdateFlag const& that) const { return flags == that.flags; }

    uint32_t flags;
};

// The names of the set bits in ascending order, joined by ", "; unknown bits and the
// empty flag write nothing.
std::ostream& operator<<(std::ostream& out, UpdateFlag const& flag);

} // namespace Database
