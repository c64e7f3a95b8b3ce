#include "http/client/header.h"
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>

namespace Tavolen::Browse {

namespace {

using std::runtime_error;

// reads a decimal number at the position; "number missing" without a digit
unsigned number(char const* text, size_t length, size_t& position) {
    if (position >= length || text[position] < '0' || text[position] > '9') throw runtime_error("number missing");
    unsigned long value = 0;
    while (position < length && text[position] >= '0' && text[position] <= '9') {
        // bounded: more digits than any status or version has keep the largest value
        if (value < 100000000) value = value * 10 + unsigned(text[position] - '0');
        ++position;
    }
    return unsigned(value);
}

void whitespace(char const* text, size_t length, size_t& position) {
    if (position >= length || (text[position] != ' ' && text[position] != '\t'))
        throw runtime_error("whitespace missing");
    while (position < length && (text[position] == ' ' || text[position] == '\t')) ++position;
}

// the end of the first CR LF CR LF, or the whole length
size_t headerEnd(char const* text, size_t length) {
    for (size_t i = 0; i + 3 < length; ++i) {
        if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) return i + 4;
    }
    return length;
}

} // namespace

Header::Line::Line(char* text, size_t available) {
    auto* colon = static_cast<char*>(std::memchr(text, ':', available));
    if (!colon) throw runtime_error("colon is missing");
    name = text;
    nameLength = size_t(colon - text);
    size_t position = nameLength + 1;
    while (position < available && (text[position] == ' ' || text[position] == '\t')) ++position;
    size_t valueStart = position;
    size_t end = std::string::npos;
    for (size_t i = valueStart; i + 1 < available; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            end = i;
            break;
        }
    }
    if (end == std::string::npos) throw runtime_error("end-of-line at http header missing");
    *colon = '\0';
    text[end] = '\0';
    value = text + valueStart;
    valueLength = end - valueStart;
    length = end + 2;
}

bool Header::Line::equals(char const* other) const {
    return std::strlen(other) == nameLength && strncasecmp(name, other, nameLength) == 0;
}

Header::Header(char* text, size_t length, bool secure, bool copy) : text_(text), secure_(secure) {
    if (copy) {
        size_t bytes = headerEnd(text, length);
        copy_ = std::make_unique<char[]>(bytes + 1);
        std::memcpy(copy_.get(), text, bytes);
        copy_[bytes] = '\0';
        text_ = copy_.get();
        length = bytes;
    }
    char* t = text_;
    if (length < 5 || std::memcmp(t, "HTTP/", 5) != 0) throw runtime_error("Unrecognized HTTP header");
    size_t position = 5;
    major_ = number(t, length, position);
    if (position >= length || t[position] != '.') throw runtime_error("Unrecognized HTTP header");
    ++position;
    minor_ = number(t, length, position);
    whitespace(t, length, position);
    status_ = number(t, length, position);
    whitespace(t, length, position);
    auto* newline = static_cast<char*>(std::memchr(t + position, '\n', length - position));
    if (!newline) throw runtime_error("newline missing");
    position = size_t(newline - t) + 1;

    while (true) {
        if (position + 1 < length && t[position] == '\r' && t[position + 1] == '\n') {
            size_ = position + 2;
            return;
        }
        if (position >= length || t[position] == '\r' || t[position] == '\n')
            throw runtime_error("empty line after header is missing");
        lines_.emplace_back(t + position, length - position);
        position += lines_.back().length;
    }
}

char const* Header::get(char const* name) const {
    for (auto const& line : lines_) {
        if (line.equals(name)) return line.value;
    }
    return nullptr;
}

char const* Header::next(char const* value) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].value != value) continue;
        for (size_t j = i + 1; j < lines_.size(); ++j) {
            if (lines_[j].nameLength == lines_[i].nameLength &&
                strncasecmp(lines_[j].name, lines_[i].name, lines_[i].nameLength) == 0)
                return lines_[j].value;
        }
        return nullptr;
    }
    return nullptr;
}

size_t Header::contentLength() const {
    char const* value = get("content-length");
    return value ? size_t(std::strtoull(value, nullptr, 10)) : 0;
}

bool Header::keepAlive() const {
    bool keep = false;
    for (char const* value = get("connection"); value; value = next(value)) {
        char const* p = value;
        while (*p) {
            while (*p == ' ' || *p == '\t') ++p;
            char const* end = std::strchr(p, ',');
            size_t size = end ? size_t(end - p) : std::strlen(p);
            size_t trimmed = size;
            while (trimmed > 0 && (p[trimmed - 1] == ' ' || p[trimmed - 1] == '\t')) --trimmed;
            if (trimmed == 5 && strncasecmp(p, "close", 5) == 0) return false;
            if (trimmed == 10 && strncasecmp(p, "keep-alive", 10) == 0) keep = true;
            if (!end) break;
            p = end + 1;
        }
    }
    if (keep) return true;
    return major_ > 1 || (major_ == 1 && minor_ >= 1);
}

bool Header::chunked() const {
    char const* value = get("transfer-encoding");
    return value && strcasecmp(value, "chunked") == 0;
}

} // namespace Tavolen::Browse
