#pragma once
// What the web-push tests share: the loopback push service (pushservice.py) as a child
// process, a loop runner with a deadline, a handler that records outcomes, and the
// key pair of the RFC 8291 example.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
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
// certificate is given), stopped with the object.
class Service {
public:
    Service(Testing::TempDir const& dir, std::string const& name, std::string const& cert = std::string(),
            std::string const& key = std::string())
        : records_(dir.file(name + ".records")) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {"/usr/bin/python3", PUSHSERVICE, "--records", records_, "--lifetime", "240"};
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[4096] = {0};
        bool got = std::fgets(line, sizeof line, out) != nullptr;
        std::fclose(out);
        if (!got) throw std::runtime_error("the push service did not start");
        Tavolen::JSON::Value hello = Tavolen::JSON::parse(line, 0);
        port_ = int(hello.get("port").numeric());
        p256dh_ = hello.get("p256dh").str();
        auth_ = hello.get("auth").str();
    }
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;
    ~Service() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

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
    std::string records_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string p256dh_, auth_;
};

} // namespace PushTesting
