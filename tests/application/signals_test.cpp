// Termination signals on the main loop and the teardown guard, each in a child process:
// they raise signals, kill and abort.
#include <gtest/gtest.h>
#include <ev.h>
#include <signal.h>
#include <regex>
#include <string>
#include "application/server/application.h"
#include "application/server/signalhandler.h"
#include "rabbit/clients/publisher.h"
#include "base/event/loop.h"
#include "child.h"
#include "fixture.h"
#include "smtp/server/receiver.h"

namespace {

struct Target : SignalHandler::Target {
    int stops = 0;
    void stop() override { ++stops; }
};

// raises the signal and lets the loop deliver it
void deliver(Tavolen::Event::Loop* loop, int signum) {
    ::raise(signum);
    ev_run(loop->loop(), EVRUN_NOWAIT);
}

} // namespace

TEST(Signals, FirstTerminationStopsOthersAreCountedAndTheFifthKills) {
    auto outcome = StartupTest::inChild([](int fd) {
        auto* loop = Tavolen::Event::MainLoop::instance();
        Target target;
        SignalHandler handler(loop, &target);
        // the watchers alone do not keep the loop running
        ev_run(loop->loop(), 0);
        deliver(loop, SIGHUP);
        deliver(loop, SIGPIPE);
        StartupTest::say(fd, std::to_string(handler.count()) + std::to_string(target.stops) + " ");
        deliver(loop, SIGTERM);
        StartupTest::say(fd, std::to_string(handler.count()) + std::to_string(target.stops) + " ");
        for (int i = 0; i < 3; ++i) deliver(loop, SIGINT);
        StartupTest::say(fd, std::to_string(handler.count()) + std::to_string(target.stops) + " ");
        Global::log.flush();
        deliver(loop, SIGTERM);
        StartupTest::say(fd, "survived");
        return 0;
    });
    EXPECT_EQ(outcome.text, "00 11 41 ");
    EXPECT_EQ(outcome.status, 1000 + SIGKILL);
}

TEST(Signals, HandlerLeavesTheLoopAsItFoundIt) {
    auto outcome = StartupTest::inChild([](int) {
        auto* loop = Tavolen::Event::MainLoop::instance();
        Target target;
        { SignalHandler handler(loop, &target); }
        // the watchers are gone: the default action of SIGTERM applies again
        ::raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(outcome.status, 1000 + SIGTERM);
}

// While the start waits, a termination signal ends the process at once with status 0;
// once the guard has gone, the loop's handler takes the signals again.
TEST(Signals, StartGuardEndsAWaitingStart) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the guard's thread is started in a child forked from a threaded process, which "
                    "ThreadSanitizer does not run (the signal it holds back never reaches that thread)";
#endif
    struct Case {
        int signum;
        bool guarded;
        char const* text;
        int status;
    };
    for (Case const& each : {Case{SIGTERM, true, "", 0}, Case{SIGINT, true, "", 0},
                             Case{SIGTERM, false, "stopped 1", 0}}) {
        auto outcome = StartupTest::inChild([&each](int fd) {
            auto* loop = Tavolen::Event::MainLoop::instance();
            Target target;
            SignalHandler handler(loop, &target);
            {
                StartGuard guard;
                if (each.guarded) {
                    ::raise(each.signum);
                    ::sleep(30);
                    StartupTest::say(fd, "not ended");
                }
            }
            deliver(loop, each.signum);
            StartupTest::say(fd, "stopped " + std::to_string(target.stops));
            return 0;
        });
        EXPECT_EQ(outcome.text, each.text) << each.signum << each.guarded;
        EXPECT_EQ(outcome.status, each.status) << each.signum << each.guarded;
    }
}

TEST(Signals, AborterEndsAHangingTeardown) {
    auto outcome = StartupTest::inChild([](int fd) {
        new Aborter(1);
        ::sleep(30);
        StartupTest::say(fd, "not aborted");
        return 0;
    });
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(outcome.status, 1000 + SIGABRT);
}

// The bounds of a stop fit one inside the other: the sessions are answered before the
// main loop's bound, and the publishers, which wind up after the outgoing connections',
// close before the aborter.
TEST(Signals, TheStopsBoundsNestOneInsideTheOther) {
    EXPECT_LE(Smtp::Receiver::stopTime, Application::loopBound);
    EXPECT_LT(Application::loopBound, Application::drainBound);
    EXPECT_LE(Application::drainBound + Rabbit::Publisher::stopDeadline + Rabbit::Base::closeLimit,
              double(Application::stopBound));
}

// The bounds of a stop as README.md ("Signals") and docs/operations.md ("Stopping") give
// them are the program's own (the README said 60 s and 300 s).
TEST(Signals, TheDocumentedBoundsOfAStopAreTheProgramsOwn) {
    std::string const readme = Testing::readFile(POSTVANE_SOURCE_DIR "/README.md");
    std::string const operations = Testing::readFile(POSTVANE_SOURCE_DIR "/docs/operations.md");
    std::string const unit = Testing::readFile(POSTVANE_SOURCE_DIR "/dist/postvane.service.in");
    auto number = [](std::string const& text, char const* pattern) {
        std::smatch match;
        // the documents wrap their lines anywhere
        std::string flat = std::regex_replace(text, std::regex("[ ]*\n[ ]*"), " ");
        if (!std::regex_search(flat, match, std::regex(pattern))) return -1.0;
        return std::stod(match[1]);
    };
    struct Claim {
        std::string const& text;
        char const* pattern;
        double bound;
    } const claims[] = {
        {readme, R"(middle of a message finish it within (\d+) s)", Application::drainBound},
        {readme, R"(last reply, 421 [^)]*and end within (\d+) s)", Smtp::Receiver::stopTime},
        {readme, R"(a stop that takes over (\d+) s)", double(Application::stopBound)},
        {operations, R"(at (\d+) s, one whose message is not yet written)", Smtp::Receiver::stopTime},
        {operations, R"(By (\d+) s: the consumers)", Application::loopBound},
        {operations, R"(Until (\d+) s: outgoing SMTP connections)", Application::drainBound},
        {operations, R"(At (\d+) s the stop is over)", double(Application::stopBound)},
        {operations, R"(within (\d+) s at most \(see\s+Stopping)", double(Application::stopBound)},
        {operations, R"(TimeoutStopSec=(\d+)s)", number(unit, R"(TimeoutStopSec=(\d+)s)")},
    };
    for (auto const& claim : claims) EXPECT_EQ(number(claim.text, claim.pattern), claim.bound) << claim.pattern;
    // the unit waits longer than a stop may take
    EXPECT_GT(number(unit, R"(TimeoutStopSec=(\d+)s)"), double(Application::stopBound));
}
