/*
 * Reshapes a byte stream on its way to the next stage. Many stages cut a block into runs: a run
 * that needs no change goes on as a piece of the caller's data, with the caller's persistent flag,
 * and inserted or rebuilt bytes go between the runs. A block may end anywhere, so several stages
 * carry state into the next call, such as half a word, an escape or a line end. Some write their
 * last bytes from the destructor, which needs the next stage to be still alive.
 */
#include "mime/filter/text.h"
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <stdexcept>
#include "base/toolbox/firstof.h"
#include "base/toolbox/linescan.h"
#include "mime/capabilities.h"

namespace Tavolen::Filter {

namespace {

// set membership as strchr tests it: the NUL byte belongs to every set
inline bool inSet(char const* set, char c) {
    return c == '\0' || std::strchr(set, c) != nullptr;
}

constexpr char whitespace[] = " \r\n\t";
constexpr char fold[] = "\r\n ";

} // namespace

std::size_t Strip::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!inSet(characters_, data[i])) continue;
        if (i > start) total += next_->append(data + start, i - start, persistent);
        start = i + 1;
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

// Hands on a last word that no separator followed; inside a destructor the call reaches
// BufferUntil's own flush().
BufferUntil::~BufferUntil() {
    flush();
}

// A word that lies within one call goes on without a copy. For "ab cd" and then "ef gh", with a
// blank as separator, the first call passes "ab" and holds "cd", the second passes "cdef" and
// holds "gh".
std::size_t BufferUntil::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!inSet(separators_, data[i])) continue;
        if (held_.empty()) {
            total += next_->append(data + start, i - start, persistent);
        } else {
            held_.append(data + start, i - start);
            // held_ is cleared right after this, so the next stage must not keep a pointer to it.
            total += next_->append(held_.data(), held_.size(), false);
            held_.clear();
            heldsize_ = BufferSize(1, 1);
        }
        start = i + 1;
    }
    if (size > start) {
        held_.append(data + start, size - start);
        heldsize_.bytes += size - start;
        for (std::size_t i = start; i < size; ++i)
            if (countsAsCharacter(static_cast<unsigned char>(data[i]))) ++heldsize_.characters;
    }
    return total;
}

std::size_t BufferUntil::flush() {
    std::size_t total = 0;
    if (!held_.empty()) {
        total += next_->append(held_.data(), held_.size(), false);
        held_.clear();
        heldsize_ = BufferSize(1, 1);
    }
    return total + next_->flush();
}

// The run restarts at the escaped byte itself, which goes out with the bytes behind it: with a
// comma in the set and a backslash as escape, "a,b" is written as "a", the backslash and ",b".
std::size_t Escape::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (!inSet(characters_, data[i])) continue;
        if (i > start) total += next_->append(data + start, i - start, persistent);
        total += next_->append(&escape_, 1, false);
        start = i;
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

std::size_t Split::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = 0;
    // A full line gets its separator only when more data comes, so that none trails the stream.
    // With length 4, "abcdefgh" is written as "abcd", separator, "efgh" and leaves count_ at 4;
    // the next byte brings the second separator.
    if (count_ == length_) {
        total += next_->append(separator_.data(), separator_.size(), false);
        count_ = 0;
    }
    if (count_ + size <= length_) {
        count_ += size;
        return total + next_->append(data, size, persistent);
    }
    std::size_t first = length_ - count_;
    total += next_->append(data, first, persistent);
    total += next_->append(separator_.data(), separator_.size(), false);
    data += first;
    size -= first;
    while (size > length_) {
        total += next_->append(data, length_, persistent);
        total += next_->append(separator_.data(), separator_.size(), false);
        data += length_;
        size -= length_;
    }
    count_ = size;
    return total + next_->append(data, size, persistent);
}

ForceEnd::~ForceEnd() {
    if (matched_ < length_) next_->append(ending_ + matched_, length_ - matched_, true);
}

