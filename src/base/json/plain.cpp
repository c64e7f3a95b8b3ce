#include "base/json/plain.h"
#include <emmintrin.h>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include "base/json/chars.h"
#include "base/json/function.h"

namespace Tavolen::JSON {

namespace {

using Chars::blank;
using Chars::hexValue;

bool delimiter(char c) { return c == ',' || c == ']' || c == '}' || blank(c); }

// the first quote, backslash or control character at or after p, or end
char const* special(char const* p, char const* end) {
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // a byte at most 0x1f is its own maximum with 0x1f (unsigned)
        __m128i const hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
        if (int const mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
}

// writes the code point's UTF-8 at out (at most four bytes) and moves out past them
void putUtf8(char*& out, unsigned long code) {
    if (code < 0x80) {
        *out++ = char(code);
    } else if (code < 0x800) {
        *out++ = char(0xc0 | (code >> 6));
        *out++ = char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        *out++ = char(0xe0 | (code >> 12));
        *out++ = char(0x80 | ((code >> 6) & 0x3f));
        *out++ = char(0x80 | (code & 0x3f));
    } else {
        *out++ = char(0xf0 | (code >> 18));
        *out++ = char(0x80 | ((code >> 12) & 0x3f));
        *out++ = char(0x80 | ((code >> 6) & 0x3f));
        *out++ = char(0x80 | (code & 0x3f));
    }
}

// The buffer escaped strings are written out into: one per thread, so a large string
// costs no allocation each time, written without being cleared first. One grown past
// a megabyte is given back after the document.
class Scratch {
public:
    static constexpr size_t keep = size_t(1) << 20;

    char* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }

    // room for at least `size` bytes, keeping the first `used`
    char* grow(size_t used, size_t size) {
        size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < size) capacity *= 2;
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (used) std::memcpy(grown.get(), data_.get(), used);
        data_ = std::move(grown);
        capacity_ = capacity;
        return data_.get();
    }

    void trim() {
        if (capacity_ <= keep) return;
        data_.reset();
        capacity_ = 0;
    }

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
};

// a node this reader holds while building; freed unless handed over
class Held {
public:
    explicit Held(fjson_object* node) : node_(node) {}
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    ~Held() {
        if (node_) function::put(node_);
    }
    fjson_object* get() const { return node_; }
    fjson_object* release() {
        fjson_object* node = node_;
        node_ = nullptr;
        return node;
    }

private:
    fjson_object* node_;
};

// The members of the objects being read, innermost last: one list per thread whose
// entries (and the room of their names) serve document after document. An object's
// members are the entries from its mark to the end; a member object read meanwhile
// takes the entries after them and gives them back when it is whole.
class Stack {
public:
    struct Entry {
        std::string name;
        fjson_object* value = nullptr;
    };

    // after a document: a list or a name grown past these is given back
    static constexpr size_t keepEntries = 1024;
    static constexpr size_t keepName = 4096;

    size_t size() const { return used_; }
    Entry& operator[](size_t at) { return entries_[at]; }

    void push(std::string_view name, fjson_object* value) {
        if (used_ == entries_.size()) entries_.emplace_back();
        Entry& entry = entries_[used_++];
        entry.name.assign(name.data(), name.size());
        entry.value = value;
        if (name.size() > keepName) large_ = true;
    }

    // the entries from the mark on are let go (their values are no longer theirs)
    void pop(size_t mark) { used_ = mark; }

    void trim() {
        if (used_ != 0) return;
        if (entries_.size() > keepEntries) {
            entries_.clear();
            entries_.shrink_to_fit();
        } else if (large_) {
            for (auto& entry : entries_)
                if (entry.name.capacity() > keepName) std::string().swap(entry.name);
        }
        large_ = false;
    }

private:
    std::vector<Entry> entries_;
    size_t used_ = 0;
    bool large_ = false;
};

// The members of one object as they are read. A name seen again replaces the earlier
// member's value in its place, as the library's own adding does; the object gets them
// all at the end without the library's search of every member for each name (which
// makes an object of many members cost the square of their number), and a large object
// finds its names through an index.
class Members {
public:
    explicit Members(Stack& stack) : stack_(stack), mark_(stack.size()) {}
    Members(Members const&) = delete;
    Members& operator=(Members const&) = delete;
    ~Members() {
        for (size_t i = mark_; i < stack_.size(); ++i)
            if (stack_[i].value) function::put(stack_[i].value);
        stack_.pop(mark_);
    }

    // takes an entry for the member with the name: its value comes with add
    size_t reserve(std::string_view name) {
        stack_.push(name, nullptr);
        return stack_.size() - 1;
    }

    // the value of the member whose entry was taken last; the name of one given before
    // goes to repeated (when none is there yet)
    void add(size_t at, fjson_object* value, std::optional<std::string>* repeated) {
        if (size_t const earlier = find(stack_[at].name, at); earlier != at) {
            if (repeated && !*repeated) *repeated = std::string(stack_[at].name);
            if (stack_[earlier].value) function::put(stack_[earlier].value);
            stack_[earlier].value = value;
            stack_.pop(at);
            return;
        }
        stack_[at].value = value;
        size_t const count = at + 1 - mark_;
        if (!index_.empty() || count == indexFrom) {
            for (size_t i = mark_ + index_.size(); i <= at; ++i) index_.emplace(stack_[i].name, i);
        }
    }

