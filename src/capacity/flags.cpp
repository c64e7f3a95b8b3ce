#include "capacity/flags.h"
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include "capacity/variables.h"

namespace Capacity {

namespace {

// a decimal number at the start of the text (leading blanks and a sign allowed);
// nothing when there are no digits or the number does not fit in 32 bits
std::optional<long> formNumber(std::string const& text) {
    char const* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX) return std::nullopt;
    return number;
}

} // namespace

Flags& Flags::operator=(Flags const& other) {
    meaningful_.store(other.meaningful());
    values_.store(other.values());
    return *this;
}

Flags::Flags(Variables const& form) {
    for (Bit bit : {TIMEOUT_MEANS_DELIVERED, LOST_MEANS_DELIVERED, PREFER_IDLE_CONNECTIONS, GREYLISTED_SRC_IP, GREYLISTED_DST_IP,
                    RETRY_BIND_ERRORS}) {
        static constexpr char const* names[] = {"",
                                                "timeout_means_delivered",
                                                "lost_means_delivered",
                                                "",
                                                "prefer_idle_connections",
                                                "",
                                                "greylisted_src_ip",
                                                "greylisted_dst_ip",
                                                "retry_bind_errors"};
        auto text = form.get(names[bit]);
        if (!text) continue;
        auto number = formNumber(*text);
        if (!number) continue;
        std::int16_t value = static_cast<std::int16_t>(static_cast<std::uint16_t>(*number));
        set({bit}, value > 0 ? 1 : value);
    }
    std::int16_t intro = -1;
    if (auto text = form.get("intro_error")) {
        if (*text == "respect") intro = 0;
        else if (*text == "proceed") intro = 1;
        else if (*text == "failure") intro = 2;
    }
    set(INTRO_ERROR, intro);
}

void Flags::set(std::span<Bit const> bits, std::int16_t value) {
    if (value < 0) {
        std::uint8_t clear = 0;
        for (Bit bit : bits) clear |= mask(bit);
        meaningful_.fetch_and(static_cast<std::uint8_t>(~clear));
        return;
    }
    int rest = value;
    for (auto it = bits.rbegin(); it != bits.rend(); ++it) {
        meaningful_.fetch_or(mask(*it));
        if (rest & 1) values_.fetch_or(mask(*it));
        else values_.fetch_and(static_cast<std::uint8_t>(~mask(*it)));
        rest >>= 1;
    }
}

int Flags::value(std::span<Bit const> bits) const {
    std::uint8_t set = meaningful(), on = values();
    int result = 0;
    for (Bit bit : bits) {
        if (!(set & mask(bit))) return -1;
        result = result * 2 + ((on & mask(bit)) ? 1 : 0);
    }
    return result;
}

char const* Flags::intro_error_value() const {
    switch (value(INTRO_ERROR)) {
    case 0: return "respect";
    case 1: return "proceed";
    case 2: return "failure";
    default: return "fallback";
    }
}

void Flags::assign(Flags const& other) {
    std::uint8_t theirs = other.meaningful();
    // only the other's value bits within its mask count: a stray value bit of a switch
    // it leaves unset must not change ours
    std::uint8_t bits = static_cast<std::uint8_t>((values() & ~theirs) | (other.values() & theirs));
    meaningful_.store(static_cast<std::uint8_t>(meaningful() | theirs));
    values_.store(bits);
}

Flags Flags::merge(Flags const& a, Flags const& b) {
    std::uint8_t am = a.meaningful(), bm = b.meaningful();
    return Flags(static_cast<std::uint8_t>(am | bm), static_cast<std::uint8_t>((a.values() & am) | (b.values() & bm)));
}

bool Flags::operator==(Flags const& other) const {
    std::uint8_t mask = meaningful();
    return mask == other.meaningful() && (values() & mask) == (other.values() & mask);
}

} // namespace Capacity
