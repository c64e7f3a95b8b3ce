#pragma once
// A parsed HTTP response header: the status line and the header lines.
#include <cstddef>
#include <memory>
#include <vector>

namespace Tavolen::Browse {

class Header {
public:
    // One header line; name and value point into the header's text, each ended by a
    // NUL that parsing wrote over the ":" and the CR.
    class Line {
    public:
        // parses the line at the start of the rest of the header; throws
        // std::runtime_error "colon is missing" or "end-of-line at http header missing"
        Line(char* text, size_t available);
        bool equals(char const* name) const;

        char const* name = nullptr;
        size_t nameLength = 0;
        char const* value = nullptr;
        size_t valueLength = 0;
        // from the name to the end of the value, plus the CR LF
        size_t length = 0;
    };

    // Parses the bytes at text (at least the whole header). With copy the bytes up to
    // the empty line are copied first; otherwise the NULs are written into text.
    // Throws std::runtime_error for a malformed header.
    Header(char* text, size_t length, bool secure, bool copy);
    Header(Header const&) = delete;
    Header& operator=(Header const&) = delete;
    virtual ~Header() = default;

    // the value of the first line of that name (any case), null when there is none
    char const* get(char const* name) const;
    // the value of the next line with the same name as the line of that value
    char const* next(char const* value) const;

    size_t contentLength() const;
    bool keepAlive() const;
    bool chunked() const;

    size_t size() const { return size_; }
    // the parsed bytes: the status line is intact, header lines hold NULs
    char const* text() const { return text_; }
    bool secure() const { return secure_; }
    unsigned major() const { return major_; }
    unsigned minor() const { return minor_; }
    unsigned status() const { return status_; }
    std::vector<Line> const& lines() const { return lines_; }

private:
    std::unique_ptr<char[]> copy_;
    char* text_;
    size_t size_ = 0;
    bool secure_;
    unsigned major_ = 0, minor_ = 0, status_ = 0;
    std::vector<Line> lines_;
};

} // namespace Tavolen::Browse