// matched_ is the length of the longest start of the ending with which the output now ends. With
// the ending "\r\n" and the data "a\r" it becomes 1, and the destructor adds just "\n".
std::size_t ForceEnd::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = next_->append(data, size, persistent);
    // the tail of the output: what is known of the earlier output, then this data
    std::string tail;
    // A block shorter than the ending cannot decide alone. The last matched_ bytes written earlier
    // equal the start of ending_, so they are rebuilt from there.
    if (size < length_) tail.assign(ending_, matched_);
    tail.append(size < length_ ? data : data + size - length_, size < length_ ? size : length_);
    matched_ = 0;
    for (std::size_t k = std::min(length_, tail.size()); k > 0; --k) {
        if (std::memcmp(tail.data() + tail.size() - k, ending_, k) == 0) {
            matched_ = k;
            break;
        }
    }
    return total;
}

std::size_t LineTracker::process(char const* data, std::size_t size, bool persistent) {
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            line_ = BufferSize(1, 1);
        } else {
            ++line_.bytes;
            if (countsAsCharacter(static_cast<unsigned char>(c))) ++line_.characters;
        }
    }
    return next_->append(data, size, persistent);
}

// Data runs from until_ through strip_ and encoder_ to next. The members are built from the back,
// encoder_ first, so that they are destroyed from the front; the base class only stores the
// address of until_. The line length of next is read once, here.
WordWrap::WordWrap(Mime::Capabilities const& capabilities, LineLength* next)
    : LineLength(&until_),
      encoder_(next, capabilities.linelimit(), next->size()),
      strip_(&encoder_, whitespace),
      until_(&strip_, whitespace) {}

WordWrap::WordWrap(Mime::Capabilities const& capabilities, Result* next)
    : LineLength(&until_),
      encoder_(next, capabilities.linelimit(), BufferSize(0, 0)),
      strip_(&encoder_, whitespace),
      until_(&strip_, whitespace) {}

// the held word is written by until_, which is destroyed first
WordWrap::~WordWrap() = default;

std::size_t WordWrap::process(char const* data, std::size_t size, bool persistent) {
    return until_.process(data, size, persistent);
}

// The held word has not reached encoder_, so its length is added to the encoder's count: behind
// the current text and a blank if there is room, else as a new line that starts with the fold's
// blank.
BufferSize WordWrap::size() const {
    BufferSize const& current = encoder_.current();
    BufferSize held = until_.heldsize();
    if (held.bytes == 0) return current;
    std::string const& text = until_.held();
    std::size_t skip = 0;
    while (skip < text.size() && std::isspace(static_cast<unsigned char>(text[skip]))) ++skip;
    if (skip == text.size()) return current;
    BufferSize word(held.bytes - skip, held.characters - skip);
    if (current.characters + word.characters < encoder_.maximum().characters)
        return BufferSize(current.bytes + word.bytes + 1, current.characters + word.characters + 1);
    return BufferSize(word.bytes + 1, word.characters + 1);
}

// Each call must bring one whole word, which until_ sees to. With a maximum of 78 and 70
// characters on the line, a word of 7 still fits behind its blank, while one of 8 is folded and
// the count restarts at 1 for the fold's blank.
std::size_t WordWrap::Encoder::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::uint64_t characters = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (countsAsCharacter(static_cast<unsigned char>(data[i]))) ++characters;
    std::size_t total = 0;
    if (first_) {
        if (current_.characters + characters > maximum_.characters) {
            total += next_->append(fold, 3, true);
            current_ = BufferSize(1, 1);
        }
    } else if (current_.characters + characters + 1 <= maximum_.characters) {
        total += next_->append(" ", 1, true);
        current_.bytes += 1;
        current_.characters += 1;
    } else {
        total += next_->append(fold, 3, true);
        current_ = BufferSize(1, 1);
    }
    total += next_->append(data, size, persistent);
    current_.bytes += size;
    current_.characters += characters;
    first_ = false;
    return total;
}

// The range test comes first, so NUL never reaches strchr(), which would find it at the end of the
// set. A percent sign is within the range and is encoded only if the reserved set holds it.
bool HexEncode::allowed(char c) const {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    return !reserved_ || !std::strchr(reserved_, c);
}

std::size_t HexEncode::process(char const* data, std::size_t size, bool persistent) {
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (allowed(data[i])) continue;
        if (i > start) total += next_->append(data + start, i - start, persistent);
        auto byte = static_cast<unsigned char>(data[i]);
        char encoded[3] = {'%', digits[byte >> 4], digits[byte & 15]};
        total += next_->append(encoded, 3, false);
        start = i + 1;
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - 48;
    return std::tolower(static_cast<unsigned char>(c)) - 87;
}
} // namespace

