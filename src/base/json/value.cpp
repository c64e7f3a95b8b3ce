#include "base/json/value.h"
#include "base/json/utf8.h"
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>
#include "base/json/chars.h"
#include "base/json/function.h"
#include "base/json/printer.h"
#include "base/json/patch.h"
#include "base/json/plain.h"
#include "base/json/pointer.h"
#include "base/toolbox/firstof.h"

namespace Tavolen::JSON {

namespace function {

int array_add_idx(fjson_object* obj, int idx, fjson_object* val) {
    int length = static_cast<int>(array_length(obj));
    // move the elements from idx on up by one, from the end down: each put takes the
    // extra reference of get and releases the element it overwrites
    for (int i = length - 1; i >= idx; --i) {
        fjson_object* element = array_get_idx(obj, i);
        if (array_put_idx(obj, i + 1, element ? get(element) : nullptr) != 0) {
            put(val);
            return -1;
        }
    }
    return array_put_idx(obj, idx, val);
}

} // namespace function

namespace {

fjson_object* defaultOf(fjson_type type) {
    switch (type) {
    case fjson_type_boolean: return function::new_boolean(false);
    case fjson_type_double: return function::new_double(0.0);
    case fjson_type_int: return function::new_int64(0);
    case fjson_type_object: return function::new_object();
    case fjson_type_array: return function::new_array();
    case fjson_type_string: return function::new_string("");
    default: return nullptr;
    }
}

// a decimal integer read the way atoi reads it, limited to the 32-bit signed range
int64_t leadingInteger(char const* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t result = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        result = result * 10 + (*text - '0');
        if (result > int64_t(INT32_MAX) + 1) {
            result = int64_t(INT32_MAX) + 1;
        }
    }
    if (negative) return -result;
    return result > INT32_MAX ? INT32_MAX : result;
}

bool equalNodes(fjson_object* a, fjson_object* b);

bool equalObjects(fjson_object* a, fjson_object* b) {
    if (function::object_length(a) != function::object_length(b)) return false;
    auto it = function::iter_begin(a);
    auto end = function::iter_end(a);
    for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
        fjson_object* other = nullptr;
        if (!function::object_get_ex(b, function::iter_peek_name(&it), &other)) return false;
        if (!equalNodes(function::iter_peek_value(&it), other)) return false;
    }
    return true;
}

bool equalNodes(fjson_object* a, fjson_object* b) {
    if (a == b) return true;
    fjson_type type = function::get_type(a);
    if (type != function::get_type(b)) return false;
    switch (type) {
    case fjson_type_null: return true;
    case fjson_type_boolean: return function::get_boolean(a) == function::get_boolean(b);
    case fjson_type_double: return function::get_double(a) == function::get_double(b);
    case fjson_type_int: return function::get_int64(a) == function::get_int64(b);
    case fjson_type_string: {
        size_t length = function::get_string_len(a);
        return length == function::get_string_len(b) &&
               std::memcmp(function::get_string(a), function::get_string(b), length) == 0;
    }
    case fjson_type_object: return equalObjects(a, b);
    case fjson_type_array: {
        size_t length = function::array_length(a);
        if (length != function::array_length(b)) return false;
        for (size_t i = 0; i < length; ++i) {
            if (!equalNodes(function::array_get_idx(a, int(i)), function::array_get_idx(b, int(i)))) return false;
        }
        return true;
    }
    }
    return false;
}

