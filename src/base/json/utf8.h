#pragma once
// The check the JSON printer makes before it writes a string as it stands.
#include <cstddef>
#include <string>

namespace Tavolen::JSON {

// whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF)
bool validUtf8(char const* text, size_t length);
inline bool validUtf8(std::string const& text) { return validUtf8(text.data(), text.size()); }

} // namespace Tavolen::JSON
