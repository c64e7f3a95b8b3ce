#include "application/process/daemon.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include "base/logging/global.h"

namespace Daemon {

namespace {

[[noreturn]] void fail() { throw std::runtime_error(std::strerror(errno)); }

void shut(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
}

// reads exactly one status; false when the pipe ends before
bool status(int fd, int& value) {
    char bytes[sizeof value];
    std::size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t got = ::read(fd, bytes + have, sizeof bytes - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    std::memcpy(&value, bytes, sizeof value);
    return true;
}

void print(std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

} // namespace

Pipe::Pipe() {
    // not inherited by programs the server starts later
    if (::pipe2(fds_, O_CLOEXEC) != 0) fail();
}

void Pipe::close() {
    closeRead();
    closeWrite();
}

void Pipe::closeRead() { shut(fds_[0]); }

void Pipe::closeWrite() { shut(fds_[1]); }

void Parent::exit(int status) {
    if (pipe_.write() >= 0) {
        ssize_t ignored = ::write(pipe_.write(), &status, sizeof status);
        (void)ignored;
    }
    pipe_.close();
}

Fork::Fork() {
    // the process log's thread is parked across the fork and the child gets one of
    // its own, with every writer kept
    Global::log.prepareFork();
    pid_t child = ::fork();
    int error = errno;
    if (child == 0) Global::log.childAfterFork();
    else Global::log.parentAfterFork();
    if (child < 0) {
        pipe_.close();
        errno = error;
        fail();
    }
    if (child == 0) return;

    // only the child may still write
    pipe_.closeWrite();
    int value = 0;
    int code = 255;
    if (status(pipe_.read(), value)) {
        if (value == 0) print("\nRunning in the background with pid " + std::to_string(child) + "\n\n");
        code = value;
    }
    ::_exit(code);
}

} // namespace Daemon
