/*
 * Turns hexadecimal, xtext and UTF-8 xtext input back into bytes as it streams by, and tells
 * whether DSN parameter values are well formed. The decoders push output to next_ and return the
 * sum of what its append calls return. Input may be cut anywhere, so each keeps an unfinished
 * escape in its members; the calls for one value must go to one instance, in order. The xtext
 * stage hands its digits to a hex stage built on the same next_, which keeps literal text and
 * decoded bytes in sequence. The validators keep no state.
 */
#include "smtp/transaction/decoders.h"
#include <strings.h>
#include <cstring>
#include <string>
#include <string_view>
#include "email/message/options.h"

namespace Tavolen::Filter {

namespace {

// 'A' and 'a' both give 97 - 87 = 10. Other characters can give negative or larger results, so
// callers mask with 0xF: 'g' gives 16, then 0.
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
            // Kept as the raw character and converted only with its partner: "4a4" emits 0x4A and
            // holds "4".
            held_ = data[i];
            state_ = 1;
            continue;
        }
        out.push_back(static_cast<char>(((digit(held_) & 0xF) << 4) | (digit(data[i]) & 0xF)));
        state_ = 0;
    }
    return out.empty() ? 0 : next_->append(out.data(), out.size(), false);
}

std::size_t XtextDecode::process(char const* data, std::size_t size, bool persistent) {
    if (!data || !size) return 0;
    std::size_t passed = 0;
    std::size_t pos = 0;
    // Owed digits are taken before any search for "+". After "a+2" one digit is owed and hex_
    // holds "2"; a following "Bc" then yields "+" and "c".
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
        // 0 after a whole escape, 1 or 2 when the input ends inside it, in which case pos reaches
        // size and the loop ends.
        pending_ = static_cast<std::uint32_t>(2 - take);
        pos = first + take;
    }
    return passed;
}

std::size_t Utf8XtextDecode::process(char const* data, std::size_t size, bool persistent) {
    if (!data || !size) return 0;
    if (!held_.empty()) {
        // the start of an opener (a backslash, or one and "x") that the last call ended with
        std::string joined = held_ + std::string(data, size);
        // Emptied before the recursion, which would otherwise join the same text again without
        // end. The joined copy is local, hence false for persistent.
        held_.clear();
        return process(joined.data(), joined.size(), false);
    }
    std::string_view const text(data, size);
    std::size_t passed = 0;
    std::size_t pos = 0;
    while (pos < size) {
        if (pending_) {
            // the digits of one code point up to the "}"
            for (; pos < size && text[pos] != '}'; ++pos) {
                // more digits than any code point has: the value is kept out of range
                if (point_ <= 0x10FFFF) point_ = point_ * 16 + std::uint32_t(digit(text[pos]) & 0xF);
                // Leading zeros count too, so "\x{0000041}" has seven digits and becomes U+FFFD,
                // not "A".
                ++digits_;
            }
            // The group stays open: pending_, point_ and digits_ carry over to the next call.
            if (pos == size) return passed;
            ++pos;
            pending_ = 0;
            if (digits_ == 0) continue;
            // no code point has more than six digits
            if (digits_ > 6) point_ = 0x110000;
            std::string out;
            appendUtf8(out, point_);
            passed += next_->append(out.data(), out.size(), false);
            continue;
        }
        std::size_t open = text.find("\\x{", pos);
        std::size_t stop = open == std::string_view::npos ? size : open;
        // an opener may be cut at the end of the call: its start waits for the next one
        std::size_t cut = 0;
        // The length tests also keep size - 2 from wrapping on a single character, where substr
        // would throw. "ab\x" passes "ab" and holds "\x".
        if (open == std::string_view::npos) {
            if (size - pos >= 2 && text.substr(size - 2) == "\\x") cut = 2;
            else if (size - pos >= 1 && text.back() == '\\') cut = 1;
            stop = size - cut;
        }
        if (stop > pos) passed += next_->append(data + pos, stop - pos, persistent);
        if (open == std::string_view::npos) {
            held_.assign(data + stop, cut);
            break;
        }
        pending_ = 1;
        point_ = 0;
        digits_ = 0;
        pos = open + 3;
    }
    return passed;
}

std::size_t Utf8XtextDecode::flush() {
    // an opener cut at the very end was no opener: it is text
    std::size_t passed = 0;
    if (!held_.empty()) passed = next_->append(held_.data(), held_.size(), false);
    // Cleared so that a second flush does not repeat the text.
    held_.clear();
    return passed + Filter::flush();
}

void appendUtf8(std::string& out, std::uint32_t point) {
    // a surrogate or a value past the last code point is no character
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) point = 0xFFFD;
    // The first byte carries the top bits and each later one six more: 0x20AC becomes E2 82 AC.
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | (point >> 6));
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | (point >> 18));
        out += char(0x80 | ((point >> 12) & 0x3F));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

} // namespace Tavolen::Filter

namespace Smtp::Dsn {

namespace {

// Sizes are compared first: strncasecmp bounded by a.size() alone would take "FU" for "FULL" and
// an empty word for anything.
bool same(std::string_view a, char const* b) { return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0; }

} // namespace

bool validReturn(char const* value) { return value && (same(value, "FULL") || same(value, "HDRS")); }

bool validNotify(char const* value) {
    if (!value) return false;
    std::string_view const text(value);
    // NEVER counts only alone: in "NEVER,DELAY" it is looked up in words, not found and refused.
    if (same(text, "NEVER")) return true;
    bool seen[3] = {false, false, false};
    static char const* const words[] = {"SUCCESS", "FAILURE", "DELAY"};
    std::size_t from = 0;
    for (;;) {
        std::size_t const comma = text.find(',', from);
        std::string_view const word = text.substr(from, comma == std::string_view::npos ? text.npos : comma - from);
        bool known = false;
        for (int n = 0; n < 3; ++n) {
            if (!same(word, words[n])) continue;
            if (seen[n]) return false;
            seen[n] = known = true;
        }
        if (!known) return false;
        if (comma == std::string_view::npos) return true;
        // After "DELAY," this is the end of the text, where substr gives an empty word that
        // matches nothing, so a trailing comma is refused.
        from = comma + 1;
    }
}

bool validEnvelopeId(char const* value) {
    if (!value) return false;
    std::string_view const text(value);
    // The limit counts characters as written, so "+2B" takes three of the 100.
    return !text.empty() && text.size() <= 100 && Email::decodeXtext(text, 0x20, nullptr);
}

bool validOriginal(char const* value) { return value && Email::OriginalRecipient(value).encoded(); }

} // namespace Smtp::Dsn