// a new node of the same content: a new reference that the caller owns
fjson_object* cloneNode(fjson_object* node, bool deep) {
    switch (function::get_type(node)) {
    case fjson_type_null: return nullptr;
    case fjson_type_boolean: return function::new_boolean(function::get_boolean(node));
    case fjson_type_double: return function::new_double(function::get_double(node));
    case fjson_type_int: return function::new_int64(function::get_int64(node));
    case fjson_type_string:
        return function::new_string_len(function::get_string(node), int(function::get_string_len(node)));
    case fjson_type_object: {
        fjson_object* result = function::new_object();
        auto it = function::iter_begin(node);
        auto end = function::iter_end(node);
        for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
            fjson_object* member = function::iter_peek_value(&it);
            function::object_add(result, function::iter_peek_name(&it),
                                 deep ? cloneNode(member, true) : (member ? function::get(member) : nullptr));
        }
        return result;
    }
    case fjson_type_array: {
        fjson_object* result = function::new_array();
        size_t length = function::array_length(node);
        for (size_t i = 0; i < length; ++i) {
            fjson_object* element = function::array_get_idx(node, int(i));
            function::array_put_idx(result, int(i), deep ? cloneNode(element, true) : (element ? function::get(element) : nullptr));
        }
        return result;
    }
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Data

Data::~Data() {
    if (object_) function::put(object_);
}

Data::Data(Data const& that) : object_(that.object_ ? function::get(that.object_) : nullptr) {}

Data& Data::operator=(Data const& that) {
    if (this == &that) return *this;
    fjson_object* object = that.object_ ? function::get(that.object_) : nullptr;
    adopt(object);
    return *this;
}

Data& Data::operator=(Data&& that) noexcept {
    if (this == &that) return *this;
    fjson_object* object = that.object_;
    that.object_ = nullptr;
    adopt(object);
    return *this;
}

void Data::adopt(fjson_object* object) {
    fjson_object* old = object_;
    object_ = object;
    if (old) function::put(old);
}

fjson_type Data::type() const {
    return object_ ? function::get_type(object_) : fjson_type_null;
}

bool validUtf8(char const* text, size_t length) {
    auto const* p = reinterpret_cast<unsigned char const*>(text);
    size_t i = 0;
    while (i < length) {
        // eight ASCII bytes at a time
        while (i + 8 <= length) {
            std::uint64_t block;
            std::memcpy(&block, p + i, 8);
            if (block & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= length) break;
        unsigned char const c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        unsigned char low = 0x80, high = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) need = 1;
        else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (length - i <= need) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k <= need; ++k)
            if ((p[i + k] & 0xc0) != 0x80) return false;
        i += need + 1;
    }
    return true;
}

size_t utf8Sequence(unsigned char const* p, size_t length) {
    size_t const need = p[0] < 0x80 ? 0 : p[0] < 0xe0 ? 1 : p[0] < 0xf0 ? 2 : 3;
    size_t const size = std::min(length, need + 1);
    return validUtf8(reinterpret_cast<char const*>(p), size) && size == need + 1 ? size : 0;
}

// ---------------------------------------------------------------------------------------
// the text of a container for c_str()
//
// The library's printer stops a string at its first NUL byte and copies other bytes as
// they are, so text that is not UTF-8 (an 8-bit message, a Latin-1 name) would make a
// document that is no JSON. c_str() of a container gives the library's own text unless
// the document holds such a string; then it is our printer's (json/printer.h: \u0000
// for each NUL, \udcXX for each stray byte), kept per thread. The readers below turn
// each lone \udc80 to \udcff back into its byte, so the text comes back as it was.
// Member names stay C strings: a document with a member name holding U+0000 is refused.

namespace {

bool holdsNul(fjson_object* node) {
    if (!node) return false;
    switch (function::get_type(node)) {
    case fjson_type_string: {
        char const* text = function::get_string(node);
        size_t const length = size_t(function::get_string_len(node));
        return std::memchr(text, 0, length) != nullptr || !validUtf8(text, length);
    }
    case fjson_type_object: {
        fjson_object_iterator it = function::iter_begin(node), end = function::iter_end(node);
        for (; !function::iter_equal(&it, &end); function::iter_next(&it))
            if (holdsNul(function::iter_peek_value(&it))) return true;
        return false;
    }
    case fjson_type_array: {
        size_t length = function::array_length(node);
        for (size_t i = 0; i < length; ++i)
            if (holdsNul(function::array_get_idx(node, int(i)))) return true;
        return false;
    }
    default:
        return false;
    }
}

// The text of a document that holds a NUL, kept for c_str() per thread: it stays valid
// until the same node is printed again on this thread or many other such documents were.
char const* keptText(fjson_object* node, std::string text) {
    thread_local std::vector<std::pair<fjson_object*, std::string>> kept;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->first != node) continue;
        kept.erase(it);
        break;
    }
    if (kept.size() >= 64) kept.erase(kept.begin());
    kept.emplace_back(node, std::move(text));
    return kept.back().second.c_str();
}

} // namespace

