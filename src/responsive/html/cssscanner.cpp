#include "responsive/html/cssscanner.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace Tavolen::CSS {

namespace {

// Matchers answer the number of bytes that their pattern matches at a position (0: no
// match). The text always ends with a NUL byte, which no pattern accepts.
struct Lexer {
    unsigned char const* s;
    size_t size; // without the closing NUL

    unsigned char at(size_t p) const { return p < size ? s[p] : 0; }

    static bool hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
    static bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool nonascii(unsigned char c) { return c >= 0xA0; }
    static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
    static bool linebreak(unsigned char c) { return c == '\n' || c == '\r' || c == '\f'; }

    // white space after a hexadecimal escape: CR LF counts as one
    size_t escapeSpace(size_t p) const {
        if (at(p) == '\r' && at(p + 1) == '\n') return 2;
        return space(at(p)) ? 1 : 0;
    }

    size_t escape(size_t p) const {
        if (at(p) != '\\' || p + 1 >= size) return 0;
        unsigned char c = at(p + 1);
        if (hex(c)) {
            size_t n = 1;
            while (n < 7 && hex(at(p + n))) ++n;
            return n + escapeSpace(p + n);
        }
        if (linebreak(c)) return 0;
        return 2;
    }
    // a backslash that starts no escape
    bool loneBackslash(size_t p) const { return at(p) == '\\' && escape(p) == 0; }

    size_t nmstart(size_t p) const {
        unsigned char c = at(p);
        if (p >= size) return 0;
        if (c == '_' || letter(c) || nonascii(c)) return 1;
        return escape(p);
    }
    size_t nmchar(size_t p) const {
        unsigned char c = at(p);
        if (p >= size) return 0;
        if (c == '_' || c == '-' || letter(c) || digit(c) || nonascii(c)) return 1;
        return escape(p);
    }
    size_t ident(size_t p) const {
        size_t q = p;
        if (at(q) == '-') ++q;
        size_t n = nmstart(q);
        if (!n) return 0;
        q += n;
        while (size_t m = nmchar(q)) q += m;
        return q - p;
    }
    size_t name(size_t p) const {
        size_t q = p;
        while (size_t m = nmchar(q)) q += m;
        return q - p;
    }
    size_t num(size_t p) const {
        size_t q = p;
        while (digit(at(q))) ++q;
        if (at(q) == '.' && digit(at(q + 1))) {
            ++q;
            while (digit(at(q))) ++q;
        }
        return q - p;
    }
    size_t w(size_t p) const {
        size_t q = p;
        while (q < size && space(at(q))) ++q;
        return q - p;
    }
    size_t nl(size_t p) const {
        if (at(p) == '\r' && at(p + 1) == '\n') return 2;
        return linebreak(at(p)) ? 1 : 0;
    }
    // the body of a string after its opening quote; `closed` tells whether it ended with
    // the quote (the quote counted)
    size_t stringBody(size_t p, unsigned char quote, bool& closed) const {
        size_t q = p;
        closed = false;
        while (q < size) {
            unsigned char c = at(q);
            if (c == quote) {
                closed = true;
                return q + 1 - p;
            }
            if (linebreak(c)) break;
            if (c == '\\') {
                if (size_t n = nl(q + 1)) {
                    q += 1 + n;
                    continue;
                }
                if (size_t n = escape(q)) {
                    q += n;
                    continue;
                }
                // a lone backslash ends a bad string and belongs to it
                return q + 1 - p;
            }
            ++q;
        }
        return q - p;
    }
    // STRING (closed) or BAD_STRING
    size_t string(size_t p, bool& closed) const {
        unsigned char quote = at(p);
        closed = false;
        if (quote != '"' && quote != '\'') return 0;
        return 1 + stringBody(p + 1, quote, closed);
    }

