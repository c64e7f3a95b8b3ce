#pragma once
// What the login back-end tests share: running the main loop until a verdict, the
// verdicts a check gave, tables of checks, and the lines of the process log.
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "fixture.h"
#include "web/auth/context.h"

namespace AuthTest {

namespace Auth = Tavolen::Auth;
namespace Event = Tavolen::Event;

inline Event::MainLoop* mainLoop() { return Event::MainLoop::instance(); }

// Runs the main loop until the predicate holds or the seconds pass.
inline bool runUntil(std::function<bool()> const& predicate, double seconds = 10.0) {
    struct Poll : Event::TimerHandler {
        Poll(std::function<bool()> const& predicate, double seconds)
            : predicate(predicate),
              deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000))),
              watcher(mainLoop(), this, 0.0, 0.005) {}
        void onExpired() override {
            if (predicate() || std::chrono::steady_clock::now() > deadline) mainLoop()->stop();
        }
        std::function<bool()> const& predicate;
        std::chrono::steady_clock::time_point deadline;
        Event::TimerWatcher watcher;
    };
    if (predicate()) return true;
    Poll poll(predicate, seconds);
    mainLoop()->run();
    return predicate();
}

// Records verdicts; none may arrive inside authenticate.
struct Verdicts : Auth::Handler {
    void onSuccess(Auth::Operation const* operation) override { add("accept", operation); }
    void onFailed(Auth::Operation const* operation) override { add("refuse", operation); }
    void add(char const* what, Auth::Operation const* operation) {
        EXPECT_FALSE(inside) << "a verdict inside authenticate";
        events.push_back(std::string(what) + " " + operation->user());
    }
    bool inside = false;
    std::vector<std::string> events;
};

// One check to its verdict: "accept", "refuse", or "none" when nothing came in time.
inline std::string check(Auth::Context& context, std::string const& user, std::string const& password,
                  double seconds = 15.0) {
    Verdicts verdicts;
    verdicts.inside = true;
    context.authenticate(user.c_str(), password.c_str(), &verdicts);
    verdicts.inside = false;
    runUntil([&] { return !verdicts.events.empty(); }, seconds);
    // nothing more follows
    runUntil([] { return false; }, 0.05);
    if (verdicts.events.empty()) return "none";
    EXPECT_EQ(verdicts.events.size(), 1u);
    EXPECT_EQ(verdicts.events[0].substr(verdicts.events[0].find(' ') + 1), user);
    return verdicts.events[0].substr(0, verdicts.events[0].find(' '));
}

// A cancelled check reports nothing.
inline void expectSilentCancel(Auth::Context& context, std::string const& user, std::string const& password,
                        double wait = 0.3) {
    Verdicts verdicts;
    Auth::Operation* operation = context.authenticate(user.c_str(), password.c_str(), &verdicts);
    operation->cancel();
    runUntil([] { return false; }, wait);
    EXPECT_TRUE(verdicts.events.empty()) << user;
}

struct Case {
    std::string user;
    std::string password;
    char const* verdict;
};

inline void expectTable(Auth::Context& context, std::vector<Case> const& cases) {
    for (auto const& c : cases) EXPECT_EQ(check(context, c.user, c.password), c.verdict) << c.user << " / " << c.password;
}

inline std::string tool(std::string const& command) {
    int status = 0;
    std::string output = Testing::capture(command, &status);
    EXPECT_EQ(status, 0) << command;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// Keeps the process log's lines while it lives.
class LogKeeper : public Tavolen::Logging::Listener {
public:
    LogKeeper() : Listener(Global::log) { add(); }
    ~LogKeeper() override { remove(); }
    std::vector<std::string> lines() {
        Global::log.flush();
        return lines_;
    }

protected:
    void write(Tavolen::Logging::priority const& priority, std::string const& text) override {
        lines_.push_back((priority == Tavolen::Logging::warning ? "warning: " : "") + text);
    }

private:
    std::vector<std::string> lines_;
};

} // namespace AuthTest
