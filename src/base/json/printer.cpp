/*
 * Walks a node tree recursively and writes its JSON text to an output type chosen at compile time:
 * a string, a buffer drained into a Processor, or a plain counter. node picks the form by the
 * node's type and calls object for objects, which calls node again for each member it writes;
 * string does the escaping for values and names alike. All outputs offer the same append and push,
 * so the text doesn't depend on where it goes. ProcessorOut also needs finish after the last
 * write.
 */
#include "base/json/printer.h"
#include <emmintrin.h>
#include <charconv>
#include <cstdint>
#include <cstring>
#include "base/json/function.h"
#include "base/json/utf8.h"
#include "base/json/value.h"

namespace Tavolen::JSON::Printer {

namespace {

// the text straight into a string
class StringOut {
public:
    explicit StringOut(std::string& out) : out_(out) {}
    void append(char const* data, size_t size) { out_.append(data, size); }
    void push(char c) { out_.push_back(c); }

private:
    std::string& out_;
};

// the text gathered in a buffer and handed on when it is full
class ProcessorOut {
public:
    // The buffer stays the caller's and size must be at least 1, because push stores a byte right
    // after a flush. Value::dumpto uses a buffer of its own when it is given size 0.
    ProcessorOut(Processor& processor, char* buffer, size_t size)
        : processor_(processor), buffer_(buffer), size_(size) {}
    void append(char const* data, size_t size) {
        // What is already gathered goes out first, to keep the order. With 4000 of 4096 bytes
        // used, 100 more cause a flush and are then copied, while 5000 more are handed on straight
        // from the source.
        if (size > size_ - used_) {
            flush();
            if (size >= size_) {
                total_ += processor_.process(data, size);
                return;
            }
        }
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
    }
    void push(char c) {
        if (used_ == size_) flush();
        buffer_[used_++] = c;
    }
    // Without this call the last bytes would stay in the buffer, as no destructor hands them on.
    size_t finish() {
        flush();
        return total_;
    }

private:
    void flush() {
        // Keeps the processor from being called with an empty piece.
        if (used_ == 0) return;
        total_ += processor_.process(buffer_, used_);
        used_ = 0;
    }

