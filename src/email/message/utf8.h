#pragma once
// Result documents are read by strict JSON readers: every text we put in them is
// well-formed UTF-8. What came in otherwise (a recipient, a header, a server's reply)
// has each invalid sequence replaced by U+FFFD.
#include <cstddef>
#include <string>
#include "base/json/value.h"

namespace Email {

// the text with each invalid sequence replaced (an unfinished one at the end too)
std::string wellFormed(char const* data, std::size_t size);

// The value with every text (member names included) made well-formed; the same value
// (shared, not copied) when nothing needed it.
Tavolen::JSON::Value wellFormed(Tavolen::JSON::Value const& value);

} // namespace Email
