#pragma once
#include <cstdint>
#include <cstring>

namespace Tavolen::Toolbox {

// The first of the two characters in [p, end), or end. Goes eight bytes at a time
// while neither is among them, for long runs of text that needs nothing done.
inline char const* firstOf(char const* p, char const* end, char a, char b) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::uint64_t const wantA = ones * static_cast<unsigned char>(a), wantB = ones * static_cast<unsigned char>(b);
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::uint64_t x = word ^ wantA, y = word ^ wantB;
        // nonzero exactly when a byte of x or of y is zero
        if ((((x - ones) & ~x) | ((y - ones) & ~y)) & highs) break;
        p += 8;
    }
    while (p < end && *p != a && *p != b) ++p;
    return p;
}

} // namespace Tavolen::Toolbox