    // hands every member over to the object
    void into(fjson_object* object) {
        for (size_t i = mark_; i < stack_.size(); ++i) {
            function::object_add_new(object, stack_[i].name.c_str(), stack_[i].value);
            stack_[i].value = nullptr;
        }
    }

private:
    static constexpr size_t indexFrom = 16;

    // the entry of the name before `end`, or end
    size_t find(std::string const& name, size_t end) const {
        if (!index_.empty()) {
            auto const found = index_.find(name);
            return found == index_.end() ? end : found->second;
        }
        for (size_t i = mark_; i < end; ++i)
            if (stack_[i].name == name) return i;
        return end;
    }

    Stack& stack_;
    size_t const mark_;
    std::unordered_map<std::string, size_t> index_;
};

class Reader {
public:
    Reader(char const* text, size_t length, std::optional<std::string>* repeated)
        : p_(text), end_(text + length), repeated_(repeated) {}

    bool document(fjson_object** node) {
        skip();
        if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
        fjson_object* top = nullptr;
        if (!value(&top, 0)) return false;
        Held held(top);
        // blanks may follow; anything else is the full parser's to judge
        skip();
        if (p_ != end_) return false;
        *node = held.release();
        return true;
    }

private:
    void skip() {
        while (p_ < end_ && blank(*p_)) ++p_;
    }

    bool value(fjson_object** node, int level) {
        if (p_ == end_) return false;
        switch (*p_) {
        case '{': return object(node, level + 1);
        case '[': return array(node, level + 1);
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            *node = function::new_string_len(text.data(), int(text.size()));
            return *node != nullptr;
        }
        case 't': return literal("true", 4) && (*node = function::new_boolean(true)) != nullptr;
        case 'f': return literal("false", 5) && (*node = function::new_boolean(false)) != nullptr;
        case 'n':
            *node = nullptr;
            return literal("null", 4);
        default: return number(node);
        }
    }

    bool literal(char const* word, size_t size) {
        if (size_t(end_ - p_) <= size || std::memcmp(p_, word, size) != 0 || !delimiter(p_[size])) return false;
        p_ += size;
        return true;
    }

    // a number in the JSON grammar followed by a delimiter: an integer of at most 18
    // digits, or a number with a fraction or exponent, kept with its text as the library
    // keeps it; "-0" and longer integers are left to the full parser
    bool number(fjson_object** node) {
        char const* p = p_;
        bool const negative = p < end_ && *p == '-';
        if (negative) ++p;
        char const* const digits = p;
        // wraps for long digit runs, which are a fraction's or left to the full parser
        uint64_t integer = 0;
        while (p < end_ && *p >= '0' && *p <= '9') integer = integer * 10 + uint64_t(*p++ - '0');
        size_t const count = size_t(p - digits);
        if (count == 0 || (*digits == '0' && count > 1)) return false;
        bool fraction = false;
        if (p < end_ && *p == '.') {
            fraction = true;
            char const* const start = ++p;
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
            if (p == start) return false;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            fraction = true;
            if (++p < end_ && (*p == '+' || *p == '-')) ++p;
            char const* const start = p;
            while (p < end_ && *p >= '0' && *p <= '9') ++p;
            if (p == start) return false;
        }
        if (p == end_ || !delimiter(*p)) return false;
        if (fraction) {
            std::string const text(p_, p);
            *node = function::new_double_s(std::strtod(text.c_str(), nullptr), text.c_str());
        } else {
            if (count > 18 || (negative && *digits == '0')) return false;
            *node = function::new_int64(negative ? -int64_t(integer) : int64_t(integer));
        }
        p_ = p;
        return *node != nullptr;
    }

