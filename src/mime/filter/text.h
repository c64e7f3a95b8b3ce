#pragma once
// Filters that shape text: line tracking, word wrapping, splitting, escaping, stripping,
// ensuring a final line end, percent encoding and character-set conversion.
#include <string>
#include "mime/filter/result.h"

namespace Tavolen::Mime {
class Capabilities;
}

namespace Tavolen::Filter {

// Drops every byte of a set (a NUL-terminated text, borrowed; NUL is always in it).
class Strip : public Filter {
public:
    Strip(Result* next, char const* characters) : Filter(next), characters_(characters) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    char const* characters_;
};

// Cuts the stream into words at the separator bytes (dropped) and passes each word on
// in one piece; a word cut by the end of a call is held until the rest comes.
class BufferUntil : public Filter {
public:
    BufferUntil(Result* next, char const* separators) : Filter(next), separators_(separators) {}
    ~BufferUntil() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

    std::string const& held() const { return held_; }
    BufferSize const& heldsize() const { return heldsize_; }

private:
    char const* separators_;
    std::string held_;
    BufferSize heldsize_;
};

// Writes the escape byte before every byte of a set.
class Escape : public Filter {
public:
    Escape(Result* next, char const* characters, char escape)
        : Filter(next), characters_(characters), escape_(escape) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    char const* characters_;
    char escape_;
};

// Cuts the output into lines of exactly length bytes, the separator between them (never
// after the last byte of the stream).
class Split : public Filter {
public:
    Split(Result* next, std::size_t length, std::string separator)
        : Filter(next), length_(length ? length : 1), separator_(std::move(separator)) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    std::size_t length_;
    std::string separator_;
    std::size_t count_ = 0;
};

// Makes sure the stream ends with the ending (borrowed): writes what is missing of it
// when destroyed.
class ForceEnd : public Filter {
public:
    ForceEnd(Result* next, char const* ending, std::size_t length)
        : Filter(next), ending_(ending), length_(length) {}
    ~ForceEnd() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    char const* ending_;
    std::size_t length_;
    std::size_t matched_ = 0;
};

// Counts the bytes and characters of the current output line; CR, LF and NUL start a
// new line counted as 1 and 1.
class LineTracker : public LineLength {
public:
    explicit LineTracker(Result* next) : LineLength(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    BufferSize size() const override { return line_; }

private:
    BufferSize line_;
};

// Folds a stream of words at the preferred line length: white space of any kind between
// words becomes one blank or one fold "\r\n ". Words are never cut. The last word is
// held until flush() or destruction.
class WordWrap : public LineLength {
public:
    // continues the line that next is writing
    WordWrap(Mime::Capabilities const& capabilities, LineLength* next);
    // starts a line of its own (length 0)
    WordWrap(Mime::Capabilities const& capabilities, Result* next);
    ~WordWrap() override;

    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    // the length of the line once the held word is written
    BufferSize size() const override;

    // writes one word per call, with a blank or a fold in front of it
    class Encoder : public Filter {
    public:
        Encoder(Result* next, BufferSize maximum, BufferSize current)
            : Filter(next), maximum_(maximum), current_(current) {}
        using Filter::process;
        std::size_t process(char const* data, std::size_t size, bool persistent) override;
        BufferSize const& current() const { return current_; }
        BufferSize const& maximum() const { return maximum_; }

    private:
        BufferSize maximum_;
        BufferSize current_;
        bool first_ = true;
    };

private:
    Encoder encoder_;
    Strip strip_;
    BufferUntil until_;
};

// Percent encoding: bytes outside 0x20-0x7E and bytes of the reserved set (NUL-terminated,
// borrowed, or none) become "%" and two lower-case hexadecimal digits.
class HexEncode : public Filter {
public:
    explicit HexEncode(Result* next, char const* reserved = nullptr) : Filter(next), reserved_(reserved) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    virtual bool allowed(char c) const;

private:
    char const* reserved_;
};

// "%" and two characters become one byte; everything else passes unchanged.
class HexDecode : public Filter {
public:
    explicit HexDecode(Result* next) : Filter(next) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    int first_ = 0;
    int state_ = 0;
};

// Converts from the source to the target character set (unconvertible characters are
// transliterated, invalid input bytes skipped); throws "Conversion not possible" when
// the conversion is unknown.
class Charset : public Filter {
public:
    Charset(char const* target, char const* source, Result* next);
    ~Charset() override;
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;

private:
    void* conversion_;
    std::string pending_;
};

// Gives every line end one form. Mode 0: bare CR and bare LF become newline, CR LF
// stays. Mode 1: bare CR and CR LF become newline, bare LF stays.
class NewlineConverter : public Filter {
public:
    NewlineConverter(Result* next, char const* newline, std::size_t length, int mode)
        : Filter(next), newline_(newline), length_(length), mode_(mode) {}
    using Filter::process;
    std::size_t process(char const* data, std::size_t size, bool persistent) override;
    std::size_t flush() override;

private:
    char const* newline_;
    std::size_t length_;
    int mode_;
    bool pendingCR_ = false;
};

// Writes its text (borrowed, persistent) after the stream when destroyed.
class Append : public Filter {
public:
    Append(Result* next, char const* text, std::size_t length) : Filter(next), text_(text), length_(length) {}
    ~Append() override;

private:
    char const* text_;
    std::size_t length_;
};

} // namespace Tavolen::Filter