    Processor& processor_;
    char* buffer_;
    size_t size_;
    size_t used_ = 0;
    size_t total_ = 0;
};

// the first byte at or after p that is not written as it stands outside a sequence
// check: a quote, backslash, slash, control character or a byte from 0x80 on
unsigned char const* special(unsigned char const* p, unsigned char const* end) {
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const slash = _mm_set1_epi8('/');
    __m128i const low = _mm_set1_epi8(0x20);
    // Loads only whole blocks of 16, so nothing past end is read; the byte loop below takes the
    // rest and must stop at the same bytes.
    while (end - p >= 16) {
        __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // signed: bytes from 0x80 on are negative, so below 0x20 with the controls
        __m128i const hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                         _mm_or_si128(_mm_cmpeq_epi8(chunk, slash), _mm_cmplt_epi8(chunk, low)));
        // The mask has one bit per byte, the first byte lowest, so its trailing zeros count the
        // plain bytes before the hit: mask 8 gives p + 3.
        if (int const mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
    while (p < end && *p != '"' && *p != '\\' && *p != '/' && *p >= 0x20 && *p < 0x80) ++p;
    return p;
}

char const hex[] = "0123456789abcdef";

// a string value (bytes outside UTF-8 as \udcXX) or a member name (bytes as they are)
template <typename Out>
void string(Out& out, char const* text, size_t length, bool value) {
    auto const* p = reinterpret_cast<unsigned char const*>(text);
    auto const* const end = p + length;
    out.push('"');
    while (p < end) {
        unsigned char const* const stop = special(p, end);
        out.append(reinterpret_cast<char const*>(p), size_t(stop - p));
        p = stop;
        if (p == end) break;
        unsigned char const c = *p;
        if (c >= 0x80) {
            size_t const valid = value ? utf8Sequence(p, size_t(end - p)) : 1;
            if (valid) {
                out.append(reinterpret_cast<char const*>(p), valid);
                p += valid;
            } else {
                char const escape[] = {'\\', 'u', 'd', 'c', hex[c >> 4], hex[c & 15]};
                out.append(escape, sizeof escape);
                ++p;
            }
            continue;
        }
        ++p;
        char pair = 0;
        switch (c) {
        case '"': pair = '"'; break;
        case '\\': pair = '\\'; break;
        case '/': pair = '/'; break;
        case '\b': pair = 'b'; break;
        case '\f': pair = 'f'; break;
        case '\n': pair = 'n'; break;
        case '\r': pair = 'r'; break;
        case '\t': pair = 't'; break;
        default: break;
        }
        if (pair) {
            char const escape[] = {'\\', pair};
            out.append(escape, sizeof escape);
        } else {
            char const escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(escape, sizeof escape);
        }
    }
    out.push('"');
}

// counts what it would be given
class CountOut {
public:
    // Driven by the same string function as the real output, so the count can't drift from the
    // text written.
    void append(char const*, size_t size) { total_ += size; }
    void push(char) { ++total_; }
    size_t total() const { return total_; }

private:
    size_t total_ = 0;
};

size_t gather(void* target, char const* data, size_t size) {
    static_cast<std::string*>(target)->append(data, size);
    return size;
}

// a number with a fraction as the library prints it, less the ".0" it puts after an
// exponent
template <typename Out>
void fraction(Out& out, fjson_object* node) {
    std::string text;
    char buffer[64];
    function::dump_buffered(node, 0, buffer, sizeof buffer, gather, &text);
    // The text is gathered whole first because the decision needs both its end and any exponent:
    // "1e5.0" becomes "1e5", while "2.0" has no exponent and stays.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0 &&
        text.find_first_of("eE") != std::string::npos)
        text.resize(text.size() - 2);
    out.append(text.data(), text.size());
}

// a bracket, comma or colon, with the blank that follows it in the spaced form
template <typename Out>
void mark(Out& out, char c, bool spaced) {
    out.push(c);
    if (spaced) out.push(' ');
}

// a closing bracket, after a blank (the spaced form of a container with members)
template <typename Out>
void close(Out& out, char c, bool blank) {
    // The opening mark has already put a blank, so an empty container comes out as "{ }" without a
    // second one.
    if (blank) out.push(' ');
    out.push(c);
}

// Declared ahead because object and node call each other.
template <typename Out>
void node(Out& out, fjson_object* at, bool spaced);

// an object's members, but for those of the names left out
template <typename Out>
void object(Out& out, fjson_object* at, bool spaced, char const* const* left, size_t count) {
    fjson_object_iterator it = function::iter_begin(at), end = function::iter_end(at);
    mark(out, '{', spaced);
    bool first = true;
    for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
        char const* name = function::iter_peek_name(&it);
        bool skipped = false;
        for (size_t i = 0; i < count && !skipped; ++i) skipped = std::strcmp(name, left[i]) == 0;
        if (skipped) continue;
        // The comma goes before each written member but the first, so leaving out any member, even
        // the first or last, leaves no comma over.
        if (!first) mark(out, ',', spaced);
        first = false;
        string(out, name, std::strlen(name), false);
        mark(out, ':', spaced);
        // The list of names isn't passed on, so members of nested objects are written even when
        // their names are on it.
        node(out, function::iter_peek_value(&it), spaced);
    }
    close(out, '}', spaced && !first);
}

template <typename Out>
void node(Out& out, fjson_object* at, bool spaced) {
    // A JSON null is held as a null pointer, so this must come before the type is asked for.
    if (!at) {
        out.append("null", 4);
        return;
    }
    switch (function::get_type(at)) {
    case fjson_type_boolean:
        if (function::get_boolean(at)) out.append("true", 4);
        else out.append("false", 5);
        return;
    case fjson_type_int: {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion always
        // fits. It writes no terminating NUL, hence the length from written.ptr.
        char digits[24];
        auto const written = std::to_chars(digits, digits + sizeof digits, function::get_int64(at));
        out.append(digits, size_t(written.ptr - digits));
        return;
    }
    case fjson_type_double: fraction(out, at); return;
    case fjson_type_string:
        // The length comes from the node, not from a search for NUL, so text after a U+0000 is
        // written too.
        string(out, function::get_string(at), function::get_string_len(at), true);
        return;
    case fjson_type_object: object(out, at, spaced, nullptr, 0); return;
    case fjson_type_array: {
        size_t const length = function::array_length(at);
        mark(out, '[', spaced);
        for (size_t i = 0; i < length; ++i) {
            if (i) mark(out, ',', spaced);
            node(out, function::array_get_idx(at, int(i)), spaced);
        }
        close(out, ']', spaced && length != 0);
        return;
    }
    default: out.append("null", 4); return;
    }
}

} // namespace

void print(fjson_object* at, bool spaced, std::string& out) {
    StringOut target(out);
    node(target, at, spaced);
}

// For a/b the result is 6: two quotes, two letters and two characters for the escaped slash. A
// stray byte counts as 6 on its own.
size_t printed(char const* text, size_t length) {
    CountOut target;
    string(target, text, length, true);
    return target.total();
}

size_t print(fjson_object* at, bool spaced, Processor& processor, char* buffer, size_t size) {
    ProcessorOut target(processor, buffer, size);
    node(target, at, spaced);
    return target.finish();
}

size_t print(fjson_object* at, bool spaced, Processor& processor, char* buffer, size_t size,
             char const* const* left, size_t count) {
    ProcessorOut target(processor, buffer, size);
    if (at && function::get_type(at) == fjson_type_object) object(target, at, spaced, left, count);
    else node(target, at, spaced);
    return target.finish();
}

} // namespace Tavolen::JSON::Printer
