#include "mime/filter/codecs.h"
#include <climits>
#include <cstring>
#include "mime/filter/sinks.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/functions.h"

namespace Tavolen::Filter {

namespace {
// flags and control commands of the BIO interface
constexpr int noNewlines = 0x100;
constexpr int shouldRetry = 0x08;
constexpr int controlReset = 1;
constexpr int controlInfo = 3;
constexpr int controlFlush = 11;
constexpr char softBreak[] = "=\r\n";
constexpr char replacement[] = "\xEF\xBF\xBD";
} // namespace

Base64Encode::Base64Encode(Result* next)
    : Filter(next),
      memory_(std::make_unique<OpenSSL::Bio>(OpenSSL::BIO_s_mem())),
      filter_(std::make_unique<OpenSSL::Bio>(OpenSSL::BIO_f_base64())) {
    OpenSSL::BIO_set_flags(*filter_, noNewlines);
    OpenSSL::BIO_push(*filter_, *memory_);
}

Base64Encode::~Base64Encode() {
    flush();
}

std::size_t Base64Encode::pass() {
    char* contents = nullptr;
    long length = OpenSSL::BIO_ctrl(*memory_, controlInfo, 0, &contents);
    std::size_t total = 0;
    if (length > 0 && contents) total = next_->append(contents, std::size_t(length), false);
    OpenSSL::BIO_ctrl(*memory_, controlReset, 0, nullptr);
    return total;
}

std::size_t Base64Encode::process(char const* data, std::size_t size, bool) {
    std::size_t written = 0;
    while (written < size) {
        int offer = int(std::min<std::size_t>(size - written, INT_MAX / 2));
        int got = OpenSSL::BIO_write(*filter_, data + written, offer);
        if (got <= 0) {
            if (OpenSSL::BIO_test_flags(*filter_, shouldRetry)) continue;
            return written;
        }
        written += std::size_t(got);
    }
    return pass();
}

std::size_t Base64Encode::flush() {
    OpenSSL::BIO_ctrl(*filter_, controlFlush, 0, nullptr);
    std::size_t total = pass();
    return total + next_->flush();
}

namespace {
// the value of each Base64 character; 64 for "=", 255 for bytes outside the alphabet
struct Base64Table {
    unsigned char values[256];
    constexpr Base64Table() : values() {
        for (auto& value : values) value = 255;
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        values[static_cast<unsigned char>('=')] = 64;
    }
};
constexpr Base64Table base64Table;
} // namespace

Base64Decode::Base64Decode(bool, Result* next) : Filter(next) {}

Base64Decode::~Base64Decode() {
    flush();
}

std::size_t Base64Decode::process(char const* data, std::size_t size, bool) {
    if (ended_) return 0;
    std::size_t total = 0;
    char block[4096];
    std::size_t used = 0;
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        unsigned char value = base64Table.values[bytes[i]];
        if (value == 255) continue;  // outside the alphabet: line ends, blanks, strays
        if (value == 64) {
            // padding ends the data; what stands after it is not decoded
            used += tail(block + used);
            ended_ = true;
            break;
        }
        bits_ = (bits_ << 6) | value;
        if (++held_ < 4) continue;
        block[used++] = static_cast<char>(bits_ >> 16);
        block[used++] = static_cast<char>(bits_ >> 8);
        block[used++] = static_cast<char>(bits_);
        bits_ = 0;
        held_ = 0;
        if (used + 3 > sizeof block) {
            total += next_->append(block, used, false);
            used = 0;
        }
    }
    if (used) total += next_->append(block, used, false);
    return total;
}

std::size_t Base64Decode::tail(char* out) {
    // an unpadded or padded end: two characters make one byte, three make two
    std::size_t made = 0;
    if (held_ == 2) {
        out[made++] = static_cast<char>(bits_ >> 4);
    } else if (held_ == 3) {
        out[made++] = static_cast<char>(bits_ >> 10);
        out[made++] = static_cast<char>(bits_ >> 2);
    }
    bits_ = 0;
    held_ = 0;
    return made;
}

