#pragma once
// The behaviour switches of a capacity. Each switch is set or unset on its own: the
// mask says which switches this scope sets, the value bits what they are set to. An
// unset switch falls through to the value of a wider scope.
//
// Worker threads read the switches while the main thread updates them: both bytes
// are atomics, value bits change with atomic OR / AND, whole bytes with one
// sequentially consistent store. A reader may see a mix of old and new switches
// during an update, never a torn byte.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace Capacity {

class Variables;

class Flags {
public:
    // bit number n is the mask 1 << (n - 1)
    enum Bit : int {
        TIMEOUT_MEANS_DELIVERED = 1,
        LOST_MEANS_DELIVERED = 2,
        INTRO_ERROR_LOW = 3,
        PREFER_IDLE_CONNECTIONS = 4,
        INTRO_ERROR_HIGH = 5,
        GREYLISTED_SRC_IP = 6,
        GREYLISTED_DST_IP = 7,
        RETRY_BIND_ERRORS = 8,
    };
    // the two-bit number of intro_error, high bit first
    static constexpr std::array<Bit, 2> INTRO_ERROR{INTRO_ERROR_HIGH, INTRO_ERROR_LOW};

    static constexpr std::uint8_t mask(Bit bit) { return static_cast<std::uint8_t>(1u << (bit - 1)); }

    Flags() = default;
    Flags(std::uint8_t meaningful, std::uint8_t values) : meaningful_(meaningful), values_(values) {}
    // the switches of a management form; unreadable values leave their switch unset
    explicit Flags(Variables const& form);
    Flags(Flags const& other) : meaningful_(other.meaningful()), values_(other.values()) {}
    Flags& operator=(Flags const& other);
    virtual ~Flags() = default;

    std::uint8_t meaningful() const { return meaningful_.load(); }
    std::uint8_t values() const { return values_.load(); }
    void meaningful(std::uint8_t mask) { meaningful_.store(mask); }
    void values(std::uint8_t bits) { values_.store(bits); }

    // a negative value unsets the bits; otherwise the last bit takes the lowest bit of
    // the value, the one before it the next bit, and so on
    void set(std::initializer_list<Bit> bits, std::int16_t value) { set(std::span<Bit const>(bits.begin(), bits.size()), value); }
    void set(std::span<Bit const> bits, std::int16_t value);
    // the number the bits hold (first bit highest); -1 when any of them is unset
    int value(std::initializer_list<Bit> bits) const { return value(std::span<Bit const>(bits.begin(), bits.size())); }
    int value(std::span<Bit const> bits) const;
    // one switch as 0 or 1, -1 when unset
    int value(Bit bit) const { return value({bit}); }
    // "respect", "proceed", "failure", or "fallback" when unset
    char const* intro_error_value() const;
    // whether the switch is set here and on
    bool on(Bit bit) const { return value(bit) == 1; }

    // the switches that the other sets replace ours
    void assign(Flags const& other);
    // the switches that either sets; their values joined
    static Flags merge(Flags const& a, Flags const& b);
    // takes the other's value bits; the mask stays
    void reset(Flags const& other) { values_.store(other.values()); }

    // equal masks and equal values within the mask
    bool operator==(Flags const& other) const;
    bool operator!=(Flags const& other) const { return !(*this == other); }

private:
    std::atomic<std::uint8_t> meaningful_{0};
    std::atomic<std::uint8_t> values_{0};
};

} // namespace Capacity