    // one letter of a keyword, also written as an escape: "\49", "\0069 ", or "\i" for
    // letters that are no hexadecimal digits
    size_t keywordLetter(size_t p, char letter) const {
        unsigned char c = at(p);
        char lower = static_cast<char>(letter | 0x20), upper = static_cast<char>(lower & ~0x20);
        if (p >= size) return 0;
        if (c == static_cast<unsigned char>(lower) || c == static_cast<unsigned char>(upper)) return 1;
        if (c != '\\') return 0;
        size_t q = p + 1;
        size_t zeros = 0;
        while (zeros < 4 && at(q + zeros) == '0') ++zeros;
        for (size_t z = 0; z <= zeros; ++z) {
            // try the longest run of zeros first, then fewer
            size_t r = q + (zeros - z);
            static char const digits[] = "0123456789abcdef";
            unsigned char const values[2] = {static_cast<unsigned char>(upper), static_cast<unsigned char>(lower)};
            for (unsigned char value : values) {
                char const code[2] = {digits[value >> 4], digits[value & 15]};
                if (std::tolower(at(r)) == code[0] && std::tolower(at(r + 1)) == code[1])
                    return (r + 2 - p) + escapeSpace(r + 2);
            }
        }
        if (!hex(static_cast<unsigned char>(lower)) && (at(q) == static_cast<unsigned char>(lower) || at(q) == static_cast<unsigned char>(upper)))
            return 2;
        return 0;
    }
    size_t keyword(size_t p, char const* word) const {
        size_t q = p;
        for (; *word; ++word) {
            size_t n = keywordLetter(q, *word);
            if (!n) return 0;
            q += n;
        }
        return q - p;
    }
    size_t literal(size_t p, char const* word) const {
        size_t n = std::strlen(word);
        if (p + n > size) return 0;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(s[p + i]) != word[i]) return 0;
        return n;
    }

    size_t comment(size_t p, bool& closed) const {
        closed = false;
        if (at(p) != '/' || at(p + 1) != '*') return 0;
        char const* end = nullptr;
        for (size_t q = p + 2; q + 1 < size; ++q)
            if (s[q] == '*' && s[q + 1] == '/') {
                end = reinterpret_cast<char const*>(s + q);
                break;
            }
        if (!end) return size - p;
        closed = true;
        return static_cast<size_t>(reinterpret_cast<unsigned char const*>(end) - s) + 2 - p;
    }

    size_t important(size_t p) const {
        if (at(p) != '!') return 0;
        size_t q = p + 1;
        for (;;) {
            if (size_t n = w(q)) {
                q += n;
                continue;
            }
            bool closed;
            size_t n = comment(q, closed);
            if (n && closed) {
                q += n;
                continue;
            }
            break;
        }
        size_t n = keyword(q, "important");
        return n ? q + n - p : 0;
    }

    bool urlChar(unsigned char c) const { return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || (c >= '*' && c <= '~') || nonascii(c); }
    bool badUrlChar(unsigned char c) const { return urlChar(c) && c != '\\'; }

    // URI (complete) and BAD_URI lengths after "url("
    void uri(size_t p, size_t& good, size_t& bad) const {
        good = bad = 0;
        size_t head = keyword(p, "url");
        if (!head || at(p + head) != '(') return;
        size_t q = p + head + 1;
        q += w(q);
        bool closed = false;
        size_t n = string(q, closed);
        if (n) {
            size_t r = q + n;
            if (closed) {
                size_t t = r + w(r);
                if (at(t) == ')') good = t + 1 - p;
                bad = t - p; // url( w string w
            } else {
                bad = r - p; // url( w badstring
            }
            return;
        }
        // unquoted address
        size_t r = q;
        for (;;) {
            if (size_t e = escape(r)) {
                r += e;
                continue;
            }
            if (r < size && urlChar(at(r))) {
                ++r;
                continue;
            }
            break;
        }
        size_t t = r + w(r);
        if (at(t) == ')') good = t + 1 - p;
        // the bad form stops at a backslash that is no escape
        size_t b = q;
        for (;;) {
            if (size_t e = escape(b)) {
                b += e;
                continue;
            }
            if (b < size && badUrlChar(at(b))) {
                ++b;
                continue;
            }
            break;
        }
        bad = b + w(b) - p;
    }
};

struct Candidate {
    int code = 0;
    size_t effective = 0; // length that competes for the longest match
    size_t length = 0;    // length of the token handed on
};

} // namespace

Scanner::Scanner(char const* text, size_t length) {
    if (text && length) {
        size_t end = 0;
        while (end < length && text[end] != '\0') ++end;
        _text.assign(text, end);
    }
}

