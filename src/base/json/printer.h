#pragma once
// The JSON text of a document in one pass, in the library's own two forms: spaced
// ({ "a": 1, "b": [ true ] }, empty { } and [ ]) as its printer and to_json_string
// write it, and plain ({"a":1,"b":[true]}) as its buffered printer writes it. Strings
// are escaped as the library escapes them (\" \\ \/ \b \f \n \r \t, other control
// characters as \u00xx, UTF-8 as it is), with U+0000 as \u0000 and each byte that is
// not part of a UTF-8 sequence as \udcXX, which this module's readers turn back into
// the byte. Member names are written as the library writes them. Numbers with a
// fraction keep the library's text (the text they were read from), but for a ".0" it
// adds after an exponent, which would make the text no JSON.
#include <cstddef>
#include <string>

struct fjson_object;

namespace Tavolen::JSON {

class Processor;

namespace Printer {

// the size of the text of a string value of these bytes, its quotes included
size_t printed(char const* text, size_t length);
// appends the text of the node (null: "null")
void print(fjson_object* node, bool spaced, std::string& out);
// hands the text to the processor in pieces of at most `size` bytes gathered in
// `buffer` (a long string may go on in pieces of its own); the sum of what the
// processor answered
size_t print(fjson_object* node, bool spaced, Processor& processor, char* buffer, size_t size);
// the same for an object whose members of the names (count of them) are left out: the
// text it would have without them (at its top only; any other value as it is)
size_t print(fjson_object* node, bool spaced, Processor& processor, char* buffer, size_t size,
             char const* const* left, size_t count);

} // namespace Printer

} // namespace Tavolen::JSON
