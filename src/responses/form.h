#pragma once
// Reading the form variables of rule input posted through the management interface:
// the bounds on that input and the readings that response actions (responses/value.h)
// and rewrite conditions and actions (rewrites/input.h) share. Plain functions without
// shared state, run on whichever thread handles the request.
#include <cstddef>
#include <cstdint>
#include <string>
#include "base/json/pointer.h"
#include "base/json/value.h"

namespace Tavolen::Httpd {
class Variables;
}

namespace Responses::Form {

// the longest text one variable of a rule form may hold, in bytes; a longer one is
// refused with "invalid parameters" as soon as the keyword reads it
inline constexpr std::size_t maxText = 65536;
// the most operations of a posted JSON patch and the most ids of a composite
inline constexpr std::size_t maxElements = 1000;

// throws std::runtime_error "invalid parameters"
[[noreturn]] void refuse();

// The text of a variable (all of it, also past a NUL byte), or null when the variable is
// absent. Throws "invalid parameters" for a text longer than maxText.
std::string const* text(Tavolen::Httpd::Variables const& variables, char const* name);

// the text as a JSON string, or JSON null when absent
Tavolen::JSON::Value string(std::string const* text);

// The lenient reading of a text as JSON: the value it begins with (after blanks), a
// number at the very end completed as if a blank followed; null when absent, not JSON or
// incomplete. Never throws.
Tavolen::JSON::Value lenient(std::string const* text);

// The base-10 integer at the start of a text as strtol reads it (blanks and a sign
// first, 0 without digits or when absent), held within the range of long.
long number(std::string const* text);

// A flag written as text: a word of Tavolen::Toolbox::switchWord, else (rows stored by
// older versions) a decimal integer other than 0 (the whole text); false for anything
// else and when absent.
bool flag(std::string const* text);

// The property of posted input as a JSON Pointer taken as written (no dotted paths):
// throws "No fields to access." when absent or empty (no reference token) and "Invalid
// JSON pointer" when it does not begin with "/".
Tavolen::JSON::Pointer property(std::string const* text);

// whether a text may name a pool: not empty, only ASCII letters, digits, "_" and "-";
// throws "pool name cannot be empty" or "invalid character in pool name"
void checkPool(std::string const& text);

// Whether a value is a JSON Patch: an array of at most maxElements operations that
// each read as one (the operations are built only for the check).
bool patch(Tavolen::JSON::Value const& value);

// a number held within the signed 32-bit range
int32_t saturated(long long number);

// An object with one member: the variable's text as a JSON string, or null when absent.
Tavolen::JSON::Value member(Tavolen::Httpd::Variables const& variables, char const* name);

// The object of a property keyword: "property" as written once property() accepts it
// (throwing its messages otherwise), and with `withValue` also "value" read leniently.
Tavolen::JSON::Value propertyMember(Tavolen::Httpd::Variables const& variables, bool withValue);

// The object of a pool keyword: "pool" with a name that checkPool accepts; null for a
// missing or bad name. Never throws.
Tavolen::JSON::Value pool(Tavolen::Httpd::Variables const& variables);

// The object of a patch keyword: "patch" with the array of "patch" read leniently, as it
// was posted; null when that is no JSON patch. Never throws.
Tavolen::JSON::Value patchMember(Tavolen::Httpd::Variables const& variables);

} // namespace Responses::Form