char const* Data::c_str() const {
    if (!object_) return nullptr;
    if (function::get_type(object_) == fjson_type_string) return function::get_string(object_);
    if (!holdsNul(object_)) return function::to_json_string(object_);
    std::string text;
    Printer::print(object_, true, text);
    return keptText(object_, std::move(text));
}

std::string Data::str() const {
    if (!object_) return "null";
    if (function::get_type(object_) == fjson_type_string) {
        return std::string(function::get_string(object_), function::get_string_len(object_));
    }
    std::string text;
    Printer::print(object_, true, text);
    return text;
}

int64_t Data::numeric() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_) ? 1 : 0;
    case fjson_type_double: {
        double value = function::get_double(object_);
        if (std::isnan(value)) return 0;
        if (value >= 9223372036854775807.0) return INT64_MAX;
        if (value <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<int64_t>(value);
    }
    case fjson_type_int: return function::get_int64(object_);
    case fjson_type_string: return leadingInteger(function::get_string(object_));
    default: return 0;
    }
}

double Data::floating() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_) ? 1.0 : 0.0;
    case fjson_type_double: return function::get_double(object_);
    case fjson_type_int: return static_cast<double>(function::get_int64(object_));
    case fjson_type_string: return std::strtod(function::get_string(object_), nullptr);
    default: return 0.0;
    }
}

bool Data::boolean() const {
    switch (type()) {
    case fjson_type_boolean: return function::get_boolean(object_);
    case fjson_type_string: return true;
    default: return numeric() != 0;
    }
}

size_t Data::size() const {
    switch (type()) {
    case fjson_type_null: return 0;
    case fjson_type_object: return function::object_length(object_);
    case fjson_type_array: return function::array_length(object_);
    case fjson_type_string: return function::get_string_len(object_);
    default: return std::strlen(function::to_json_string(object_));
    }
}

void Data::force(fjson_type type) {
    if (this->type() == type) return;
    adopt(defaultOf(type));
}

void Data::set(char const* name, Data const& value) {
    if (type() != fjson_type_object) adopt(function::new_object());
    function::object_add(object_, name, value.object_ ? function::get(value.object_) : nullptr);
}

void Data::set(Name name, Data const& value) {
    if (type() != fjson_type_object) adopt(function::new_object());
    function::object_add_constant(object_, name.c_str(), value.object_ ? function::get(value.object_) : nullptr);
}

void Data::unset(char const* name) {
    if (type() == fjson_type_object) function::object_del(object_, name);
}

// ---------------------------------------------------------------------------------------
// Value

Value::Value(fjson_type type) : Data(defaultOf(type)) {}
Value::Value(bool value) : Data(function::new_boolean(value)) {}
Value::Value(int value) : Data(function::new_int(value)) {}
Value::Value(unsigned int value) : Data(function::new_int64(value)) {}
Value::Value(long value) : Data(function::new_int64(value)) {}
Value::Value(unsigned long value)
    : Data(function::new_int64(value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value))) {}
Value::Value(long long value) : Data(function::new_int64(value)) {}
Value::Value(unsigned long long value)
    : Data(function::new_int64(value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value))) {}
Value::Value(double value) : Data(function::new_double(value)) {}
Value::Value(char const* text) : Data(text ? function::new_string(text) : nullptr) {}

Value::Value(char const* text, size_t length) {
    if (!text) return;
    if (length > size_t(INT_MAX)) throw std::length_error("JSON string too long");
    object_ = function::new_string_len(text, int(length));
}

Value::Value(std::string const& text) : Value(text.data(), text.size()) {}

Value::Value(Value const& document, Pointer const& pointer) : Data() {
    Value result = pointer.apply(document);
    if (result.object_ == nullptr && !pointer.match(document)) {
        throw std::runtime_error("Input document did not match with JSON pointer");
    }
    *this = std::move(result);
}

Value::~Value() = default;

Value Value::adopted(fjson_object* object) {
    Value result;
    result.object_ = object;
    return result;
}

