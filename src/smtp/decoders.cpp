/*
 * Turns hex escapes back into bytes, chunk by chunk, along a filter chain. The first decoder joins
 * pairs of digits; the other two forward plain runs unchanged and feed it the digits of "+41" or
 * "\x{C3A9}" escapes. Digits still owed or held at the end of a chunk are remembered in members,
 * so the chunks of one text must go through the same object in order.
 */
#include "smtp/decoders.h"
#include <cstring>
#include <string>
#include <string_view>

namespace Tavolen::Filter {

namespace {

// Upper case is folded first, so one offset serves both: 'B' becomes 'b', and 98 - 87 = 11.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower - 87;
}

} // namespace

std::size_t RawHexDecode::process(char const* data, std::size_t size, bool) {
    if (!data || !size) return 0;
    std::string out;
    out.reserve(size / 2 + 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (!state_) {
            // The high digit waits here, across calls if need be: "4" then "1" gives nothing, then
            // 0x41.
            held_ = data[i];
            state_ = 1;
            continue;
        }
        out.push_back(static_cast<char>(((digit(held_) & 0xF) << 4) | (digit(data[i]) & 0xF)));
        state_ = 0;
    }
    // The bytes live in a local string, hence the non-persistent flag.
    return out.empty() ? 0 : next_->append(out.data(), out.size(), false);
}

std::size_t XtextDecode::process(char const* data, std::size_t size, bool persistent) {
    if (!data || !size) return 0;
    std::size_t passed = 0;
    std::size_t pos = 0;
    // Finishes an escape cut by the chunk's end: after "a+4" one digit is owed, so "1b" gives its
    // first byte to hex_ and "b" passes as text.
    if (pending_) {
        std::size_t take = pending_ < size ? pending_ : size;
        passed += hex_.process(data, take, false);
        pending_ -= static_cast<std::uint32_t>(take);
        pos = take;
    }
    while (pos < size) {
        auto const* plus = static_cast<char const*>(std::memchr(data + pos, '+', size - pos));
        std::size_t stop = plus ? static_cast<std::size_t>(plus - data) : size;
        if (stop > pos) passed += next_->append(data + pos, stop - pos, persistent);
        if (!plus) break;
        std::size_t first = stop + 1;
        std::size_t take = size - first < 2 ? size - first : 2;
        if (take) passed += hex_.process(data + first, take, false);
        // A "+" as the last byte takes none and leaves 2 owed.
        pending_ = static_cast<std::uint32_t>(2 - take);
        pos = first + take;
    }
    return passed;
}

std::size_t Utf8XtextDecode::process(char const* data, std::size_t size, bool persistent) {
    if (!data || !size) return 0;
    std::string_view const text(data, size);
    std::size_t passed = 0;
    std::size_t pos = 0;
    while (pos < size) {
        if (pending_) {
            // digit pairs up to a "}" that follows a complete pair
            bool closed = false;
            // One byte at a time, so that holding() is current when a "}" is met.
            for (; pos < size; ++pos) {
                if (!hex_.holding() && text[pos] == '}') {
                    closed = true;
                    break;
                }
                passed += hex_.process(data + pos, 1, false);
            }
            if (!closed) return passed;
            pending_ = 0;
            ++pos;
            continue;
        }
        std::size_t open = text.find("\\x{", pos);
        std::size_t stop = open == std::string_view::npos ? size : open;
        if (stop > pos) passed += next_->append(data + pos, stop - pos, persistent);
        if (open == std::string_view::npos) break;
        pending_ = 1;
        pos = open + 3;
    }
    return passed;
}

} // namespace Tavolen::Filter
