/*
 * Cuts header text into tokens, classifies text byte by byte, and reads and writes the phrase in
 * front of an address. A token constructor does its whole parse at once and leaves the number of
 * bytes taken in size(), which the caller adds to its own position. DisplayName loops this way
 * over quoted strings, dots and atoms, building one value and tracking its longest run without
 * white space. Its encode overloads then use Formatting, the capabilities and that run to choose
 * between bare, quoted and encoded output.
 */
#include "mime/tokens.h"
#include <cctype>
#include <climits>
#include <cstring>
#include <stdexcept>
#include "mime/filter/headerwords.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"

namespace Tavolen::Mime {

namespace {
// The cast is needed because std::isspace is undefined for negative values other than EOF, which
// bytes from 0x80 up become where char is signed.
inline bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
inline bool isControl(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}
} // namespace

Whitespace::Whitespace(char const* data, std::size_t size, bool comments) {
    // A comment met here is taken whole or throws, so size_ grows on every turn and the loop ends.
    // With comments true, " (x) y" gives 5.
    while (size_ < size) {
        char c = data[size_];
        if (isSpace(c)) ++size_;
        else if (comments && c == '(') size_ += Comment(data + size_, size - size_).size();
        else break;
    }
}

Comment::Comment(char const* data, std::size_t size) {
    if (size == 0 || data[0] != '(') return;
    // Counts open parentheses, so "(a(b)c)d" gives 7: the first ")" lowers depth to 1 and the
    // second ends the comment.
    std::size_t depth = 1;
    for (std::size_t i = 1; i < size; ++i) {
        char c = data[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 1) {
                size_ = i + 1;
                return;
            }
            --depth;
        } else if (c == '\\') {
            if (i + 1 >= size) throw std::runtime_error("invalid comment (escaped character missing after backslash)");
            // Skips the escaped character, so "\)" closes nothing and "\(" opens nothing.
            ++i;
        }
    }
    throw std::runtime_error("unfinished comment");
}

QuotedString::QuotedString(char const* data, std::size_t size) {
    if (size == 0 || data[0] != '"') return;
    for (std::size_t i = 1; i < size; ++i) {
        char c = data[i];
        if (static_cast<unsigned char>(c) >= 0x80) nonascii_ = true;
        // Only bare line breaks vanish here; one that follows a backslash is added below as it
        // stands. The blank that continues a folded line is kept, so the words on either side stay
        // apart.
        if (c == '\n' || c == '\r') continue;
        if (c == '"') {
            // size_ counts source bytes, quotes and backslashes included: "a\"b" takes 6 bytes and
            // gives a value of 3.
            size_ = i + 1;
            return;
        }
        if (c == '\\') {
            if (i + 1 >= size) throw std::runtime_error("invalid quoted string (escaped character missing after backslash)");
            c = data[++i];
            if (static_cast<unsigned char>(c) >= 0x80) nonascii_ = true;
            value_ += c;
        } else if (isSpace(c)) {
            value_ += ' ';
        } else {
            value_ += c;
        }
    }
    throw std::runtime_error("unfinished quoted string");
}

Atom::Atom(char const* data, std::size_t size, bool whitespace) : data_(data) {
    // The atom's own text starts after before_. For " john (x) " before_ is 1, after_ is 5 and
    // size_ is 10, which leaves length() at 4. Leading white space counts as consumed even when no
    // atom follows.
    if (whitespace) size_ = before_ = Whitespace(data, size, true).size();
    static constexpr char stops[] = " \t()<>[]:;@\\,.\"";
    while (size_ < size) {
        char c = data[size_];
        if (c == '\0' || isControl(c) || std::strchr(stops, c)) break;
        if (static_cast<unsigned char>(c) >= 0x80) ascii_ = false;
        ++size_;
    }
    if (whitespace) {
        after_ = Whitespace(data + size_, size - size_, true).size();
        size_ += after_;
    }
}