Value Value::shared(fjson_object* object) {
    Value result;
    result.object_ = object ? function::get(object) : nullptr;
    return result;
}

Value Value::get(char const* name) const {
    fjson_object* member = nullptr;
    if (type() != fjson_type_object || !function::object_get_ex(object_, name, &member)) return Value();
    return shared(member);
}

Value Value::get(int index) const {
    if (type() != fjson_type_array || index < 0 || size_t(index) >= function::array_length(object_)) return Value();
    return shared(function::array_get_idx(object_, index));
}

bool Value::contains(char const* name) const {
    switch (type()) {
    case fjson_type_object: {
        fjson_object* member = nullptr;
        return name && function::object_get_ex(object_, name, &member);
    }
    case fjson_type_array: return contains(Value(name));
    default: return false;
    }
}

bool Value::contains(Value const& value) const {
    switch (type()) {
    case fjson_type_object: {
        if (!value.object_) return false;
        fjson_object* member = nullptr;
        return function::object_get_ex(object_, value.c_str(), &member);
    }
    case fjson_type_array: {
        size_t length = function::array_length(object_);
        for (size_t i = 0; i < length; ++i) {
            if (equalNodes(function::array_get_idx(object_, int(i)), value.object_)) return true;
        }
        return false;
    }
    default: return false;
    }
}

bool Value::equals(Value const& other) const {
    if (this == &other) return true;
    return equalNodes(object_, other.object_);
}

void Value::members(std::function<void(char const*, Value const&)> const& callback) const {
    if (type() != fjson_type_object) return;
    auto it = function::iter_begin(object_);
    auto end = function::iter_end(object_);
    for (; !function::iter_equal(&it, &end); function::iter_next(&it)) {
        callback(function::iter_peek_name(&it), shared(function::iter_peek_value(&it)));
    }
}

Value Value::clone(bool deep) const {
    return object_ ? adopted(cloneNode(object_, deep)) : Value();
}

void Value::append(Value const& value) {
    if (type() != fjson_type_array) adopt(function::new_array());
    function::array_put_idx(object_, int(function::array_length(object_)),
                            value.object_ ? function::get(value.object_) : nullptr);
}

size_t Value::dumpto(Processor& processor) const {
    char buffer[4096];
    return Printer::print(object_, true, processor, buffer, sizeof buffer);
}

size_t Value::dumpto(Processor& processor, std::initializer_list<char const*> left) const {
    char buffer[4096];
    return Printer::print(object_, true, processor, buffer, sizeof buffer, left.begin(), left.size());
}

size_t Value::dumpto(Processor& processor, char* buffer, size_t size) const {
    if (size == 0) {
        char spare[4096];
        return Printer::print(object_, false, processor, spare, sizeof spare);
    }
    return Printer::print(object_, false, processor, buffer, size);
}

// ---------------------------------------------------------------------------------------
// parsing