// state_ is 0 in plain text, 1 behind the percent sign and 2 behind the first digit; as a member
// it lets an escape span calls. "%4" and then "1" give (4 << 4) | 1 = 65, the byte 'A'.
std::size_t HexDecode::process(char const* data, std::size_t size, bool persistent) {
    std::size_t total = 0, start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (state_ == 0) {
            if (c != '%') continue;
            if (i > start) total += next_->append(data + start, i - start, persistent);
            state_ = 1;
        } else if (state_ == 1) {
            first_ = hexValue(c);
            state_ = 2;
        } else {
            char byte = static_cast<char>(((first_ << 4) | hexValue(c)) & 0xFF);
            total += next_->append(&byte, 1, false);
            state_ = 0;
        }
        start = i + 1;
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    return total;
}

// If iconv_open() fails, the exception leaves the constructor and the destructor does not run, so
// iconv_close() never gets the invalid handle.
Charset::Charset(char const* target, char const* source, Result* next) : Filter(next) {
    std::string to = std::string(target) + "//TRANSLIT";
    iconv_t handle = iconv_open(to.c_str(), source);
    if (handle == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("Conversion not possible");
    conversion_ = handle;
}

Charset::~Charset() {
    iconv_close(static_cast<iconv_t>(conversion_));
}

std::size_t Charset::process(char const* data, std::size_t size, bool persistent) {
    // Bytes left from the last call are the start of a character and must stand directly before
    // the new data. pending_ is emptied first, so the nested call gets past this branch.
    if (!pending_.empty()) {
        std::string joined = std::move(pending_);
        pending_.clear();
        joined.append(data, size);
        return process(joined.data(), joined.size(), false);
    }
    (void)persistent;
    std::size_t total = 0;
    char* in = const_cast<char*>(data);
    std::size_t left = size;
    while (left > 0) {
        char block[1024];
        char* out = block;
        std::size_t room = sizeof block;
        std::size_t rc = iconv(static_cast<iconv_t>(conversion_), &in, &left, &out, &room);
        // errno is saved before append(), as the later stages may change it.
        int error = errno;
        if (out > block) total += next_->append(block, std::size_t(out - block), false);
        if (rc != std::size_t(-1)) break;
        if (error == EINVAL) {
            pending_.assign(in, left);
            break;
        }
        if (error == EILSEQ) {
            ++in;
            --left;
        } else if (error != E2BIG) {
            // A full block (E2BIG) does not come here: the loop goes on with the remaining input.
            break;
        }
    }
    return total;
}

std::size_t NewlineConverter::process(char const* data, std::size_t size, bool persistent) {
    if (size == 0) return 0;
    std::size_t total = 0, start = 0, i = 0;
    // An LF here belongs to the CR that ended the last call and is dropped, as one line break must
    // not give two.
    if (pendingCR_ && data[0] == '\n') start = i = 1;
    for (; i < size; ++i) {
        // what is no line break passes as it is, and in mode 0 so does CR LF
        i = std::size_t((mode_ == 0 ? Tavolen::Toolbox::firstBareLineEnd(data, data + i, data + size)
                                    : Tavolen::Toolbox::firstOf(data + i, data + size, '\r', '\r')) -
                        data);
        if (i == size) break;
        char c = data[i];
        if (c == '\r') {
            bool crlf = i + 1 < size && data[i + 1] == '\n';
            if (crlf && mode_ == 0) {
                ++i;  // kept as it is
                continue;
            }
            if (i > start) total += next_->append(data + start, i - start, persistent);
            total += next_->append(newline_, length_, true);
            // Both bytes of a CR LF are left out of the next run: for "a\r\nb" in mode 1, start
            // moves from 0 to 3.
            start = crlf ? i + 2 : i + 1;
            if (crlf) ++i;
        } else if (c == '\n' && mode_ == 0) {
            if (i > start) total += next_->append(data + start, i - start, persistent);
            total += next_->append(newline_, length_, true);
            start = i + 1;
        }
    }
    if (size > start) total += next_->append(data + start, size - start, persistent);
    pendingCR_ = data[size - 1] == '\r';
    return total;
}

std::size_t NewlineConverter::flush() {
    pendingCR_ = false;
    return next_->flush();
}

Append::~Append() {
    next_->append(text_, length_, true);
}

} // namespace Tavolen::Filter
