#pragma once
// Replies of a remote SMTP server: one received line (Answer, parsed in place) and
// the reply being gathered from its lines (Multiline).
#include <cstddef>
#include <cstdint>
#include <string>

namespace Smtp {

// One reply line without its line end. Not copied: valid while the reader's buffer is.
class Answer {
public:
    Answer(char const* line, std::uint64_t size) : line_(line), size_(size), more_(size > 3 && line[3] == '-') {}
    virtual ~Answer() = default;

    char const* line() const { return line_; }
    std::uint64_t size() const { return size_; }
    // a continuation line: the fourth character is '-'
    bool more() const { return more_; }
    // at least three characters, the first three digits
    bool valid() const;
    // the number of the first three characters (call only on a valid line)
    int code() const { return (line_[0] - '0') * 100 + (line_[1] - '0') * 10 + (line_[2] - '0'); }
    // what follows the fourth character (empty for shorter lines)
    char const* text() const { return size_ > 4 ? line_ + 4 : line_ + size_; }
    std::size_t textSize() const { return size_ > 4 ? std::size_t(size_ - 4) : 0; }

private:
    char const* line_;
    std::uint64_t size_;
    bool more_;
};

// The reply being gathered. A one-line reply keeps no text of its own: its text is
// read from the line. The lines of a longer reply are joined with single blanks, an
// enhanced status repeated at the start of a continuation ("d.d.d ") left out.
class Multiline {
public:
    Multiline() = default;
    Multiline(Multiline const&) = delete;
    Multiline& operator=(Multiline const&) = delete;
    virtual ~Multiline() = default;

    // a reply longer than this (text or lines) ends the connection
    static constexpr std::size_t maximumText = 65536;
    static constexpr std::size_t maximumLines = 500;

    // adds a line; false when the line does not belong to the reply (not a valid
    // line, or a continuation with another code) or the reply grew past its bounds
    // (then tooLong()). The line must stay valid while it is the last line.
    bool add(Answer const* line);
    bool tooLong() const { return tooLong_; }
    // after the final line: ready for the next reply
    void clear();

    int code() const { return code_; }
    std::string const& gathered() const { return text_; }
    Answer const* last() const { return last_; }
    // a reply is complete when its last line is final
    bool complete() const { return last_ != nullptr && !last_->more(); }
    // the text reported and matched: the gathered text, else the last line from its
    // fifth character on
    std::string text() const;

private:
    int code_ = 0;
    std::size_t lines_ = 0;
    bool tooLong_ = false;
    std::string text_;
    Answer const* last_ = nullptr;
};

} // namespace Smtp