namespace {

using Chars::blank;
using Chars::hexValue;

// the value of the escape \uXXXX at the text, or -1 when it is none
long unicodeEscape(char const* p, char const* end) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long value = 0;
    for (int k = 2; k < 6; ++k) {
        int const digit = hexValue(p[k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The text with every lone escape \udc80 to \udcff (the printer's form of a byte that
// is not UTF-8) replaced by its byte; false (nothing written) when it has none. Escapes
// are whole in the text: the tokenizer never cuts one, nor a surrogate pair.
bool restoreBytes(char const* text, size_t length, std::string& out) {
    char const* const end = text + length;
    char const* copied = text;
    // where the last escaped high surrogate ended: a low one right there is its partner
    char const* highEnd = nullptr;
    for (char const* p = text; p < end;) {
        p = static_cast<char const*>(std::memchr(p, '\\', size_t(end - p)));
        if (!p || end - p < 2) break;
        long const value = unicodeEscape(p, end);
        if (value < 0) {
            // any other escape: two characters
            p += 2;
            continue;
        }
        if (value >= 0xdc80 && value <= 0xdcff && highEnd != p) {
            if (copied == text) out.clear();
            out.append(copied, size_t(p - copied));
            out += char(value & 0xff);
            copied = p + 6;
        }
        highEnd = value >= 0xd800 && value <= 0xdbff ? p + 6 : nullptr;
        p += 6;
    }
    if (copied == text) return false;
    out.append(copied, size_t(end - copied));
    return true;
}

// feeds a text of at most INT_MAX bytes (the parser counts in int), with the bytes the
// printer escaped restored
fjson_object* feed(fjson_tokener* tokener, char const* text, size_t length) {
    if (length > size_t(INT_MAX)) throw std::length_error("JSON text too long");
    std::string restored;
    if (restoreBytes(text, length, restored)) {
        fjson_object* node = function::tokener_parse_ex(tokener, restored.data(), int(restored.size()));
        // offsets count in the text as given
        if (size_t(tokener->char_offset) == restored.size()) tokener->char_offset = int(length);
        return node;
    }
    return function::tokener_parse_ex(tokener, text, int(length));
}

struct TokenerHolder {
    fjson_tokener* tokener = function::tokener_new();
    ~TokenerHolder() { function::tokener_free(tokener); }
};

// a node only when the parser reports no error with it
Value accepted(fjson_tokener* tokener, fjson_object* node) {
    Value result = Value::adopted(node);
    if (node && function::tokener_get_error(tokener) != fjson_tokener_success) return Value();
    return result;
}

// a length of 0 with text means: up to the terminating NUL
size_t effective(char const* text, size_t length) {
    return text && length == 0 ? std::strlen(text) : length;
}

bool tokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// Exactly the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(char const* p, char const* end) {
    auto digits = [&] {
        char const* start = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        return p > start;
    };
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0') {
        ++p;
    } else if (!digits()) {
        return false;
    }
    if (p < end && *p == '.') {
        ++p;
        if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    return p == end;
}

// A word outside strings that the strict form refuses: a number the library would read
// only partly or change ([1+2], -01, 1., .5), and NaN or Infinity in any case and sign.
bool refusedWord(char const* p, char const* end) {
    char first = *p;
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') return !jsonNumber(p, end);
    std::string word(p, end);
    for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    return word == "nan" || word == "infinity";
}

} // namespace

// The lexical state of a text read so far: enough to know where strings, escapes,
// comments and bare words (numbers, literals) begin and end.
class Lexer {
public:
    static constexpr size_t none = size_t(-1);

    // reads text[from, to); calls word(start, end) for each bare word that ends there
    template <typename Word>
    void scan(char const* text, size_t from, size_t to, Word&& word) {
        for (size_t i = from; i < to; ++i) {
            char c = text[i];
            switch (state_) {
            case outside: outsideChar(c, i); break;
            case slash:
                if (c == '*') state_ = block;
                else if (c == '/') state_ = line;
                else {
                    state_ = outside;
                    outsideChar(c, i);
                }
                break;
            case line:
                if (c == '\n') state_ = outside;
                break;
            case block:
                if (c == '*') state_ = star;
                break;
            case star:
                state_ = c == '/' ? outside : c == '*' ? star : block;
                break;
            case string:
                if (c != '\\' && c != quote_) {
                    // a run of plain characters: the loop goes on at the next escape or quote
                    high_ = none;
                    i = size_t(Toolbox::firstOf(text + i + 1, text + to, '\\', quote_) - text) - 1;
                } else if (c == '\\') {
                    state_ = escape;
                    escapeStart_ = i;
                    // a high surrogate stays pending only when this escape follows it at once
                    if (highEnd_ != i) high_ = none;
                } else {
                    high_ = none;
                    state_ = outside;
                    keyCheck_ = nulInString_;
                    closed(i + 1);
                }
                break;
            case escape:
                if (c == 'u') {
                    state_ = unicode;
                    digits_ = 0;
                    code_ = 0;
                } else {
                    state_ = string;
                    high_ = none;
                }
                break;
            case unicode: {
                int value = hexValue(c);
                if (value < 0) {
                    state_ = string;
                    high_ = none;
                    if (c == quote_) {
                        state_ = outside;
                        keyCheck_ = nulInString_;
                        closed(i + 1);
                    }
                    break;
                }
                code_ = code_ * 16 + unsigned(value);
                if (++digits_ < 4) break;
                state_ = string;
                if (code_ == 0) nulInString_ = true;
                if (code_ >= 0xD800 && code_ <= 0xDBFF) {
                    high_ = escapeStart_;
                    highEnd_ = i + 1;
                } else {
                    high_ = none;
                }
                break;
            }
            case bare:
                if (tokenChar(c)) break;
                word(wordStart_, i);
                // a bare number at the top is complete with the character after it
                ended(i + 1);
                state_ = outside;
                outsideChar(c, i);
                break;
            }
        }
    }

    // at the end of the text read so far (its length): where an unfinished escape, an
    // escaped high surrogate still waiting for its partner, a bare word or a slash
    // begins, or none
    size_t unfinished(size_t length) const {
        switch (state_) {
        case string: return high_ != none && highEnd_ == length ? high_ : none;
        case escape:
        case unicode: return high_ != none && highEnd_ == escapeStart_ ? high_ : escapeStart_;
        case bare: return wordStart_;
        case slash: return slashAt_;
        default: return none;
        }
    }

    // where the first value at the top ends (a closing bracket, a closing quote or the
    // character after a bare word), or none yet
    size_t end() const { return end_; }

    // the positions kept refer to a text whose first `count` characters were taken away
    void shift(size_t count) {
        for (size_t* position : {&escapeStart_, &high_, &highEnd_, &wordStart_, &slashAt_, &end_})
            if (*position != none) *position = *position >= count ? *position - count : none;
    }

    bool inWord() const { return state_ == bare; }
    // where the first vertical tab or form feed between tokens stands, or none
    size_t stray() const { return stray_; }
    // the members seen so far, in all objects (each has one colon)
    size_t members() const { return members_; }
    // whether a member name seen so far holds U+0000 (the library would cut it there)
    bool nulName() const { return nulName_; }
    // where the member names of the top object lie (each from its opening quote to
    // after its closing one), once asked for before the scan
    using Span = std::pair<size_t, size_t>;
    void recordNames() { record_ = true; }
    std::vector<Span> const& names() const { return names_; }
    size_t wordStart() const { return wordStart_; }

private:
    enum State { outside, slash, line, block, star, string, escape, unicode, bare };

    void ended(size_t position) {
        if (depth_ == 0 && end_ == none) end_ = position;
    }

    // a string ends before the position
    void closed(size_t position) {
        if (record_) {
            string_ = Span(stringStart_, position);
            nameCheck_ = depth_ == 1;
        }
        ended(position);
    }

    void outsideChar(char c, size_t i) {
        // a string with U+0000 followed by a colon is a member name
        if (keyCheck_ && !blank(c) && c != '/') {
            if (c == ':') nulName_ = true;
            keyCheck_ = false;
        }
        // so is a string of the top object that a colon follows
        if (nameCheck_ && !blank(c) && c != '/') {
            if (c == ':') names_.push_back(string_);
            nameCheck_ = false;
        }
        if (c == ':') {
            ++members_;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            if (depth_ > 0 && --depth_ == 0) ended(i + 1);
        } else if (c == '"' || c == '\'') {
            state_ = string;
            quote_ = c;
            high_ = none;
            nulInString_ = false;
            stringStart_ = i;
        } else if (c == '/') {
            state_ = slash;
            slashAt_ = i;
        } else if (tokenChar(c)) {
            state_ = bare;
            wordStart_ = i;
        } else if ((c == '\v' || c == '\f') && stray_ == none) {
            // white space to the library, not to JSON
            stray_ = i;
        }
    }

    State state_ = outside;
    char quote_ = '"';
    int digits_ = 0;
    unsigned code_ = 0;
    size_t depth_ = 0, members_ = 0;
    size_t escapeStart_ = none, high_ = none, highEnd_ = none, wordStart_ = none, slashAt_ = none, end_ = none;
    size_t stray_ = none;
    bool nulInString_ = false, keyCheck_ = false, nulName_ = false;
    // the names of the top object, when recorded: the last string and whether a colon
    // after it would make it one
    bool record_ = false, nameCheck_ = false;
    size_t stringStart_ = 0;
    Span string_;
    std::vector<Span> names_;
};

namespace {

// What a scan of a whole text finds that the library would not refuse by itself.
struct Scan {
    // the offset of the first word that the strict form refuses, or Lexer::none
    size_t refused = Lexer::none;
    // the offset of the first vertical tab or form feed between tokens, or Lexer::none
    size_t stray = Lexer::none;
    // whether a member name holds U+0000
    bool nulName = false;
    // the members of all its objects
    size_t members = 0;
    // where the member names of the top object lie
    std::vector<Lexer::Span> names;

    Scan(char const* text, size_t length) {
        Lexer lexer;
        lexer.recordNames();
        auto check = [&](size_t start, size_t end) {
            if (refused == Lexer::none && refusedWord(text + start, text + end)) refused = start;
        };
        lexer.scan(text, 0, length, check);
        if (lexer.inWord()) check(lexer.wordStart(), length);
        nulName = lexer.nulName();
        stray = lexer.stray();
        members = lexer.members();
        names = lexer.names();
    }
};

// The first name of the top object's members that the text gives twice, when the
// document (what the library made of the text) holds fewer members than the text names:
// each name as the library itself reads it, alone in an object.
std::optional<std::string> repeatedName(char const* text, Scan const& scan, Value const& document) {
    if (document.type() != fjson_type_object || function::object_length(document.object()) >= scan.names.size())
        return std::nullopt;
    std::set<std::string> seen;
    for (auto const& [from, to] : scan.names) {
        std::string alone = "{" + std::string(text + from, to - from) + ":0}";
        TokenerHolder holder;
        Value one = accepted(holder.tokener, feed(holder.tokener, alone.data(), alone.size()));
        std::string name;
        one.members([&name](char const* key, Value const&) { name = key; });
        if (!seen.insert(name).second) return name;
    }
    return std::nullopt;
}

// The library searches an object's members for each one it adds, so its work grows with
// the square of their number; the texts it reads (those outside the plain form) may
// hold this many members in all.
constexpr size_t libraryMembers = 4096;

} // namespace

Parsed::Parsed(char const* text) : Parsed(text, 0) {}

Parsed::Parsed(std::string const& text) : Parsed(text.data(), text.size()) {}

Parsed::Parsed(char const* text, size_t length) {
    if (!text) return;
    length = effective(text, length);
    if (length == 0) return;
    // the plain form, nearly every document, is read at once; the rest by the library
    if (fjson_object* node = nullptr; PlainReader::read(text, length, &node, &repeated_)) {
        value_ = Value::adopted(node);
        return;
    }
    Scan const scan(text, length);
    if (scan.members > libraryMembers)
        throw std::runtime_error("more than " + std::to_string(libraryMembers) +
                                 " members in a document with comments, single quotes, trailing commas, "
                                 "integers of over 18 digits, -0 or nesting deeper than 16");
    TokenerHolder holder;
    value_ = accepted(holder.tokener, feed(holder.tokener, text, length));
    fjson_tokener_error error = function::tokener_get_error(holder.tokener);
    size_t consumed = size_t(holder.tokener->char_offset);
    if (consumed != length) {
        value_ = Value();
        throw std::runtime_error("extraneous characters at offset " + std::to_string(consumed));
    }
    if (error >= fjson_tokener_error_depth) {
        value_ = Value();
        char const* description = function::tokener_error_desc(error);
        if (description) throw std::runtime_error(description);
        return;
    }
    // numbers the library reads only in part or changes, and NaN and Infinity, are
    // not JSON
    if (scan.refused != Lexer::none) {
        value_ = Value();
        throw std::runtime_error("invalid number at offset " + std::to_string(scan.refused));
    }
    if (scan.nulName) {
        value_ = Value();
        throw std::runtime_error("member name holding U+0000");
    }
    if (scan.stray != Lexer::none) {
        value_ = Value();
        throw std::runtime_error("invalid white space at offset " + std::to_string(scan.stray));
    }
    if (error == fjson_tokener_continue) {
        // a number at the very end is complete only once something follows it
        value_ = accepted(holder.tokener, feed(holder.tokener, " ", 1));
    }
    repeated_ = repeatedName(text, scan, value_);
}

Value parse(char const* text, size_t length) {
    if (!text) return Value();
    length = effective(text, length);
    if (length == 0) return Value();
    try {
        if (fjson_object* node = nullptr; PlainReader::read(text, length, &node)) return Value::adopted(node);
        if (Scan const scan(text, length); scan.nulName || scan.members > libraryMembers) return Value();
        TokenerHolder holder;
        Value result = accepted(holder.tokener, feed(holder.tokener, text, length));
        if (function::tokener_get_error(holder.tokener) == fjson_tokener_continue) {
            result = accepted(holder.tokener, feed(holder.tokener, " ", 1));
        }
        return result;
    } catch (...) {
        return Value();
    }
}

Tokenizer::Tokenizer() : tokener_(function::tokener_new()), lexer_(std::make_unique<Lexer>()) {}

Tokenizer::~Tokenizer() {
    function::tokener_free(tokener_);
}

// After a document: blanks and comments may follow, anything else is an error.
void Tokenizer::after(char const* text, size_t from, size_t to) {
    enum { plain, slash, line, block, star };
    for (size_t i = from; i < to && !error_; ++i) {
        char c = text[i];
        switch (after_) {
        case plain:
            if (c == '/') after_ = slash;
            else if (!blank(c)) error_ = true;
            break;
        case slash:
            if (c == '*') after_ = block;
            else if (c == '/') after_ = line;
            else error_ = true;
            break;
        case line:
            if (c == '\n') after_ = plain;
            break;
        case block:
            if (c == '*') after_ = star;
            break;
        case star:
            after_ = c == '/' ? plain : c == '*' ? star : block;
            break;
        }
    }
}

Value Tokenizer::parse(char const* data, size_t size) {
    if (!data) return Value();
    size = effective(data, size);
    if (size == 0 || error_) return Value();
    if (complete_) {
        after(data, 0, size);
        return Value();
    }
    // the text is what was held back from earlier pieces followed by this piece; an
    // escape or a word cut at the end of the piece waits for the next one, so that
    // the library sees every escape and number whole, wherever the pieces were cut
    size_t scanned = pending_.size();
    pending_.append(data, size);
    lexer_->scan(pending_.data(), scanned, pending_.size(), [](size_t, size_t) {});
    if (lexer_->nulName()) {
        error_ = true;
        pending_.clear();
        return Value();
    }
    size_t cut = lexer_->unfinished(pending_.size());
    if (cut == Lexer::none) cut = pending_.size();
    // the library is given the document and no more: what follows is checked here
    if (lexer_->end() != Lexer::none && lexer_->end() < cut) cut = lexer_->end();
    if (cut == 0) return Value();
    if (cut > size_t(INT_MAX)) {
        error_ = true;
        return Value();
    }
    // the bytes the printer escaped come back (escapes are whole up to the cut)
    std::string restored;
    bool const changed = restoreBytes(pending_.data(), cut, restored);
    if (changed) restored.append(pending_, cut, std::string::npos);
    std::string const& fed = changed ? restored : pending_;
    size_t const fedCut = changed ? restored.size() - (pending_.size() - cut) : cut;
    fjson_object* node = function::tokener_parse_ex(tokener_, fed.data(), int(fedCut));
    fjson_tokener_error code = function::tokener_get_error(tokener_);
    Value document;
    // a document of null is complete with no node
    if (code == fjson_tokener_success) {
        if (node) document = Value::adopted(node);
        complete_ = true;
        // what follows the document, in this text, must be blank or comments
        std::string rest = fed.substr(size_t(tokener_->char_offset));
        pending_.clear();
        *lexer_ = Lexer();
        after_ = 0;
        after(rest.data(), 0, rest.size());
        return document;
    }
    if (node) function::put(node);
    if (code != fjson_tokener_continue) {
        error_ = true;
        pending_.clear();
        return Value();
    }
    pending_.erase(0, cut);
    lexer_->shift(cut);
    return Value();
}

void Tokenizer::reset() {
    function::tokener_reset(tokener_);
    *lexer_ = Lexer();
    pending_.clear();
    complete_ = false;
    after_ = 0;
    error_ = false;
}

} // namespace Tavolen::JSON
