#pragma once
// The checks the JSON printer makes before it writes a string's bytes as they stand.
#include <cstddef>
#include <string>

namespace Tavolen::JSON {

// whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF)
bool validUtf8(char const* text, size_t length);
inline bool validUtf8(std::string const& text) { return validUtf8(text.data(), text.size()); }
// the length of the well-formed UTF-8 sequence at the start of the bytes, 0 when
// there is none (length > 0)
size_t utf8Sequence(unsigned char const* bytes, size_t length);

} // namespace Tavolen::JSON
