#pragma once
#include <cstddef>
#include <optional>
#include <string>

struct fjson_object;

namespace Tavolen::JSON {

// A fast reader for the plain form that nearly every document arriving here takes: an
// object or array at the top, double-quoted strings with the standard escapes, numbers
// in the JSON grammar, true, false and null, blanks between and after. It builds the
// same nodes the library's parser (with this module's restoring of bytes that are not
// UTF-8) builds for such text, in one pass and without the library's character-by-
// character buffer, and an object of many members costs no more than as many small ones.
//
// Anything else (comments, single quotes, trailing commas, integers of more than 18
// digits, -0, raw control characters, U+0000 in a member name, a surrogate escape that
// is neither a pair nor a byte's, nesting deeper than `depth`, other text after the
// document) is left to the full parser: `read` then returns false and builds nothing,
// so the full parser's result and errors stay the only ones.
class PlainReader {
public:
    static constexpr int depth = 16;

    // true with the document's node (the caller owns its reference) when the whole text
    // is in the plain form; false when the full parser must read it. With repeated, the
    // name of the first member that the top object gives twice goes there (the node
    // keeps the later value, as the library's parser does; an empty name is a name too);
    // it stays as it is without one.
    static bool read(char const* text, size_t length, fjson_object** node,
                     std::optional<std::string>* repeated = nullptr);
};

} // namespace Tavolen::JSON
