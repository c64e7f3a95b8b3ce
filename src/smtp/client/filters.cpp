#include "smtp/client/filters.h"
#include <cstdint>
#include <cstring>
#include <string>
#include "base/toolbox/linescan.h"

namespace Tavolen::Filter {

char const RawHexEncode::digits[17] = "0123456789ABCDEF";

std::size_t RawHexEncode::process(char const* data, std::size_t size, bool persistent) {
    (void)persistent;
    std::size_t total = 0;
    char block[512];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        block[used++] = digits[c >> 4];
        block[used++] = digits[c & 15];
        if (used == sizeof block) {
            total += next_->append(block, used, false);
            used = 0;
        }
    }
    if (used) total += next_->append(block, used, false);
    return total;
}

namespace {

bool xchar(unsigned char c) { return c >= 33 && c <= 126 && c != '+' && c != '='; }

} // namespace

std::size_t XtextEncode::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (xchar(c)) continue;
        if (i > start) total += next_->append(data + start, i - start, persistent);
        char code[3] = {'+', RawHexEncode::digits[c >> 4], RawHexEncode::digits[c & 15]};
        total += next_->append(code, 3, false);
        start = i + 1;
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

Utf8XtextEncode::~Utf8XtextEncode() {
    // a character cut off at the end is no character
    if (remaining_) next_->append("\\x{FFFD}", 8, true);
}

std::size_t Utf8XtextEncode::process(char const* data, std::size_t size, bool persistent) {
    (void)persistent;
    std::string out;
    out.reserve(size + 8);
    // "\x{" the code point's digits, at least two and no leading zero beyond them "}"
    auto group = [&](std::uint32_t point) {
        char digits[8];
        int count = 0;
        do {
            digits[count++] = RawHexEncode::digits[point & 15];
            point >>= 4;
        } while (point != 0);
        if (count < 2) digits[count++] = '0';
        out += "\\x{";
        while (count > 0) out += digits[--count];
        out += '}';
    };
    // a sequence that ends early or a stray byte is no character
    auto broken = [&] {
        if (remaining_) group(0xFFFD);
        remaining_ = 0;
    };
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (remaining_ && (c & 0xC0) == 0x80) {
            point_ = (point_ << 6) | (c & 0x3F);
            if (--remaining_ == 0) {
                // an overlong form, a surrogate or a value past the last code point
                bool valid = point_ >= lowest_ && point_ <= 0x10FFFF && (point_ < 0xD800 || point_ > 0xDFFF);
                group(valid ? point_ : 0xFFFD);
            }
            continue;
        }
        broken();
        if (xchar(c)) {
            out += char(c);
        } else if (c < 128) {
            group(c);
        } else if (utf8_) {
            out += char(c);
        } else if (c >= 0xC2 && c <= 0xF4) {
            remaining_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            point_ = c & (c < 0xE0 ? 0x1F : c < 0xF0 ? 0x0F : 0x07);
            lowest_ = remaining_ == 1 ? 0x80 : remaining_ == 2 ? 0x800 : 0x10000;
        } else {
            group(0xFFFD);
        }
    }
    return out.empty() ? 0 : next_->append(out.data(), out.size(), false);
}

CombineCalls::~CombineCalls() {
    flush();
}

std::size_t CombineCalls::flush() {
    if (pending_ == nullptr) return 0;
    char const* data = pending_;
    pending_ = nullptr;
    return next_->append(data, size_, true);
}

std::size_t CombineCalls::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = 0;
    if (pending_ != nullptr) {
        if (persistent && pending_ + size_ == data) {
            size_ += size;
            return 0;
        }
        total += flush();
    }
    if (persistent) {
        pending_ = data;
        size_ = size;
        return total;
    }
    return total + next_->append(data, size, false);
}

SMTPEncode::~SMTPEncode() {
    if (lineStart_) next_->append(".\r\n", 3, true);
    else next_->append("\r\n.\r\n", 5, true);
}

std::size_t SMTPEncode::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = 0;
    char const* end = data + size;
    char const* from = data;
    if (lineStart_ && *data == '.') {
        total += next_->append("..", 2, true);
        from = data + 1;
    }
    for (;;) {
        char const* newline = Toolbox::firstPair(from, end, '\n', '.');
        if (newline == end) break;
        // up to and including the dot, then one more
        total += next_->append(from, std::size_t(newline + 2 - from), persistent);
        total += next_->append(".", 1, true);
        from = newline + 2;
    }
    if (from < end) total += next_->append(from, std::size_t(end - from), persistent);
    lineStart_ = end[-1] == '\n';
    return total;
}

} // namespace Tavolen::Filter
