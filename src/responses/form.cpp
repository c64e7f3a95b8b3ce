#include "responses/form.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>
#include "base/json/patch.h"
#include "base/toolbox/switchwords.h"
#include "http/server/header.h"

namespace Responses::Form {

void refuse() { throw std::runtime_error("invalid parameters"); }

std::string const* text(Tavolen::Httpd::Variables const& variables, char const* name) {
    auto const& values = variables.values();
    auto found = values.find(name);
    if (found == values.end()) return nullptr;
    if (found->second.size() > maxText) refuse();
    return &found->second;
}

Tavolen::JSON::Value string(std::string const* text) {
    return text ? Tavolen::JSON::Value(text->data(), text->size()) : Tavolen::JSON::Value();
}

Tavolen::JSON::Value lenient(std::string const* text) {
    // the JSON parser reads a length of 0 as "up to the NUL": an empty text is no value
    if (!text || text->empty()) return Tavolen::JSON::Value();
    return Tavolen::JSON::parse(text->data(), text->size());
}

long number(std::string const* text) {
    if (!text) return 0;
    // strtol stops at a NUL byte like at any other character that is no digit
    return std::strtol(text->c_str(), nullptr, 10);
}

bool flag(std::string const* text) {
    if (!text || text->empty()) return false;
    if (auto word = Tavolen::Toolbox::switchWord(*text)) return *word;
    char const* start = text->c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, 10);
    return end != start && end == start + text->size() && (value != 0 || errno == ERANGE);
}

Tavolen::JSON::Pointer property(std::string const* text) {
    if (!text || text->empty()) throw std::runtime_error("No fields to access.");
    // throws "Invalid JSON pointer" for a text without its leading slash
    return Tavolen::JSON::Pointer(*text);
}

void checkPool(std::string const& text) {
    if (text.empty()) throw std::runtime_error("pool name cannot be empty");
    for (char c : text) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') throw std::runtime_error("invalid character in pool name");
    }
}

bool patch(Tavolen::JSON::Value const& value) {
    if (value.type() != fjson_type_array || value.size() > maxElements) return false;
    try {
        for (size_t i = 0; i < value.size(); ++i) Tavolen::JSON::Patch::Operation operation(value.get(int(i)));
    } catch (std::exception const&) {
        return false;
    }
    return true;
}

int32_t saturated(long long number) {
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

Tavolen::JSON::Value member(Tavolen::Httpd::Variables const& variables, char const* name) {
    Tavolen::JSON::Value result(fjson_type_object);
    result.set(name, string(text(variables, name)));
    return result;
}

Tavolen::JSON::Value propertyMember(Tavolen::Httpd::Variables const& variables, bool withValue) {
    std::string const* written = text(variables, "property");
    property(written);
    Tavolen::JSON::Value result(fjson_type_object);
    result.set("property", string(written));
    if (withValue) result.set("value", lenient(text(variables, "value")));
    return result;
}

Tavolen::JSON::Value pool(Tavolen::Httpd::Variables const& variables) {
    try {
        std::string const* name = text(variables, "pool");
        if (!name) return Tavolen::JSON::Value();
        checkPool(*name);
        return member(variables, "pool");
    } catch (std::exception const&) {
        return Tavolen::JSON::Value();
    }
}

Tavolen::JSON::Value patchMember(Tavolen::Httpd::Variables const& variables) {
    try {
        Tavolen::JSON::Value value = lenient(text(variables, "patch"));
        if (!patch(value)) return Tavolen::JSON::Value();
        Tavolen::JSON::Value result(fjson_type_object);
        result.set("patch", value);
        return result;
    } catch (std::exception const&) {
        return Tavolen::JSON::Value();
    }
}

} // namespace Responses::Form
