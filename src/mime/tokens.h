#pragma once
// The lexical tokens of structured header fields (white space, comments, quoted strings,
// atoms, numbers), the classifier that decides how a text must be written, and display
// names. Every parser takes a pointer and a length, never reads past it, consumes
// nothing when its token is absent and throws std::runtime_error when the token starts
// but is malformed.
#include <cstdint>
#include <string>
#include "mime/capabilities.h"

namespace Tavolen::Mime {

class Whitespace {
public:
    // comments: "(" starts a comment, skipped whole
    Whitespace(char const* data, std::size_t size, bool comments);
    virtual ~Whitespace() = default;
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// A comment, nested to any depth (counted, not recursed).
class Comment {
public:
    Comment(char const* data, std::size_t size);
    virtual ~Comment() = default;
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

class QuotedString {
public:
    QuotedString(char const* data, std::size_t size);
    virtual ~QuotedString() = default;
    // the content without quotes, unescaped; CR and LF dropped, other white space a blank
    std::string const& value() const { return value_; }
    std::size_t size() const { return size_; }
    bool nonascii() const { return nonascii_; }

private:
    std::string value_;
    std::size_t size_ = 0;
    bool nonascii_ = false;
};

class Atom {
public:
    // whitespace: white space and comments around the atom are consumed too
    Atom(char const* data, std::size_t size, bool whitespace);
    virtual ~Atom() = default;
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t before() const { return before_; }
    std::size_t after() const { return after_; }
    bool ascii() const { return ascii_; }
    // the atom's own text (possibly empty)
    char const* text() const { return data_ + before_; }
    std::size_t length() const { return size_ - before_ - after_; }

private:
    char const* data_;
    std::size_t size_ = 0;
    std::size_t before_ = 0;
    std::size_t after_ = 0;
    bool ascii_ = true;
};

class Digit {
public:
    // throws std::out_of_range for a number above 2147483647
    Digit(char const* data, std::size_t size);
    virtual ~Digit() = default;
    std::int32_t value() const { return value_; }
    std::size_t size() const { return size_; }

private:
    std::int32_t value_ = 0;
    std::size_t size_ = 0;
};

// The classes a text belongs to: ascii (printable ASCII and blanks), atom (atext,
// 8-bit allowed), phrase (atext and blanks), param (a bare parameter token) and dotted
// atom (atext with single inner dots). An empty text is in every class.
class Formatting {
public:
    static constexpr std::uint64_t Ascii = 0x01, AtomClass = 0x02, Phrase = 0x04, Param = 0x08, DottedAtom = 0x10;

    Formatting(char const* data, std::size_t size);
    explicit Formatting(std::string const& text) : Formatting(text.data(), text.size()) {}
    virtual ~Formatting() = default;

    // narrows the classes by one byte
    void process(char c);
    // keeps only the classes of the mask
    void add(std::uint64_t mask) { classes_ &= mask; }

    bool ascii() const { return classes_ & Ascii; }
    bool atom() const { return classes_ & AtomClass; }
    bool phrase() const { return classes_ & Phrase; }
    bool param() const { return classes_ & Param; }
    bool dottedatom() const { return classes_ & DottedAtom; }

private:
    std::uint64_t classes_ = 0x1F;
};

// A text that the program itself supplies, to be taken literally (borrowed).
class Internal {
public:
    Internal(char const* data, std::size_t size) : data_(data), size_(size) {}
    explicit Internal(std::string const& text) : data_(text.data()), size_(text.size()) {}
    virtual ~Internal() = default;
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char const* data_;
    std::size_t size_;
};

// Whether an optional syntax element was present.
class Optional {
public:
    explicit Optional(bool value = false) : value_(value) {}
    virtual ~Optional() = default;
    bool value() const { return value_; }

private:
    bool value_;
};

// The phrase in front of an address. Parsed from header text (encoded words decoded to
// UTF-8, comments dropped, white space between words one blank), or taken from a name
// the program supplies (runs of white space become one blank).
class DisplayName : public Encodable {
public:
    DisplayName(char const* data, std::size_t size);
    explicit DisplayName(Internal const& text);

    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;

    std::string const& value() const { return value_; }
    std::size_t size() const { return size_; }
    // the longest run of non-white characters, as counted while parsing
    std::size_t longest() const { return longest_; }

private:
    // written bare or as a quoted string
    std::size_t writePlain(Filter::Result* result, bool persistent) const;
    // written as encoded words, starting at a column, lines limited to limit characters
    std::size_t writeEncoded(Filter::Result* result, std::uint64_t column, std::uint64_t limit) const;
    bool plain(Capabilities const& capabilities, bool limited) const;

    std::string value_;
    std::size_t size_ = 0;
    std::size_t longest_ = 0;
};

} // namespace Tavolen::Mime
