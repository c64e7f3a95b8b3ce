#pragma once
// The character classes both JSON readers (the plain reader and the checks around the
// library's parser) share.

namespace Tavolen::JSON::Chars {

// JSON's blanks between tokens
inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// the value of a hexadecimal digit, or -1
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace Tavolen::JSON::Chars
