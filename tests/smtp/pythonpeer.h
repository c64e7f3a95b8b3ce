/*
 * Forks a child tied to the test by two pipes and runs the Python script in it. The constructor
 * blocks until the script reports or the wait ends, so a test checks ready() before it connects to
 * port(). The destructor ends the child and reaps it.
 */
#pragma once
// tests/support/smtppeer.py (Debian's aiosmtpd) as a child process on a free loopback
// port, with the tlscerts fixture's certificate when TLS is wanted.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "daemon.h"
#include "fixture.h"

namespace {

// tests/support/smtppeer.py as a child process: ready once it printed "ready", stopped
// by closing its standard input
class PythonPeer {
public:
    PythonPeer(std::string const& record, bool tls, bool clearAuth) : port_(Daemon::freePort()) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        std::string dir = Testing::fixtureDir("tlscerts");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // Set after the fork, so the test process keeps its own environment unchanged.
            if (clearAuth) ::setenv("POSTVANE_PEER_CLEAR_AUTH", "1", 1);
            std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/support/smtppeer.py";
            std::string port = std::to_string(port_), cert = dir + "/server.crt", key = dir + "/server.key";
            if (tls) ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), record.c_str(), cert.c_str(), key.c_str(), nullptr);
            else ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), record.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        pollfd p{out[0], POLLIN, 0};
        char buffer[64] = {};
        // Also false when execl fails: the child exits with 127 and read returns 0 at the end of
        // the pipe. The byte left unread keeps the buffer terminated.
        ready_ = ::poll(&p, 1, 30000) == 1 && ::read(out[0], buffer, sizeof buffer - 1) > 0 &&
                 std::string(buffer).rfind("ready", 0) == 0;
        output_ = out[0];
    }
    // The input has to close before waitpid, which would otherwise block on a script still waiting
    // for its end.
    ~PythonPeer() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool ready_ = false;
};

} // namespace
