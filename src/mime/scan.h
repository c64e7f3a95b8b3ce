#pragma once
// Scans of raw text that the writers use to decide whether a text can go unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "base/toolbox/linescan.h"

namespace Tavolen::Mime {

// whether a byte of the text is 0x80 or above (eight bytes at a time)
inline bool hasEightBit(char const* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        if (word & 0x8080808080808080ULL) return true;
    }
    for (; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return true;
    return false;
}

// whether the text holds a NUL byte, which no hop we write to takes raw (RFC 5321 4.5.2:
// only a binary body, which needs chunking, may carry it)
inline bool hasNul(char const* data, std::size_t size) { return size > 0 && std::memchr(data, 0, size) != nullptr; }

// whether a line of the text is longer than the limit (its line end not counted)
inline bool longLine(char const* data, std::size_t size, std::size_t limit) {
    if (size <= limit) return false;
    char const* start = data;
    bool const found = Toolbox::eachLineFeed(data, data + size, [&](char const* lf) {
        std::size_t length = std::size_t(lf - start);
        if (length > 0 && lf[-1] == '\r') --length;
        start = lf + 1;
        return length > limit;
    });
    // the last line, without a line end
    return found || std::size_t(data + size - start) > limit;
}

} // namespace Tavolen::Mime