Digit::Digit(char const* data, std::size_t size) {
    std::int64_t value = 0;
    while (size_ < size && data[size_] >= '0' && data[size_] <= '9') {
        value = value * 10 + (data[size_] - '0');
        // Checked after every digit, so value is at most INT_MAX before the next step and the
        // 64-bit product cannot overflow. 2147483647 passes and 2147483648 throws.
        // std::out_of_range is not a std::runtime_error, so a handler for the latter does not
        // catch it.
        if (value > INT_MAX) throw std::out_of_range("number out of range: " + std::string(data, size_ + 1));
        ++size_;
    }
    value_ = std::int32_t(value);
}

Formatting::Formatting(char const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // process() sees one byte at a time, so the rule about a dot's neighbours is kept here.
        // "a.b" ends as 0x19, while "a..b" ends as 0x09, without DottedAtom.
        process(data[i]);
        if (data[i] == '.' && (i == 0 || i + 1 == size || data[i - 1] == '.')) classes_ &= ~DottedAtom;
    }
}

// The mask holds the classes that allow the byte, and add() can only remove classes, so one byte
// outside a class rules it out for the whole text. NUL is tested separately because std::strchr
// finds the terminator when asked for it.
void Formatting::process(char c) {
    auto b = static_cast<unsigned char>(c);
    std::uint64_t mask;
    if (b >= 0x80) mask = 0x1E;
    else if (std::isalnum(b)) mask = 0x1F;
    else if (std::strchr("!#$%&'*+-^_{}|~`", c) && c) mask = 0x1F;
    else if (c == '/' || c == '?' || c == '=') mask = 0x17;
    else if (c == '.') mask = 0x19;
    else if (c == ',') mask = 0x09;
    else if (c == ' ') mask = 0x05;
    else if (c && std::strchr("\"():;<>@[\\]", c)) mask = 0x01;
    else mask = 0x00;  // control characters and NUL
    add(mask);
}

namespace {

// the text of one encoded word decoded to UTF-8, or nothing when it is not exactly one
bool decodeWord(char const* data, std::size_t size, std::string& out) {
    if (!Filter::DecodedMimeWord::framed(data, size)) return false;
    try {
        // If decoding throws, the caller keeps the word as literal text. Part of the output may
        // already be in out by then, so out counts only when the result is true.
        Filter::DecodedMimeWord word(data, size);
        Filter::String sink(&out);
        word.write("utf-8", &sink);
        return true;
    } catch (std::runtime_error const&) {
        return false;
    }
}

} // namespace

DisplayName::DisplayName(char const* data, std::size_t size) {
    std::size_t run = 0;
    bool whiteAfter = false, wasEncoded = false;
    // rule for text appended at offset start: track the longest run of non-white
    // characters; joinRun adds the earlier run when nothing white was appended
    auto count = [&](std::size_t start, bool joinRun) {
        std::size_t last = std::string::npos;
        for (std::size_t p = start; p < value_.size(); ++p) {
            char c = value_[p];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') continue;
            if (last == std::string::npos) longest_ = std::max(longest_, run + p - start);
            else longest_ = std::max(longest_, p - last - 1);
            last = p;
        }
        if (last != std::string::npos) run = value_.size() - last - 1;
        else run = (joinRun ? run : 0) + value_.size() - start;
        longest_ = std::max(longest_, run);
    };
    std::size_t pos = 0;
    while (pos < size) {
        char c = data[pos];
        if (c == '"') {
            QuotedString quoted(data + pos, size - pos);
            if (whiteAfter && !value_.empty()) value_ += ' ';
            std::size_t start = value_.size();
            value_ += quoted.value();
            pos += quoted.size();
            count(start, false);
            whiteAfter = wasEncoded = false;
        } else if (c == '.') {
            if (whiteAfter && !value_.empty()) value_ += ' ';
            value_ += '.';
            ++pos;
            run = 1;
            longest_ = std::max<std::size_t>(longest_, 1);
            whiteAfter = wasEncoded = false;
        } else {
            Atom atom(data + pos, size - pos, true);
            // size() covers the white space and comments around the atom, so a comment is dropped
            // but still separates words: "a(x)b" becomes "a b".
            pos += atom.size();
            // An empty atom means the end of the input or a character that no word can hold, such
            // as "<". For "John <a@b>" size() is 5, so the caller can go on at "<".
            if (atom.length() == 0) break;
            std::string decoded;
            if (decodeWord(atom.text(), atom.length(), decoded)) {
                // No blank goes between two encoded words: RFC 2047 has the white space between
                // them ignored, so text split over several words is joined again.
                if ((whiteAfter || atom.before() > 0) && !wasEncoded && !value_.empty()) value_ += ' ';
                std::size_t start = value_.size();
                value_ += decoded;
                count(start, wasEncoded);
                wasEncoded = true;
            } else {
                if ((whiteAfter || atom.before() > 0 || wasEncoded) && !value_.empty()) value_ += ' ';
                value_.append(atom.text(), atom.length());
                run = atom.length();
                wasEncoded = false;
            }
            whiteAfter = atom.after() > 0;
            longest_ = std::max(longest_, run);
        }
    }
    size_ = pos;
}

