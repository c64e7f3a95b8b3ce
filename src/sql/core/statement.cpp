#include "sql/core/statement.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "sql/core/connection.h"

namespace Tavolen::Sql {

namespace {

constexpr char placeholders[] = "!?&#";

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

bool isName(std::string const& text) {
    if (text.empty()) return false;
    bool partStart = true;
    for (char c : text) {
        if (c == '.') {
            if (partStart) return false;
            partStart = true;
        } else if (isNameChar(c)) {
            partStart = false;
        } else {
            return false;
        }
    }
    return !partStart;
}

namespace {

// the whole contents of a regular file; anything else (missing, a directory, a FIFO, a
// device) is empty, so reading never blocks and always ends
std::string regularFile(std::string const& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string contents;
    // the file may have been replaced since the first look
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            contents.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return contents;
}

} // namespace

Statement::Statement(Connection* connection, std::string query) : connection_(connection), query_(std::move(query)), text_(query_) {}

bool Statement::fillnext(std::string const& argument) {
    if (invalid_) return false;
    std::size_t found = text_.find_first_of(placeholders, position_);
    if (found == std::string::npos) {
        invalid_ = true;  // more arguments than placeholders
        return false;
    }
    std::string replacement;
    switch (text_[found]) {
    case '!':
        if (!isName(argument)) {
            invalid_ = true;
            return false;
        }
        replacement = argument;
        break;
    case '?': replacement = connection_->quote(argument); break;
    case '#': replacement = connection_->quoteBinary(argument); break;
    default: replacement = connection_->quote(regularFile(argument)); break;
    }
    text_.replace(found, 1, replacement);
    // what was inserted is never searched for placeholders
    position_ = found + replacement.size();
    return true;
}

bool Statement::complete() const { return !invalid_ && text_.find_first_of(placeholders, position_) == std::string::npos; }

bool Statement::execute() {
    if (!complete()) return false;
    try {
        connection_->impl().query(text_.data(), text_.size());
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Tavolen::Sql
