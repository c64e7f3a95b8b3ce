#include "application/process/lock.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include "application/process/user.h"

namespace {

// the decimal number the file starts with; 0 for none
long readPid(int fd) {
    char text[32] = {};
    ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    text[got] = '\0';
    long value = std::strtol(text, nullptr, 10);
    return value;
}

// whether the number names a live process; a number that is no process id (0, a
// negative number, which kill would take as a process group, or one beyond the range
// of ids) never does, and neither does one we may not signal
bool alive(long pid) { return pid > 0 && pid <= INT_MAX && kill(static_cast<pid_t>(pid), 0) == 0; }

constexpr int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

} // namespace

Lock::Lock(char const* path, char const* user) {
    if (!path || !*path) return;
    std::string const file = path;
    std::string const unwritable = "Failed to open " + file + " for writing";

    bool created = false;
    int fd = open(file.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
        created = fd >= 0;
        // made by someone else meanwhile: take it as it is
        if (fd < 0 && errno == EEXIST) fd = open(file.c_str(), O_RDWR | flags);
    }
    if (fd < 0) {
        // a file we may read but not write still says whether its process runs
        int reader = open(file.c_str(), O_RDONLY | flags);
        if (reader >= 0) {
            struct stat info {};
            long pid = fstat(reader, &info) == 0 && S_ISREG(info.st_mode) ? readPid(reader) : 0;
            close(reader);
            if (alive(pid)) throw std::runtime_error("Already running with pid " + std::to_string(pid));
        }
        throw std::runtime_error(unwritable);
    }
    auto failure = [&](std::string const& message, bool remove) -> std::runtime_error {
        if (remove) unlink(file.c_str());
        close(fd);
        return std::runtime_error(message);
    };

    // a symbolic link was refused by the open; a hard link to another file or anything
    // but a plain file is refused here
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) throw failure(unwritable, false);

    // held for the life of the lock: an instance that holds it runs
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        long pid = readPid(fd);
        throw failure("Already running with pid " + std::to_string(pid), false);
    }
    long pid = readPid(fd);
    if (alive(pid)) throw failure("Already running with pid " + std::to_string(pid), false);

    std::optional<User> owner;
    if (user) {
        try {
            owner.emplace(user);
        } catch (std::runtime_error const&) {
            throw failure("Failed to create lock file for " + std::string(user) + ": user does not exist", created);
        }
    }

    std::string const text = std::to_string(getpid()) + "\n";
    bool written = ftruncate(fd, 0) == 0;
    for (std::size_t done = 0; written && done < text.size();) {
        ssize_t put = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put == 0) errno = ENOSPC;
        if (put <= 0) written = false;
        else done += static_cast<std::size_t>(put);
    }
    if (!written) {
        // the system's text, before anything else touches errno
        throw failure(std::strerror(errno), true);
    }

    if (owner && fchown(fd, owner->uid(), owner->gid()) != 0)
        throw failure("Failed to change ownership of " + file + " to user " + user, true);

    path_ = file;
    fd_ = fd;
}

Lock::~Lock() {
    if (path_.empty()) return;
    unlink(path_.c_str());
    close(fd_);
}
