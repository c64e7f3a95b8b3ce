#pragma once
// The byte-stream stages of the SMTP side: xtext and raw hexadecimal encodings for
// DSN parameters, and the two stages in front of the outgoing connection's socket
// (merging adjacent pieces, dot-stuffing the content).
#include <cstddef>
#include <cstdint>
#include "mime/filter/result.h"

namespace Tavolen::Filter {

// Upper-case hexadecimal digits of every byte, nothing else ("A\n" → "410A").
class RawHexEncode : public Filter {
public:
    using Filter::Filter;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

    // the digit table every hexadecimal encoding of this side uses
    static char const digits[17];
};

// xtext: bytes 33 to 126 other than '+' and '=' stay, every other byte becomes '+'
// and two upper-case hexadecimal digits.
class XtextEncode : public Filter {
public:
    using Filter::Filter;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
};

// UTF-8 xtext (RFC 6533): special ASCII bytes become "\x{HH}"; a non-ASCII character
// is written as it is when UTF-8 is allowed, else as one "\x{...}" group of its code
// point (a byte that is no part of a UTF-8 character as U+FFFD).
class Utf8XtextEncode : public Filter {
public:
    Utf8XtextEncode(Result* next, bool utf8) : Filter(next), utf8_(utf8) {}
    // closes an open group
    ~Utf8XtextEncode() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    bool utf8_;
    // a character whose continuation bytes are still to come: its bits so far, the
    // bytes it still needs and the least code point of its length
    std::uint32_t point_ = 0;
    std::uint32_t remaining_ = 0;
    std::uint32_t lowest_ = 0;
};

// Holds one persistent piece and grows it while the next persistent piece begins
// exactly where it ends in memory, so adjacent pieces go on as one without a copy.
// Anything else first sends the held piece on. flush() and the destructor send the
// held piece (flush does not flush the next stage).
class CombineCalls : public Filter {
public:
    using Filter::Filter;
    ~CombineCalls() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    char const* pending_ = nullptr;
    std::size_t size_ = 0;
};

// Dot-stuffing of message content: every line that begins with "." gets a second
// one (a bare LF ends a line too). The destructor writes the end marker: ".\r\n"
// after a line end, else "\r\n.\r\n".
class SMTPEncode : public Filter {
public:
    using Filter::Filter;
    ~SMTPEncode() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    bool lineStart_ = true;
};

} // namespace Tavolen::Filter