int Scanner::next() {
    Lexer lexer{reinterpret_cast<unsigned char const*>(_text.data()), _text.size()};
    for (;;) {
        size_t p = _position;
        _begin = p;
        _length = 0;
        if (p >= _text.size()) return Token::End;
        bool closed;
        if (size_t n = lexer.comment(p, closed)) {
            _position += n;
            continue;
        }

        Candidate best;
        auto offer = [&](int code, size_t effective, size_t length) {
            if (effective > best.effective) best = Candidate{code, effective, length};
        };
        auto plain = [&](int code, size_t length) { offer(code, length, length); };

        unsigned char c = lexer.at(p);
        plain(Token::S, lexer.w(p));
        plain(Token::CDO, lexer.literal(p, "<!--"));
        plain(Token::CDC, lexer.literal(p, "-->"));
        plain(Token::INCLUDES, lexer.literal(p, "~="));
        plain(Token::DASHMATCH, lexer.literal(p, "|="));
        size_t string = lexer.string(p, closed);
        if (closed)
            plain(Token::STRING, string);
        else
            plain(Token::BAD_STRING, string);
        size_t ident = lexer.ident(p);
        plain(Token::IDENT, ident);
        size_t hashName = c == '#' ? lexer.name(p + 1) : 0;
        if (hashName) plain(Token::HASH, 1 + hashName);
        size_t atIdent = 0;
        if (c == '@') {
            size_t n;
            if ((n = lexer.keyword(p + 1, "import"))) plain(Token::IMPORT_SYM, 1 + n);
            if ((n = lexer.keyword(p + 1, "page"))) plain(Token::PAGE_SYM, 1 + n);
            if ((n = lexer.keyword(p + 1, "media"))) plain(Token::MEDIA_SYM, 1 + n);
            plain(Token::CHARSET_SYM, lexer.literal(p, "@charset "));
            atIdent = lexer.ident(p + 1);
        }
        plain(Token::IMPORTANT_SYM, lexer.important(p));
        size_t number = lexer.num(p);
        size_t unit = 0;
        if (number) {
            size_t q = p + number;
            auto units = [&](int code, std::initializer_list<char const*> words) {
                for (char const* word : words)
                    if (size_t n = lexer.keyword(q, word)) plain(code, number + n);
            };
            units(Token::EMS, {"em"});
            units(Token::EXS, {"ex"});
            units(Token::LENGTH, {"px", "cm", "mm", "in", "pt", "pc"});
            units(Token::ANGLE, {"deg", "rad", "grad"});
            units(Token::TIME, {"ms", "s"});
            units(Token::FREQ, {"hz", "khz"});
            unit = lexer.ident(q);
            if (unit) plain(Token::DIMENSION, number + unit);
            if (lexer.at(q) == '%') plain(Token::PERCENTAGE, number + 1);
            plain(Token::NUMBER, number);
        }
        size_t good, bad;
        lexer.uri(p, good, bad);
        plain(Token::URI, good);
        plain(Token::BAD_URI, bad);
        if (ident && lexer.at(p + ident) == '(') plain(Token::FUNCTION, ident + 1);

        // partial tokens: they compete with the length of what they looked at, and give
        // back what follows the token
        if (c == '@' && atIdent && lexer.loneBackslash(p + 1 + atIdent)) offer(Token::ATKEYWORD, 2 + atIdent, 1 + atIdent);
        if (number && unit && lexer.loneBackslash(p + number + unit)) offer(Token::DIMENSION, number + unit + 1, number + unit);
        if (c == '#' && lexer.loneBackslash(p + 1)) offer(Token::DELIMITER, 2, 1);
        if (c == '@' && (lexer.loneBackslash(p + 1) || lexer.at(p + 1) == '-')) offer(Token::DELIMITER, 2, 1);
        if (c == '-' && (lexer.loneBackslash(p + 1) || lexer.at(p + 1) == '-')) offer(Token::DELIMITER, 2, 1);
        if (c == '<' && lexer.at(p + 1) == '!') offer(Token::DELIMITER, 2, 1);
        if ((c == 'u' || c == 'U') && lexer.at(p + 1) == '+') {
            size_t q = p + 2;
            while (q - (p + 2) < 6 && (Lexer::hex(lexer.at(q)) || lexer.at(q) == '?')) ++q;
            if (q > p + 2 && lexer.at(q) == '-')
                offer(Token::UNICODE_RANGE, q + 1 - p, q - p);
            else
                offer(Token::IDENT, 2, 1);
        }

        if (best.effective == 0) best = Candidate{static_cast<int>(c), 1, 1};
        _length = best.length;
        _position = p + best.length;
        return best.code;
    }
}

} // namespace Tavolen::CSS
