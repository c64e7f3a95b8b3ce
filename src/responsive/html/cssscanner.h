#pragma once
// The CSS tokenizer: CSS 2.1 lexical grammar, case-insensitive, longest match first;
// between rules of equal length the one listed first in Token wins.
#include <cstddef>
#include <string>

namespace Tavolen::CSS {

namespace Token {
enum : int {
    End = 0,
    S = 1000,
    CDO = 1001,
    CDC = 1002,
    INCLUDES = 1003,
    DASHMATCH = 1004,
    STRING = 1005,
    BAD_STRING = 1006,
    IDENT = 1007,
    HASH = 1008,
    IMPORT_SYM = 1009,
    PAGE_SYM = 1010,
    MEDIA_SYM = 1011,
    CHARSET_SYM = 1012,
    IMPORTANT_SYM = 1013,
    EMS = 1014,
    EXS = 1015,
    LENGTH = 1016,
    TIME = 1017,
    FREQ = 1018,
    DIMENSION = 1019,
    PERCENTAGE = 1020,
    NUMBER = 1021,
    URI = 1022,
    BAD_URI = 1023,
    FUNCTION = 1024,
    ATKEYWORD = 1025,
    DELIMITER = 1026,
    UNICODE_RANGE = 1027,
    ANGLE = 1028,
};
} // namespace Token

class Block;

// One run over a text. The scanner works on its own copy of the bytes; a NUL byte ends
// the text. Comments give no token. Any other single byte is a token whose code is the
// byte's value (0..255).
class Scanner {
public:
    Scanner(char const* text, size_t length);
    virtual ~Scanner() = default;
    Scanner(Scanner const&) = delete;
    Scanner& operator=(Scanner const&) = delete;

    // the next token's code, 0 at the end
    int next();
    char const* text() const { return _text.data() + _begin; }
    size_t length() const { return _length; }
    std::string token() const { return _text.substr(_begin, _length); }

private:
    std::string _text;
    size_t _position = 0;
    size_t _begin = 0;
    size_t _length = 0;
};

} // namespace Tavolen::CSS
