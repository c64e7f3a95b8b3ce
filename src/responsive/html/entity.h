#pragma once
// Named HTML character references in plain text.
#include <string>

namespace Tavolen::Html::Entity {

struct Pair {
    char const* name;
    char const* value;
};

// the HTML 4 names plus "apos", sorted byte-wise, closed by a pair of null pointers
extern Pair const map[];

// Replaces every "&name;" (name: ASCII letters and digits) by its character, or by the
// name alone when the name is unknown; numeric references stay as they are.
std::string decode(std::string const& text);

} // namespace Tavolen::Html::Entity