std::size_t Base64Decode::flush() {
    char out[2];
    std::size_t made = tail(out);
    std::size_t total = made ? next_->append(out, made, false) : 0;
    return total + next_->flush();
}

namespace {
// the digit value used by quoted-printable: 64 for a non-digit
inline int qpDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 64;
}
} // namespace

MimeHex::MimeHex(unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    text_[0] = '=';
    text_[1] = digits[byte >> 4];
    text_[2] = digits[byte & 15];
}

unsigned char MimeHex::byte() const {
    return byte(text_[1], text_[2]);
}

unsigned char MimeHex::byte(char high, char low) {
    return static_cast<unsigned char>(
        ((qpDigit(static_cast<unsigned char>(high)) << 4) | qpDigit(static_cast<unsigned char>(low))) & 0xFF);
}

QuotedPrintableEncode::QuotedPrintableEncode(Result* next, bool text)
    : Filter(&converter_), worker_(next, text), converter_(&worker_, "\n", 1, 1) {}

bool QuotedPrintableEncode::Worker::isPrintable(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '=';
}

std::size_t QuotedPrintableEncode::Worker::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (isPrintable(c)) {
            ++position_;
            blank_ = c == ' ';
            if (position_ == maximum_ - 1) {
                total += next_->append(data + start, i + 1 - start, persistent);
                total += next_->append(softBreak, 3, true);
                position_ = 0;
                blank_ = false;
                start = i + 1;
            }
            continue;
        }
        if (i > start) total += next_->append(data + start, i - start, persistent);
        start = i + 1;
        if (text_ && c == '\n') {
            // a line break of the text stays one; a blank at its end would be taken
            // for padding, so a soft line break follows it
            if (blank_) total += next_->append(softBreak, 3, true);
            total += next_->append("\r\n", 2, true);
            blank_ = false;
            position_ = 0;
            continue;
        }
        blank_ = false;
        MimeHex hex(static_cast<unsigned char>(c));
        if (position_ + 3 < maximum_) {
            total += next_->append(hex.data(), 3, false);
            position_ += 3;
            if (position_ >= maximum_ - 1) {
                total += next_->append(softBreak, 3, true);
                position_ = 0;
            }
        } else {
            total += next_->append(softBreak, 3, true);
            total += next_->append(hex.data(), 3, false);
            position_ = 3;
        }
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

std::size_t QuotedPrintableEncode::Worker::flush() {
    std::size_t total = 0;
    if (blank_) {
        total += next_->append(softBreak, 3, true);
        blank_ = false;
        position_ = 0;
    }
    return total + next_->flush();
}