DisplayName::DisplayName(Internal const& text) {
    value_.reserve(text.size());
    // The ends are not trimmed, only shortened: "  a  b" becomes " a b".
    bool white = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text.data()[i];
        if (isSpace(c)) {
            if (!white) value_ += ' ';
            white = true;
        } else {
            value_ += c;
            white = false;
        }
    }
}

// Chooses between writePlain() and writeEncoded(). With limited set, the longest run plus 3 must
// stay below the line limit: at a limit of 78 a run of 74 passes and one of 75 is encoded.
bool DisplayName::plain(Capabilities const& capabilities, bool limited) const {
    Formatting formatting(value_);
    if (!formatting.ascii() && !capabilities.eightbit()) return false;
    if (limited && longest_ + 3 >= capabilities.linelimit().characters) return false;
    return true;
}

std::size_t DisplayName::writePlain(Filter::Result* result, bool persistent) const {
    // The phrase class has no dot, so John Smith goes out bare while J. Smith is quoted.
    if (Formatting(value_).phrase()) return result->append(value_.data(), value_.size(), persistent);
    std::size_t total = result->append("\"", 1, true);
    {
        Filter::Escape escape(result, "\\\"", '\\');
        total += escape.process(value_.data(), value_.size(), persistent);
    }
    return total + result->append("\"", 1, true);
}

std::size_t DisplayName::writeEncoded(Filter::Result* result, std::uint64_t column, std::uint64_t limit) const {
    std::size_t total = 0;
    // Text runs from until through strip and encoder to result. Each stage points to the one
    // declared before it, so this order also destroys a stage before its target.
    Filter::MimeHeaderEncode::Encoder encoder(result, column, limit, Filter::MimeHeaderEncoding::Phrase);
    {
        Filter::Strip strip(&encoder, " \r\n\t");
        Filter::BufferUntil until(&strip, " \r\n\t");
        total += until.process(value_.data(), value_.size(), false);
        total += until.flush();
    }
    return total;
}

std::size_t DisplayName::encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const {
    // An empty name writes nothing, not even a pair of quotes.
    if (value_.empty()) return 0;
    if (plain(capabilities, false)) return writePlain(result, persistent);
    // There is no line to keep to here, so the column is 0 and INT_MAX stands in for a limit.
    return writeEncoded(result, 0, INT_MAX);
}

std::size_t DisplayName::encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const {
    if (value_.empty()) return 0;
    if (plain(capabilities, true)) {
        Filter::WordWrap wrap(capabilities, result);
        return writePlain(&wrap, persistent) + wrap.flush();
    }
    return writeEncoded(result, result->size().characters, capabilities.linelimit().characters);
}

std::size_t DisplayName::encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const {
    if (value_.empty()) return 0;
    if (plain(capabilities, true)) return writePlain(result, persistent);
    return writeEncoded(result, result->size().characters, capabilities.linelimit().characters);
}

} // namespace Tavolen::Mime
