#include <gtest/gtest.h>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"

using namespace Tavolen::Event;

namespace {

// Records the loop time of each expiry of a Timer, relative to the start.
struct Expiries : TimerHandler {
    explicit Expiries(Loop* loop) : loop(loop), start(loop->now()) {}
    void onExpired() override { times.push_back(loop->now() - start); }
    Loop* loop;
    double start;
    std::vector<double> times;
};

// Counts the firings of the Timer's own watcher through its scheduled time.
struct Stopper : TimerHandler {
    Stopper(Loop* loop, double seconds) : loop(loop), watcher(loop, this, seconds) {}
    void onExpired() override { loop->stop(); }
    Loop* loop;
    TimerWatcher watcher;
};

} // namespace

TEST(Timer, MovingEarlierFiresOnceAtTheEarlierTime) {
    ThreadLoop loop;
    Expiries expiries(&loop);
    Timer timer(&loop, &expiries);
    timer.set(1.2);
    timer.set(0.03);
    Stopper stopper(&loop, 0.4);
    loop.run();
    // once, not before the earlier time, and well before the later one (a loaded machine
    // may run it late, so there is no upper bound closer than that)
    ASSERT_EQ(expiries.times.size(), 1u);
    EXPECT_GE(expiries.times[0], 0.025);
    EXPECT_LT(expiries.times[0], 1.2);
}

TEST(Timer, MovingLaterRearmsWithoutCallingEarly) {
    ThreadLoop loop;
    Expiries expiries(&loop);
    Timer timer(&loop, &expiries);
    timer.set(0.03);
    double scheduled = timer.scheduled();
    timer.set(0.12);
    // moving later costs a store: the watcher stays armed for the earlier time
    EXPECT_EQ(timer.scheduled(), scheduled);
    Stopper stopper(&loop, 0.4);
    loop.run();
    ASSERT_EQ(expiries.times.size(), 1u);
    EXPECT_GE(expiries.times[0], 0.115);
}

TEST(Timer, CancelLeavesAFiringThatCallsNothing) {
    ThreadLoop loop;
    Expiries expiries(&loop);
    Timer timer(&loop, &expiries);
    timer.set(0.03);
    timer.cancel();
    EXPECT_EQ(timer.expiry(), 0.0);
    Stopper stopper(&loop, 0.1);
    loop.run();
    EXPECT_TRUE(expiries.times.empty());
}

TEST(Timer, HandlerMaySetAgainAndMayDestroyTheTimer) {
    ThreadLoop loop;
    struct Again : TimerHandler {
        std::unique_ptr<Timer> timer;
        int calls = 0;
        void onExpired() override {
            if (++calls == 1) {
                timer->set(0.01);
            } else {
                timer.reset();
            }
        }
    } again;
    again.timer = std::make_unique<Timer>(&loop, &again);
    again.timer->set(0.01);
    Stopper stopper(&loop, 0.3);
    loop.run();
    EXPECT_EQ(again.calls, 2);
    EXPECT_EQ(again.timer, nullptr);
}

TEST(Timer, WithoutLoopOnlyRecordsTheExpiry) {
    Expiries* none = nullptr;
    Timer timer(nullptr, none);
    EXPECT_EQ(timer.scheduled(), 0.0);
    timer.set(5.0);
    EXPECT_GT(timer.expiry(), Loop::monotonic());
    EXPECT_EQ(timer.scheduled(), 0.0);
}

TEST(Timer, NewTimerIsArmedSixtySecondsAhead) {
    ThreadLoop loop;
    Expiries expiries(&loop);
    Timer timer(&loop, &expiries);
    EXPECT_NEAR(timer.scheduled(), Loop::monotonic() + 60.0, 0.5);
    EXPECT_EQ(timer.expiry(), 0.0);
}
