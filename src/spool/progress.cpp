/*
 * Keeps a text record of which documents of a pickup file are confirmed, tied to the content by
 * size and digest. read() loads the positions of a matching record and unlinks one that does not
 * match; add() appends only positions not yet in the set both share, and remove() deletes the
 * record. read() has to come before the first add(), which takes a nonempty record to begin with
 * the right header.
 */
#include "spool/progress.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Spool {

namespace {

constexpr char const directory[] = ".postvane-sent";

// The bytes are taken as unsigned, since a negative char would be sign-extended and flip the upper
// bits of the hash. The result is zero-padded to 16 digits; empty content gives cbf29ce484222325.
std::string digest(std::string const& content) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : content) hash = (hash ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

// write() may take only part of the text, so the loop goes on from what is done.
bool writeAll(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += std::size_t(wrote);
    }
    return true;
}

} // namespace

// For example "in/a.eml" gives "in/.postvane-sent/a.eml", and a bare "a.eml" gives
// "./.postvane-sent/a.eml".
std::string Progress::of(std::string const& path) {
    auto slash = path.rfind('/');
    std::string const dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "/" + directory + "/" + name;
}

Progress::Progress(std::string const& path, std::string const& content)
    : path_(of(path)), header_("postvane-sent 1 " + std::to_string(content.size()) + " " + digest(content) + "\n") {}

Progress::~Progress() {
    if (fd_ >= 0) ::close(fd_);
}

std::set<std::size_t> const& Progress::read() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return positions_;
    exists_ = true;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, std::size_t(got));
        // (a record of many millions of positions is none of ours)
        if (text.size() > (std::size_t(64) << 20)) break;
    }
    ::close(fd);
    std::string const& expected = header_;
    // The header includes its newline, so a first line that merely begins with the same characters
    // does not match.
    if (text.compare(0, expected.size(), expected) != 0) {
        // another file's, or torn before its first line: it counts for nothing
        ::unlink(path_.c_str());
        exists_ = false;
        return positions_;
    }
    std::size_t at = expected.size();
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // a torn last line is passed over
        if (end == std::string::npos) break;
        char* stop = nullptr;
        unsigned long long position = std::strtoull(text.c_str() + at, &stop, 10);
        // A line counts only when digits run right up to its newline: "12" is taken, while "12x"
        // and an empty line are skipped.
        if (stop == text.c_str() + end && end > at) positions_.insert(std::size_t(position));
        at = end + 1;
    }
    return positions_;
}

bool Progress::add(std::set<std::size_t> const& positions) {
    if (failed_) return false;
    std::string text;
    // Callers may pass the whole confirmed set each time: with 0 and 2 already held, adding 0, 2
    // and 3 writes just "3". The set is updated before the write, and after a failed write failed_
    // makes each later call return false.
    for (std::size_t position : positions)
        if (positions_.insert(position).second) text += std::to_string(position) + "\n";
    if (text.empty()) return true;
    if (fd_ < 0) {
        std::string const dir = path_.substr(0, path_.rfind('/'));
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            failed_ = true;
        } else {
            // a record of an earlier run that did not match was removed when read: this
            // one starts anew unless one is there (read() found it)
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) {
                failed_ = true;
            } else {
                exists_ = true;
                struct stat info;
                // Size 0 means the record was just created or never got its header; otherwise the
                // new positions go after those read() accepted.
                if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) failed_ = true;
                else if (info.st_size == 0 && !writeAll(fd_, header_)) failed_ = true;
            }
        }
    }
    if (!failed_ && !writeAll(fd_, text)) failed_ = true;
    if (failed_)
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "Could not record the confirmed documents of a pickup file in " << path_ << ": "
            << std::strerror(errno) << " (taken again, they would be published twice)" << std::endl;
    return !failed_;
}

void Progress::remove() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Without a record found or made there is nothing to unlink, so a second call does nothing.
    if (!exists_) return;
    ::unlink(path_.c_str());
    exists_ = false;
    positions_.clear();
}

} // namespace Spool
