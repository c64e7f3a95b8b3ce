/*
 * Encodes and decodes RFC 2047 words in header text. Both directions send input through a chain,
 * until_ then strip_, that hands single words to an inner Encoder or Decoder, which alone decides
 * on the blanks between words. The Encoder writes plain words at once but gathers the others in
 * pending_, so flush() is needed after the last word; room_ and first_ carry the state of the
 * line. The Decoder remembers only whether the previous word was encoded.
 */
#include "mime/filter/headerwords.h"
#include <cctype>
#include <cstring>
#include <stdexcept>
#include "mime/filter/codecs.h"

namespace Tavolen::Filter {

namespace {

constexpr char separators[] = " \r\n\t";

// characters that force a plain word to be encoded
char const* forcing(MimeHeaderEncoding encoding) {
    switch (encoding) {
    case MimeHeaderEncoding::Comment: return "()\"";
    case MimeHeaderEncoding::Phrase: return "()<>[]:;@\\,.\"";
    default: return "";
    }
}

// characters written as =XY inside an encoded word
char const* encodedSpecials(MimeHeaderEncoding encoding) {
    // Each set holds "_?=", because inside an encoded word these stand for a blank, the delimiter
    // and the start of an escape.
    switch (encoding) {
    case MimeHeaderEncoding::Comment: return "_?=()\"";
    case MimeHeaderEncoding::Phrase: return "_?=~ @#$%^&()-[]{}\\|;:'\"<>,.?";
    default: return "_?=";
    }
}

inline bool inSet(char const* set, char c) {
    return c == '\0' || std::strchr(set, c) != nullptr;
}

} // namespace

EncodedMimeWord::EncodedMimeWord(char const* input, std::size_t size, std::size_t available,
                                 MimeHeaderEncoding encoding)
    : size_(size) {
    static constexpr char tooSmall[] = "available space is too small for one word";
    if (available < 13) throw std::runtime_error(tooSmall);
    char const* specials = encodedSpecials(encoding);
    text_ = "=?utf-8?q?";
    // The frame takes 12 characters: 10 for "=?utf-8?q?" and 2 for "?=".
    std::size_t room = available - 12;
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        std::size_t need = 3;
        // A lead byte reserves room for its whole character, three places a byte, so the
        // continuation bytes after it always fit. With 20 available, room is 8: the two bytes of
        // U+00E9 take 6, and the 2 left stop the loop before the next character. ASCII reserves
        // three places even if it then uses one.
        if (c < 0x80 || c >= 0xC0) {
            std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            need = 3 * std::min(length, size - i);
        }
        if (need > room) break;
        if (std::isspace(c)) {
            text_ += '_';
            room -= 1;
        } else if (c < 0x80 && std::isprint(c) && !inSet(specials, char(c))) {
            text_ += char(c);
            room -= 1;
        } else {
            MimeHex hex(c);
            text_.append(hex.data(), 3);
            room -= 3;
        }
        ++count_;
    }
    if (count_ == 0) throw std::runtime_error(tooSmall);
    text_ += "?=";
}

DecodedMimeWord::DecodedMimeWord(char const* data, std::size_t size) : word_(data), wordSize_(size) {
    if (size < 8) throw std::runtime_error("word is too small to be mime encoded");
    if (data[0] != '=' || data[1] != '?') throw std::runtime_error("encoded word does not start with =?");
    if (data[size - 2] != '?' || data[size - 1] != '=') throw std::runtime_error("encoded word does not end with ?=");
    // The search stops early enough that mark + 3 is at most the closing "?=", so the reads below
    // stay inside the word and size_ cannot wrap. In "=?utf-8?q?=C3=A9?=" (18 bytes) mark is at 7,
    // data_ at 10 and size_ is 6.
    auto const* mark = static_cast<char const*>(std::memchr(data + 2, '?', size - 6));
    if (!mark) throw std::runtime_error("charset not detected");
    charset_.assign(data + 2, mark);
    auto star = charset_.find('*');
    // Drops a language suffix, so "utf-8*en" becomes "utf-8".
    if (star != std::string::npos) charset_.resize(star);
    encoding_ = char(std::tolower(static_cast<unsigned char>(mark[1])));
    if (encoding_ != 'q' && encoding_ != 'b') throw std::runtime_error("algorithm not supported");
    if (mark[2] != '?') throw std::runtime_error("no question mark after algorithm");
    data_ = mark + 3;
    size_ = std::size_t(data + size - 2 - data_);
}