    // reads the string at p_ (its opening quote): a string without escapes is seen where
    // it stands, one with escapes is written out into the scratch buffer in one pass,
    // sixteen bytes at a time between the escapes
    bool string(std::string_view& text) {
        char const* const start = ++p_;
        char const* p = special(p_, end_);
        if (p < end_ && *p == '"') {
            p_ = p + 1;
            text = std::string_view(start, size_t(p - start));
            return true;
        }
        // the scratch buffer keeps room for a chunk of sixteen and an escape's four bytes
        size_t used = size_t(p - start);
        char* base = scratch_.capacity() >= used + 32 ? scratch_.data() : scratch_.grow(0, used + 32);
        std::memcpy(base, start, used);
        char* out = base + used;
        __m128i const quote = _mm_set1_epi8('"');
        __m128i const backslash = _mm_set1_epi8('\\');
        __m128i const control = _mm_set1_epi8(0x1f);
        for (;;) {
            // here p is at a quote, a backslash, a control character or the end
            if (p == end_) return false;
            if (*p == '"') {
                p_ = p + 1;
                text = std::string_view(base, size_t(out - base));
                return true;
            }
            if (*p != '\\' || end_ - p < 2) return false;
            char const kind = p[1];
            p += 2;
            if (kind == 'r' && end_ - p >= 2 && p[0] == '\\' && p[1] == 'n') {
                // a line break, the most common escape of a message text, in one step
                p += 2;
                *out++ = '\r';
                *out++ = '\n';
            } else {
                switch (kind) {
                case '"': *out++ = '"'; break;
                case '\\': *out++ = '\\'; break;
                case '/': *out++ = '/'; break;
                case 'b': *out++ = '\b'; break;
                case 'f': *out++ = '\f'; break;
                case 'n': *out++ = '\n'; break;
                case 'r': *out++ = '\r'; break;
                case 't': *out++ = '\t'; break;
                case 'u': {
                    long const code = escape(p);
                    if (code < 0) return false;
                    if (code == 0) nul_ = true;
                    if (code >= 0xdc80 && code <= 0xdcff) {
                        // a lone low surrogate of this range is how the printer writes a
                        // byte that is not UTF-8: the byte comes back
                        *out++ = char(code & 0xff);
                    } else if (code >= 0xdc00 && code <= 0xdfff) {
                        return false;
                    } else if (code >= 0xd800 && code <= 0xdbff) {
                        // only a high surrogate followed at once by a low one
                        long const low = end_ - p >= 2 && p[0] == '\\' && p[1] == 'u' ? (p += 2, escape(p)) : -1;
                        if (low < 0xdc00 || low > 0xdfff) return false;
                        putUtf8(out, 0x10000 + ((unsigned long)(code - 0xd800) << 10) + (unsigned long)(low - 0xdc00));
                    } else {
                        putUtf8(out, (unsigned long)code);
                    }
                    break;
                }
                default: return false;
                }
            }
            // the run up to the next special byte, copied as it is found
            for (;;) {
                // room for a chunk and for the escape that may follow it
                if (size_t(out - base) + 32 > scratch_.capacity()) {
                    size_t const written = size_t(out - base);
                    base = scratch_.grow(written, written + 32 + size_t(end_ - p) / 4);
                    out = base + written;
                }
                if (end_ - p < 16) {
                    while (p < end_ && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) *out++ = *p++;
                    break;
                }
                __m128i const chunk = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
                __m128i const hits =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                 _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
                if (int const mask = _mm_movemask_epi8(hits)) {
                    unsigned const run = unsigned(__builtin_ctz(unsigned(mask)));
                    p += run;
                    out += run;
                    break;
                }
                p += 16;
                out += 16;
            }
        }
    }

    // the four hex digits at p (moved past them), or -1
    long escape(char const*& p) const {
        if (end_ - p < 4) return -1;
        long code = 0;
        for (int k = 0; k < 4; ++k) {
            int const digit = hexValue(p[k]);
            if (digit < 0) return -1;
            code = code * 16 + digit;
        }
        p += 4;
        return code;
    }

    bool object(fjson_object** node, int level) {
        if (level > PlainReader::depth) return false;
        Held held(function::new_object());
        if (!held.get()) return false;
        ++p_;
        skip();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            *node = held.release();
            return true;
        }
        // names are C strings for the library: one holding U+0000 is the full parser's
        // to refuse
        Members members(stack_);
        for (;;) {
            std::string_view name;
            nul_ = false;
            if (p_ == end_ || *p_ != '"' || !string(name) || nul_) return false;
            // kept, as reading the member's value may use the scratch buffer: its
            // entry is taken at once (a null value until the value is read)
            size_t const at = members.reserve(name);
            skip();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip();
            fjson_object* member = nullptr;
            if (!value(&member, level)) return false;
            members.add(at, member, level == 1 ? repeated_ : nullptr);
            skip();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                members.into(held.get());
                *node = held.release();
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip();
        }
    }

    bool array(fjson_object** node, int level) {
        if (level > PlainReader::depth) return false;
        Held held(function::new_array());
        if (!held.get()) return false;
        ++p_;
        skip();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            *node = held.release();
            return true;
        }
        for (;;) {
            fjson_object* element = nullptr;
            if (!value(&element, level)) return false;
            if (function::array_add(held.get(), element) != 0) {
                if (element) function::put(element);
                return false;
            }
            skip();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                *node = held.release();
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip();
        }
    }

    char const* p_;
    char const* const end_;
    // where the name of the top object's first repeated member goes (may be null)
    std::optional<std::string>* repeated_;
    // whether the string last read held U+0000
    bool nul_ = false;
    Scratch& scratch_ = scratch();
    Stack& stack_ = stack();

    static Scratch& scratch() {
        thread_local Scratch buffer;
        return buffer;
    }
    static Stack& stack() {
        thread_local Stack members;
        return members;
    }

public:
    ~Reader() {
        scratch_.trim();
        stack_.trim();
    }
};
} // namespace

bool PlainReader::read(char const* text, size_t length, fjson_object** node, std::optional<std::string>* repeated) {
    if (!text || length == 0 || length > size_t(INT_MAX)) return false;
    std::optional<std::string> found;
    if (!Reader(text, length, repeated ? &found : nullptr).document(node)) return false;
    if (repeated && found) *repeated = std::move(found);
    return true;
}

} // namespace Tavolen::JSON
