// Termination signals on the main loop and the teardown guard, each in a child process:
// they raise signals, kill and abort.
#include <gtest/gtest.h>
#include <ev.h>
#include <signal.h>
#include <string>
#include "application/server/signalhandler.h"
#include "base/event/loop.h"
#include "child.h"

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
