#pragma once
// The byte-stream stages that undo the encodings of ESMTP parameter values: pairs of
// hexadecimal digits, xtext ("+" and two digits) and UTF-8 xtext ("\x{" the digits of
// a code point "}"). Digits are not checked: a character other than 0-9 counts as its lower-case
// form minus 87, so a to f in either case are 10 to 15 and anything else gives a
// meaningless value.
#include <cstddef>
#include <cstdint>
#include <string>
#include "mime/filter/result.h"

namespace Tavolen::Filter {

// Every pair of digits becomes one byte; an odd digit at the end of a call is held
// for the next one.
class RawHexDecode : public Filter {
public:
    using Filter::Filter;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

    // whether a first digit is held
    bool holding() const { return state_ != 0; }

private:
    char held_ = 0;
    std::uint32_t state_ = 0;
};

// xtext: every "+" and the two digits after it become one byte; everything else is
// copied. A value cut inside an escape is completed by the next call's first
// characters; a "+" at the very end of a value therefore passes nothing.
class XtextDecode : public Filter {
public:
    explicit XtextDecode(Result* next) : Filter(next), hex_(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    RawHexDecode hex_;
    // digits still owed to an escape cut at the end of the previous call
    std::uint32_t pending_ = 0;
};

// UTF-8 xtext (RFC 6533): every "\x{" group of hexadecimal digits up to its "}" is
// one code point, passed on in UTF-8 (a surrogate or a value past U+10FFFF as U+FFFD,
// an empty group as nothing); the rest is copied. A group that a call leaves open is
// completed by the next one; one never closed passes nothing.
class Utf8XtextDecode : public Filter {
public:
    explicit Utf8XtextDecode(Result* next) : Filter(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    // passes on an opener's start that the last call ended with (it opened nothing)
    std::size_t flush() override;

private:
    // the start of an opener (a backslash, or one and "x") at the end of the last call
    std::string held_;
    // inside a group, with the code point and the number of its digits so far
    std::uint32_t pending_ = 0;
    std::uint32_t point_ = 0;
    std::uint32_t digits_ = 0;
};

// the UTF-8 form of a code point (U+FFFD for a surrogate or a value past U+10FFFF)
void appendUtf8(std::string& out, std::uint32_t point);

} // namespace Tavolen::Filter

namespace Smtp::Dsn {

// The DSN parameters of RFC 3461 4 as a client must write them; a value that does not
// parse is refused, never repaired.
// RET: FULL or HDRS (any case)
bool validReturn(char const* value);
// NOTIFY: NEVER, or SUCCESS, FAILURE and DELAY (any case) each at most once, joined by ","
bool validNotify(char const* value);
// ENVID: xtext of at most 100 characters whose decoded form is printable ASCII
bool validEnvelopeId(char const* value);
// ORCPT: an address type (an atom), ";" and the address, at most 500 characters: xtext
// ("+" and two hexadecimal digits), or for "utf-8" the UTF-8 form of RFC 6533 (UTF-8
// as it is, "\x{" one to six hexadecimal digits "}"); no control character, encoded or
// not (Email::OriginalRecipient, which reads it)
bool validOriginal(char const* value);

} // namespace Smtp::Dsn
