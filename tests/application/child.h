#pragma once
// Runs a piece of a test in a child process: start-up code that forks, switches users
// or changes resource limits must not touch the test process itself. The child gets a
// pipe for what it wants to tell and ends with _exit; the parent waits a bounded time.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include "base/logging/global.h"

namespace StartupTest {

struct Outcome {
    // the exit status, or 1000 + the signal that ended the child, or -1 when it did not end in time
    int status = -1;
    // what the child wrote to its pipe
    std::string text;
};

// writes the whole text to the descriptor
inline void say(int fd, std::string const& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) return;
        done += static_cast<std::size_t>(put);
    }
}

// reads until every writer has closed the pipe
inline std::string drain(int fd) {
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// waits for the process, killing it after the seconds
inline int reap(pid_t pid, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return -1;
}

// Runs the body in a child (forked through the process log, so that the child logs
// too). The body's return value is the exit status; an exception's text goes to the
// pipe and the status is 99.
inline Outcome inChild(std::function<int(int fd)> const& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = Global::log.fork();
    if (pid == 0) {
        ::close(fds[0]);
        int status = 99;
        try {
            status = body(fds[1]);
        } catch (std::exception const& error) {
            say(fds[1], error.what());
        } catch (...) {
            say(fds[1], "unknown exception");
        }
        ::close(fds[1]);
        ::_exit(status);
    }
    ::close(fds[1]);
    Outcome outcome;
    outcome.text = drain(fds[0]);
    ::close(fds[0]);
    outcome.status = reap(pid);
    return outcome;
}

// switches the calling (child) process to nobody for good
inline void becomeNobody() {
    gid_t group = 65534;
    if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        throw std::runtime_error("cannot become nobody");
}

} // namespace StartupTest
