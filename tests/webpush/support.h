#pragma once
// What the web-push tests share: the loopback push service (pushservice.py) as a child
// process, a loop runner with a deadline, a handler that records outcomes, and the
// key pair of the RFC 8291 example.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "fixture.h"
#include "webpush/webpush.h"

namespace PushTesting {

// the application server's key pair of the example in RFC 8291, appendix A
inline constexpr char const* examplePublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
inline constexpr char const* examplePrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";

// whether the push service can run (python3 with the cryptography package)
inline bool serviceAvailable() {
    return Testing::capture("/usr/bin/python3 -c 'import cryptography; print(1)' 2>/dev/null") == "1\n";
}

// Runs the loop until the condition holds (checked every 20 ms) or the seconds pass;
// false on the deadline.
inline bool runUntil(Tavolen::Event::Loop& loop, std::function<bool()> const& done, double seconds) {
    struct Check : Tavolen::Event::TimerHandler {
        std::function<void()> function;
        void onExpired() override { function(); }
    } check, guard;
    bool expired = false;
    check.function = [&] {
        if (done()) loop.stop();
    };
    guard.function = [&] {
        expired = true;
        loop.stop();
    };
    if (done()) return true;
    Tavolen::Event::TimerWatcher ticker(&loop, &check, 0.02, 0.02);
    Tavolen::Event::TimerWatcher limit(&loop, &guard, seconds);
    loop.run();
    return !expired && done();
}

// Every outcome reported to it, "ok" for a success.
class Outcomes : public Tavolen::WebPush::Handler {
public:
    void onSuccess() override { list.push_back("ok"); }
    void onFailure(char const* message) override { list.push_back(message); }
    std::vector<std::string> list;
};

// The push service of pushservice.py on a free loopback port (HTTPS when a
// certificate is given), stopped with the object. Every wait on it is bounded: its first
// line (port and keys) within `startSeconds`, its end after SIGTERM within
// `stopSeconds` (then SIGKILL); it dies with the thread that started it, and ends by
// itself after its lifetime.
class Service {
public:
    static constexpr int startSeconds = 60;
    static constexpr int stopSeconds = 10;

    Service(Testing::TempDir const& dir, std::string const& name, std::string const& cert = std::string(),
            std::string const& key = std::string())
        : records_(dir.file(name + ".records")) {
        int fds[2];
        // close-on-exec: no other child of this process holds the write end open
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {"/usr/bin/python3", PUSHSERVICE, "--records", records_, "--lifetime", "240"};
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
        // made before the fork: the child of a threaded process only makes system calls
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(fds[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("fork");
        }
        std::string line, problem = firstLine(fds[0], line);
        ::close(fds[0]);
        if (!problem.empty()) {
            stop();
            throw std::runtime_error("the push service did not start: " + problem);
        }
        Tavolen::JSON::Value hello = Tavolen::JSON::parse(line.data(), line.size());
        port_ = int(hello.get("port").numeric());
        p256dh_ = hello.get("p256dh").str();
        auth_ = hello.get("auth").str();
    }
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;
    ~Service() { stop(); }

    int port() const { return port_; }
    // the subscription JSON for the path on this service
    std::string subscription(std::string const& path, bool secure = true) const {
        return "{\"endpoint\":\"" + std::string(secure ? "https" : "http") + "://localhost:" + std::to_string(port_) +
               path + "\",\"keys\":{\"p256dh\":\"" + p256dh_ + "\",\"auth\":\"" + auth_ + "\"}}";
    }
    // one parsed record per request received
    std::vector<Tavolen::JSON::Value> records() const {
        std::vector<Tavolen::JSON::Value> out;
        std::istringstream lines(Testing::readFile(records_));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) out.push_back(Tavolen::JSON::parse(line.data(), line.size()));
        return out;
    }

private:
    // reads up to the first newline within startSeconds; empty, or what went wrong
    static std::string firstLine(int fd, std::string& line) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(startSeconds);
        while (line.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "no line with its port within " + std::to_string(startSeconds) + " s (read so far: \"" + line +
                       "\")";
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::string("poll: ") + std::strerror(errno);
            if (ready == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "it closed its output before a line with its port (read: \"" + line + "\")";
            line.append(buffer, std::size_t(n));
            if (line.size() > 65536) return "its first line is longer than 64 KiB";
        }
        line.resize(line.find('\n'));
        return std::string();
    }
    // SIGTERM, and SIGKILL when it has not ended within stopSeconds; reaped either way
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(stopSeconds);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                std::fprintf(stderr, "the push service (pid %d) did not end within %d s of SIGTERM: killed\n", int(pid_),
                             stopSeconds);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            ::usleep(20000);
        }
        pid_ = -1;
    }

    std::string records_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string p256dh_, auth_;
};

} // namespace PushTesting