std::size_t QuotedPrintableDecode::process(char const* data, std::size_t size, bool persistent) {
    // an "=" that starts no valid escape and no soft line break stays with the bytes
    // after it, as they stood
    std::size_t total = 0, start = 0, i = 0;
    while (i < size) {
        auto c = static_cast<unsigned char>(data[i]);
        switch (state_) {
        case 0:
            if (c != '=') {
                ++i;
                continue;
            }
            if (i > start) total += next_->append(data + start, i - start, persistent);
            held_.assign(1, '=');
            state_ = 1;
            break;
        case 1:
            if (c == '\n') {
                state_ = 0;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                held_ += char(c);
                state_ = 3;
            } else if (qpDigit(c) < 16) {
                held_ += char(c);
                value_ = static_cast<unsigned char>(qpDigit(c) << 4);
                state_ = 2;
            } else {
                start = i;  // the byte is read again as plain text
                total += release();
                continue;
            }
            break;
        case 2:
            if (qpDigit(c) < 16) {
                char byte = static_cast<char>(value_ | qpDigit(c));
                total += next_->append(&byte, 1, false);
                held_.clear();
                state_ = 0;
            } else {
                start = i;
                total += release();
                continue;
            }
            break;
        default:  // "=" and white space: a soft line break when the line ends here
            if (c == '\n') {
                held_.clear();
                state_ = 0;
            } else if ((c == ' ' || c == '\t' || c == '\r') && held_.size() < 998) {
                held_ += char(c);
            } else {
                start = i;
                total += release();
                continue;
            }
            break;
        }
        start = ++i;
    }
    if (state_ == 0 && size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

std::size_t QuotedPrintableDecode::release() {
    std::size_t total = next_->append(held_.data(), held_.size(), false);
    held_.clear();
    state_ = 0;
    return total;
}

std::size_t QuotedPrintableDecode::flush() {
    // "=" at the very end is a soft line break; "=" and one digit stay as they stood
    std::size_t total = state_ == 2 ? release() : 0;
    held_.clear();
    state_ = 0;
    return total + next_->flush();
}

namespace {

// The UTF-8 decoding automaton: state 0 accepts, state 1 rejects. Byte classes: 0 ASCII,
// 1 80-8F, 9 90-9F, 7 A0-BF, 8 C0 C1 F5-FF, 2 C2-DF, 10 E0, 3 E1-EC EE EF, 4 ED, 11 F0,
// 6 F1-F3, 5 F4.
struct Utf8Table {
    std::uint8_t classes[256];
    std::uint8_t next[9][16];
    constexpr Utf8Table() : classes(), next() {
        for (int b = 0; b < 256; ++b) {
            std::uint8_t k = 8;
            if (b < 0x80) k = 0;
            else if (b < 0x90) k = 1;
            else if (b < 0xA0) k = 9;
            else if (b < 0xC0) k = 7;
            else if (b < 0xC2) k = 8;
            else if (b < 0xE0) k = 2;
            else if (b == 0xE0) k = 10;
            else if (b == 0xED) k = 4;
            else if (b < 0xF0) k = 3;
            else if (b == 0xF0) k = 11;
            else if (b < 0xF4) k = 6;
            else if (b == 0xF4) k = 5;
            classes[b] = k;
        }
        for (auto& row : next)
            for (auto& cell : row) cell = 1;
        // 0: between sequences
        next[0][0] = 0; next[0][2] = 2; next[0][3] = 3; next[0][10] = 4;
        next[0][4] = 5; next[0][11] = 6; next[0][6] = 7; next[0][5] = 8;
        // 2: one continuation byte missing; 3: two missing
        next[2][1] = next[2][7] = next[2][9] = 0;
        next[3][1] = next[3][7] = next[3][9] = 2;
        // 4: after E0 (A0-BF); 5: after ED (80-9F)
        next[4][7] = 2;
        next[5][1] = next[5][9] = 2;
        // 6: after F0 (90-BF); 7: after F1-F3; 8: after F4 (80-8F)
        next[6][7] = next[6][9] = 3;
        next[7][1] = next[7][7] = next[7][9] = 3;
        next[8][1] = 3;
    }
};
constexpr Utf8Table utf8Table;

} // namespace

std::size_t Utf8Validate::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, runStart = 0, sequenceStart = 0;
    std::size_t i = 0;
    while (i < size) {
        auto byte = static_cast<unsigned char>(data[i]);
        state_ = utf8Table.next[state_][utf8Table.classes[byte]];
        if (state_ == 0) {
            if (cached_ > 0) {
                total += next_->append(cache_, cached_, false);
                cached_ = 0;
            }
            sequenceStart = ++i;
            continue;
        }
        if (state_ != 1) {
            ++i;
            continue;
        }
        // the sequence from sequenceStart (and the cache) up to this byte is invalid
        bool first = i == sequenceStart && cached_ == 0;
        if (sequenceStart > runStart) total += next_->append(data + runStart, sequenceStart - runStart, persistent);
        cached_ = 0;
        if (replace_) total += next_->append(replacement, 3, true);
        state_ = 0;
        if (first) ++i;  // dropped; otherwise examined again as a new start
        runStart = sequenceStart = i;
    }
    if (sequenceStart > runStart) total += next_->append(data + runStart, sequenceStart - runStart, persistent);
    for (std::size_t k = sequenceStart; k < size && cached_ < sizeof cache_; ++k) cache_[cached_++] = data[k];
    return total;
}

std::size_t SmtpDecode::process(char const* data, std::size_t size, bool persistent) {
    if (state_ == 4 || size == 0) return 0;
    bool const previousCR = lastCR_;
    auto lineEnd = [&](std::size_t j) {  // data[j] is a LF
        if (!strict_) return true;
        return j > 0 ? data[j - 1] == '\r' : previousCR;
    };
    std::size_t total = 0, pos = 0, runStart = 0;
    if (state_ == 1) {
        if (data[0] == '.') {
            pos = 1;
            state_ = 2;
        } else {
            state_ = 0;
        }
    }
    for (;;) {
        if (state_ == 2 || state_ == 3) {
            if (state_ == 2) {
                if (pos == size) {
                    lastCR_ = false;
                    return total;
                }
                if (data[pos] == '\n' && !strict_) {
                    callback_(pos + 1);
                    state_ = 4;
                    return total;
                }
                if (data[pos] == '\r') {
                    state_ = 3;
                    if (++pos == size) {
                        lastCR_ = true;
                        return total;
                    }
                }
            }
            if (state_ == 3) {
                if (data[pos] == '\n') {
                    callback_(pos + 1);
                    state_ = 4;
                    return total;
                }
                total += next_->append("\r", 1, true);
            }
            state_ = 0;
            runStart = pos;
        }
        // the next line that starts with a dot
        std::size_t j = pos;
        bool found = false;
        while (j < size) {
            auto const* lf = static_cast<char const*>(std::memchr(data + j, '\n', size - j));
            if (!lf) break;
            j = std::size_t(lf - data);
            if (j + 1 < size && data[j + 1] == '.' && lineEnd(j)) {
                found = true;
                break;
            }
            ++j;
        }
        if (!found) break;
        total += next_->append(data + runStart, j + 1 - runStart, persistent);
        pos = j + 2;
        state_ = 2;
    }
    if (size > runStart) total += next_->append(data + runStart, size - runStart, persistent);
    state_ = data[size - 1] == '\n' && lineEnd(size - 1) ? 1 : 0;
    lastCR_ = data[size - 1] == '\r';
    return total;
}

// --- UrlEncode

std::size_t UrlEncode::process(char const* data, std::size_t size, bool persistent) {
    static char const hex[] = "0123456789abcdef";
    std::size_t total = 0, run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (plain) continue;
        if (i > run) total += next_->append(data + run, i - run, persistent);
        run = i + 1;
        if (byte == ' ') {
            total += next_->append('+');
        } else {
            char escaped[3] = {'%', hex[byte >> 4], hex[byte & 15]};
            total += next_->append(escaped, 3, false);
        }
    }
    if (size > run) total += next_->append(data + run, size - run, persistent);
    return total;
}

// --- UrlDecode

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::size_t UrlDecode::process(char const* data, std::size_t size, bool persistent) {
    (void)persistent;
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (state_ == 1) {
            if (hexValue(c) >= 0) {
                digit_ = c;
                state_ = 2;
                continue;
            }
            out.push_back('%');
            state_ = 0;
        } else if (state_ == 2) {
            state_ = 0;
            if (hexValue(c) >= 0) {
                out.push_back(static_cast<char>(hexValue(digit_) * 16 + hexValue(c)));
                continue;
            }
            out.push_back('%');
            out.push_back(digit_);
        }
        if (c == '+') out.push_back(' ');
        else if (c == '%') state_ = 1;
        else out.push_back(c);
    }
    return out.empty() ? 0 : next_->append(out.data(), out.size(), false);
}

std::string UrlDecode::decode(char const* data, std::size_t size) {
    std::string result;
    String sink(&result);
    UrlDecode decoder(&sink);
    decoder.process(data, size, false);
    return result;
}

} // namespace Tavolen::Filter