std::size_t DecodedMimeWord::write(char const* charset, Result* result) const {
    std::unique_ptr<Charset> converter;
    try {
        converter = std::make_unique<Charset>(charset, charset_.c_str(), result);
    } catch (...) {
        // an unknown charset: keep the word as it stood
        return result->append(word_, wordSize_, false);
    }
    try {
        std::size_t total = 0;
        if (encoding_ == 'b') {
            Base64Decode decode(false, converter.get());
            total += decode.process(data_, size_, false);
            total += decode.flush();
            return total;
        }
        std::size_t start = 0, i = 0;
        while (i < size_) {
            char c = data_[i];
            if (c != '_' && c != '=') {
                ++i;
                continue;
            }
            // Unescaped bytes are gathered from start and converted in one call; they must go out
            // before the blank or escaped byte that follows them.
            if (i > start) total += converter->process(data_ + start, i - start, false);
            if (c == '_') {
                total += converter->process(" ", 1, false);
                start = ++i;
                continue;
            }
            // "=" without two hexadecimal digits after it stays as it stood
            if (size_ - i < 3 || !std::isxdigit(static_cast<unsigned char>(data_[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(data_[i + 2]))) {
                // start stays on the "=", which makes it the first byte of the next plain run.
                start = i++;
                continue;
            }
            char byte = char(MimeHex::byte(data_[i + 1], data_[i + 2]));
            total += converter->process(&byte, 1, false);
            start = i = i + 3;
        }
        if (i > start) total += converter->process(data_ + start, i - start, false);
        total += result->flush();
        return total;
    } catch (...) {
        return 0;
    }
}

MimeHeaderEncode::MimeHeaderEncode(std::uint64_t current, std::uint64_t maximum, MimeHeaderEncoding encoding,
                                   Result* next)
    : Filter(&until_),
      encoder_(next, current, maximum, encoding),
      strip_(&encoder_, separators),
      until_(&strip_, separators) {}

std::size_t MimeHeaderEncode::process(char const* data, std::size_t size, bool persistent) {
    return until_.process(data, size, persistent);
}

MimeHeaderEncode::Encoder::Encoder(Result* next, std::uint64_t current, std::uint64_t maximum,
                                   MimeHeaderEncoding encoding)
    : Filter(next),
      maximum_(maximum),
      room_(current < maximum ? maximum - current : 0),
      encoding_(encoding),
      specials_(forcing(encoding)) {
    // A fold's blank leaves 24 of 25 characters: 12 for the frame and 12 for a four-byte character
    // written as four escapes.
    if (maximum < 25) throw std::invalid_argument("line length too small for encoded words");
}

bool MimeHeaderEncode::Encoder::printable(char const* data, std::size_t size) const {
    for (std::size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80 || !std::isprint(c) || inSet(specials_, char(c))) return false;
    }
    return true;
}

std::size_t MimeHeaderEncode::Encoder::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    // A fold's blank takes one place, so the longest plain word is maximum_ - 1. A word starting
    // with "=?" is encoded so that a decoder does not take it for an encoded one.
    if (size >= maximum_ || !printable(data, size) || (size >= 2 && data[0] == '=' && data[1] == '?')) {
        // The blank is encoded along with the words, since decoders drop white space between
        // adjacent encoded words.
        if (!pending_.empty()) pending_ += ' ';
        pending_.append(data, size);
        return 0;
    }
    // Waiting words come earlier in the text, so they go out first.
    std::size_t total = flushBuffer();
    // At the start or after a fold no blank is needed; the word is written even when it exceeds
    // the room.
    if (first_) {
        room_ = room_ > size ? room_ - size : 0;
    } else if (room_ < size + 1) {
        total += nextline();
        room_ = maximum_ - 1 > size ? maximum_ - 1 - size : 0;
    } else {
        total += next_->append(" ", 1, true);
        room_ -= size + 1;
    }
    total += next_->append(data, size, persistent);
    first_ = false;
    return total;
}

std::size_t MimeHeaderEncode::Encoder::nextline() {
    room_ = maximum_ - 1;
    // The fold ends in a blank that already separates the words, so the next one is written
    // without its own.
    first_ = true;
    return next_->append("\r\n ", 3, true);
}

std::size_t MimeHeaderEncode::Encoder::flushBuffer() {
    std::size_t total = 0, offset = 0;
    while (offset < pending_.size()) {
        if (room_ == 0) total += nextline();
        // One place is kept for the separating blank; room_ is not 0 here, so this cannot wrap.
        // With maximum_ 76, room_ 30 and three U+00E9 waiting after another word, space is 29: two
        // fit in a 24-character word, leaving 5. The next try throws, folds, and writes the third
        // on a new line.
        std::uint64_t space = first_ ? room_ : room_ - 1;
        // RFC 2047 allows an encoded word at most 75 characters.
        if (space > 75) space = 75;
        try {
            EncodedMimeWord word(pending_.data() + offset, pending_.size() - offset, std::size_t(space), encoding_);
            if (!first_) {
                total += next_->append(" ", 1, true);
                room_ -= 1;
            }
            total += next_->append(word.text().data(), word.text().size(), false);
            room_ = room_ > word.text().size() ? room_ - word.text().size() : 0;
            offset += word.count();
            first_ = false;
        } catch (std::runtime_error const&) {
            // a fresh line always has room for one character (maximum >= 25)
            if (first_ && room_ == maximum_ - 1) throw;
            total += nextline();
        }
    }
    pending_.clear();
    return total;
}

std::size_t MimeHeaderEncode::Encoder::flush() {
    std::size_t total = flushBuffer();
    return total + next_->flush();
}

MimeHeaderDecode::MimeHeaderDecode(char const* charset, Result* next)
    : Filter(&until_), decoder_(charset, next), strip_(&decoder_, separators), until_(&strip_, separators) {}

std::size_t MimeHeaderDecode::process(char const* data, std::size_t size, bool persistent) {
    return until_.process(data, size, persistent);
}

std::size_t MimeHeaderDecode::Decoder::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = 0;
    bool encoded = false;
    // a plain word (most of them) has not the frame of an encoded one: no exception for it
    if (DecodedMimeWord::framed(data, size)) {
        try {
            // A framed but malformed word such as "=?x?z?y?=" throws here, before anything is
            // written, and is then passed on as a plain word.
            DecodedMimeWord word(data, size);
            // Only a plain word before this one calls for a blank: "a =?utf-8?q?b?= =?utf-8?q?c?=
            // d" becomes "a bc d".
            if (count_ > 0 && !encoded_) total += next_->append(" ", 1, true);
            total += word.write(charset_.c_str(), next_);
            encoded = true;
        } catch (std::runtime_error const&) {
        }
    }
    if (encoded) {
        encoded_ = true;
    } else {
        if (count_ > 0) total += next_->append(" ", 1, true);
        total += next_->append(data, size, persistent);
        encoded_ = false;
    }
    ++count_;
    return total;
}

} // namespace Tavolen::Filter
