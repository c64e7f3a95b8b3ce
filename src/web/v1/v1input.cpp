#include <strings.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include "web/v1/v1.h"

namespace Web::V1 {

Input::Integer Input::prefix(char const* text) {
    Integer out;
    if (!text) return out;
    out.present = true;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text) return out;
    if (errno == ERANGE) out.overflow = true;
    else out.value = value;
    return out;
}

std::optional<Value> JsonInput::member(char const* name) const {
    if (value_.type() != fjson_type_object || !value_.contains(name)) return std::nullopt;
    Value member = value_.get(name);
    if (member.type() == fjson_type_null) return std::nullopt;
    return member;
}

std::optional<std::string> JsonInput::text(char const* name) const {
    std::optional<Value> found = member(name);
    if (!found) return std::nullopt;
    // a string's text; the JSON text of a number, a boolean, an object or an array
    if (found->type() == fjson_type_string) return found->str();
    return std::string(found->c_str());
}

bool JsonInput::flag(char const* name) const {
    if (value_.type() != fjson_type_object || !value_.contains(name)) return true;
    // true for true, a number other than 0 and any string (even "false")
    return value_.get(name).boolean();
}

Input::Integer JsonInput::integer(char const* name) const {
    Integer out;
    std::optional<Value> found = member(name);
    if (!found) return out;
    out.present = true;
    switch (found->type()) {
    case fjson_type_int: return prefix(found->c_str());
    case fjson_type_double: {
        // a JSON number in any of its forms (3.6e3 is 3600); one that is no whole
        // number, or beyond 64 bits, is unusable
        double number = found->floating();
        if (number != std::trunc(number) || !(number > -9.2e18 && number < 9.2e18)) out.overflow = true;
        else out.value = static_cast<long long>(number);
        return out;
    }
    case fjson_type_string: {
        // a number in a string: its whole text
        std::string textual = found->str();
        Integer read = prefix(textual.c_str());
        std::size_t digits = textual.find_first_not_of(" \t+-0123456789");
        if (digits != std::string::npos && textual.find_first_not_of(" \t", digits) != std::string::npos)
            read.overflow = true;
        if (textual.find_first_of("0123456789") == std::string::npos) read.overflow = true;
        return read;
    }
    default:
        // true, false, objects and arrays are no integers
        out.overflow = true;
        return out;
    }
}

Input::Integer JsonInput::code(char const* name) const {
    Integer out;
    std::optional<Value> found = member(name);
    if (!found) return out;
    out.present = true;
    switch (found->type()) {
    case fjson_type_boolean: out.value = found->boolean() ? 1 : 0; break;
    case fjson_type_int: out.value = found->numeric(); break;
    case fjson_type_double: {
        double whole = std::trunc(found->floating());
        // checked before it is narrowed: a fraction beyond 64 bits is refused
        if (!(whole > -9.2e18 && whole < 9.2e18)) out.overflow = true;
        else out.value = static_cast<long long>(whole);
        break;
    }
    case fjson_type_string: return prefix(found->str().c_str());
    default: out.present = false; break;
    }
    return out;
}

std::optional<std::string> FormInput::text(char const* name) const {
    char const* value = variables_.get(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool FormInput::flag(char const* name) const {
    char const* value = variables_.get(name);
    if (!value) return true;
    if (!strcasecmp(value, "yes") || !strcasecmp(value, "true") || !strcasecmp(value, "on")) return true;
    Integer number = prefix(value);
    return number.overflow || number.value != 0;
}

Input::Integer FormInput::integer(char const* name) const { return prefix(variables_.get(name)); }

} // namespace Web::V1
