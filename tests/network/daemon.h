#pragma once
// A server program started by a test on loopback, with a private configuration in
// a temporary directory; stopped (TERM, then KILL) when the object goes.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "../support/freeport.h"

namespace Daemon {

// a port on 127.0.0.1 that nothing listens on right now (outside the ephemeral range:
// see freeport.h)
inline std::uint16_t freePort() {
    return static_cast<std::uint16_t>(Testing::freePort());
}

// whether 127.0.0.1:port accepts a connection
inline bool accepting(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

class Process {
public:
    explicit Process(std::vector<std::string> args) {
        // everything the child needs is made before the fork: it only execs or exits
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;
    ~Process() { stop(); }

    // waits until the port accepts connections, or the process ends, or time is up
    bool waitPort(std::uint16_t port, double seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (accepting(port)) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (!running()) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace Daemon
