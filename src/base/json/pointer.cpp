/*
 * Splits pointer text at its slashes into tokens and walks a document one token per level. The
 * value found at one level is handed to the next token, so a walk ends at the first level that has
 * no such place. Pointer::apply gives the value alone, where a missing place and a null look the
 * same; Pointer::match and resolve go through Part::step, which tells them apart.
 */
#include "base/json/pointer.h"
#include <cstring>
#include <stdexcept>
#include "base/json/function.h"
#include "base/json/value.h"

namespace Tavolen::JSON {

Pointer::Part::Part(char const* text, size_t length) {
    if (length == 0 || text[0] != '/') throw std::runtime_error("Invalid JSON pointer");
    token_.assign(text + 1, length - 1);
    // The order matters: "~01" holds no "~1", so the second pass turns it into "~1". The other way
    // round it would end up as "/".
    replace("~1", 2, "/", 1);
    replace("~0", 2, "~", 1);
}

Pointer::Part Pointer::Part::token(std::string text) {
    Part part;
    part.token_ = std::move(text);
    return part;
}

void Pointer::Part::replace(char const* from, size_t fromsize, char const* to, size_t tosize) {
    if (fromsize == 0) return;
    size_t position = 0;
    while ((position = token_.find(from, position, fromsize)) != std::string::npos) {
        token_.replace(position, fromsize, to, tosize);
        // The search goes on after the inserted text, so that it isn't read again: "~00" becomes
        // "~0" and not "~".
        position += tosize;
    }
}

namespace {

// the value of a token written as an index (digits, no leading zero), or -1 for other
// tokens; values past the limit give limit + 1
long digitsOf(std::string const& token) {
    if (token.empty()) return 0;
    if (token.size() > 1 && token[0] == '0') return -1;
    long result = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return -1;
        // Growth stops once the limit is passed, so a long run of digits can't overflow, but the
        // loop still checks the rest: "12345678x" must give -1.
        if (result <= Pointer::Part::limit) result = result * 10 + (c - '0');
    }
    return result > Pointer::Part::limit ? long(Pointer::Part::limit) + 1 : result;
}

} // namespace

int Pointer::Part::index() const {
    long value = digitsOf(token_);
    // 1000000 gives -1 here just as "abc" does; oversized tells the two apart.
    return value > limit ? -1 : int(value);
}

bool Pointer::Part::oversized() const {
    return digitsOf(token_) > limit;
}

bool Pointer::Part::wantsArray() const {
    return index() >= 0 || token_ == "-";
}

Value Pointer::Part::apply(Value const& value) const {
    switch (value.type()) {
    case fjson_type_object: return value.get(token_.c_str());
    case fjson_type_array: return token_ == "-" ? Value() : value.get(index());
    default: return Value();
    }
}

bool Pointer::Part::match(Value const& value) const {
    switch (value.type()) {
    case fjson_type_object: return value.contains(token_.c_str());
    case fjson_type_array: {
        if (token_ == "-") return false;
        int position = index();
        return position >= 0 && size_t(position) < value.size();
    }
    default: return false;
    }
}

bool Pointer::Part::step(Value const& value, Value& result) const {
    switch (value.type()) {
    case fjson_type_object: {
        fjson_object* member = nullptr;
        if (!function::object_get_ex(value.object(), token_.c_str(), &member)) return false;
        // member is null when the object holds a JSON null under this name; the place exists, so
        // the answer is still true.
        result = Value::shared(member);
        return true;
    }
    case fjson_type_array: {
        if (token_ == "-") return false;
        int position = index();
        if (position < 0 || size_t(position) >= value.size()) return false;
        result = value.get(position);
        return true;
    }
    default: return false;
    }
}

Pointer::Pointer(char const* text, size_t length) {
    size_t position = 0;
    while (position < length) {
        // The search starts after the slash at position, so "/a/b" gives "/a" and "/b", and "//"
        // gives two empty tokens. Text that doesn't begin with a slash fails in the Part
        // constructor.
        char const* slash = static_cast<char const*>(std::memchr(text + position + 1, '/', length - position - 1));
        size_t end = slash ? size_t(slash - text) : length;
        parts_.emplace_back(text + position, end - position);
        position = end;
    }
}

Pointer::Pointer(char const* text) : Pointer(text, text ? std::strlen(text) : 0) {}

Pointer::Pointer(std::string const& text) : Pointer(text.data(), text.size()) {}

Value Pointer::apply(Value const& document) const {
    if (document.type() == fjson_type_null || parts_.empty()) return document;
    Value current = document;
    for (auto const& part : parts_) {
        current = part.apply(current);
        if (current.type() == fjson_type_null) break;
    }
    return current;
}

bool Pointer::match(Value const& document) const {
    Value ignored;
    return resolve(document, ignored);
}

bool Pointer::resolve(Value const& document, Value& result) const {
    Value current = document;
    for (auto const& part : parts_) {
        Value next;
        if (!part.step(current, next)) return false;
        current = std::move(next);
    }
    // Written only after every token has matched; on failure the caller's value stays as it was.
    result = std::move(current);
    return true;
}

Pointer Pointer::parent() const {
    Pointer result;
    // end() - 1 needs at least one token, so the parent of the whole document is the whole
    // document again.
    if (!parts_.empty()) result.parts_.assign(parts_.begin(), parts_.end() - 1);
    return result;
}

// The token is taken unescaped: child("a/b") adds a single token, which str() writes as "a~1b".
Pointer Pointer::child(std::string token) const {
    Pointer result(*this);
    result.parts_.push_back(Part::token(std::move(token)));
    return result;
}

std::string Pointer::str() const {
    std::string result;
    for (auto const& part : parts_) {
        result += '/';
        for (char c : part.str()) {
            if (c == '~') result += "~0";
            else if (c == '/') result += "~1";
            else result += c;
        }
    }
    return result;
}

} // namespace Tavolen::JSON
