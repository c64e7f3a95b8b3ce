#pragma once
// Scans of long texts for line ends, sixteen bytes at a time: a message body of a hundred
// kilobytes has over a thousand lines, and a call per line cost more than the bytes.
#include <emmintrin.h>
#include <cstddef>

namespace Tavolen::Toolbox {

namespace LineScan {
inline unsigned matches(__m128i chunk, char c) {
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(c))));
}
inline __m128i load(char const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }
} // namespace LineScan

// The first place in [p, end) where a is followed at once by b, or end.
inline char const* firstPair(char const* p, char const* end, char a, char b) {
    while (end - p >= 17) {
        if (unsigned const mask = LineScan::matches(LineScan::load(p), a) & LineScan::matches(LineScan::load(p + 1), b))
            return p + __builtin_ctz(mask);
        p += 16;
    }
    for (; end - p >= 2; ++p)
        if (p[0] == a && p[1] == b) return p;
    return end;
}

// The first line end in [p, end) that is not half of a CR LF: a CR without an LF after
// it, or an LF without a CR before it; or end. The text starts at begin: an LF there has
// no CR before it, and a CR at end - 1 none after it.
inline char const* firstBareLineEnd(char const* begin, char const* p, char const* end) {
    auto bare = [&](char const* q) {
        return (*q == '\r' && (q + 1 == end || q[1] != '\n')) || (*q == '\n' && (q == begin || q[-1] != '\r'));
    };
    if (p < end && p == begin) {
        if (bare(p)) return p;
        ++p;
    }
    while (end - p >= 17) {
        __m128i const here = LineScan::load(p);
        unsigned const cr = LineScan::matches(here, '\r') & ~LineScan::matches(LineScan::load(p + 1), '\n');
        unsigned const lf = LineScan::matches(here, '\n') & ~LineScan::matches(LineScan::load(p - 1), '\r');
        if (unsigned const mask = (cr | lf) & 0xffffu) return p + __builtin_ctz(mask);
        p += 16;
    }
    for (; p < end; ++p)
        if (bare(p)) return p;
    return end;
}

// Calls line(position) for each LF in [p, end), in order, until it returns true; whether
// it did.
template <typename Line>
bool eachLineFeed(char const* p, char const* end, Line&& line) {
    for (; end - p >= 16; p += 16) {
        for (unsigned mask = LineScan::matches(LineScan::load(p), '\n'); mask; mask &= mask - 1)
            if (line(p + __builtin_ctz(mask))) return true;
    }
    for (; p < end; ++p)
        if (*p == '\n' && line(p)) return true;
    return false;
}

} // namespace Tavolen::Toolbox
