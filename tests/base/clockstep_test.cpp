// Timers under a wall clock that is set while they run (the process's clock is stepped
// by the test): an expiry is a duration and comes on time, neither early nor an hour late.
#include <gtest/gtest.h>
#include <ctime>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "steppedclock.h"

using namespace Tavolen::Event;

namespace {

struct Expiries : TimerHandler {
    explicit Expiries(Loop* loop) : loop(loop) {}
    void onExpired() override {
        times.push_back(Loop::monotonic());
        loop->stop();
    }
    Loop* loop;
    std::vector<double> times;
};

struct Watchdog : TimerHandler {
    explicit Watchdog(Loop* loop) : loop(loop), watcher(loop, this, 10.0) {}
    void onExpired() override {
        fired = true;
        loop->stop();
    }
    Loop* loop;
    TimerWatcher watcher;
    bool fired = false;
};

} // namespace

TEST(SteppedClock, MovesTheWallClockOnly) {
    double wall = double(std::time(nullptr)), steady = Loop::monotonic();
    Testing::SteppedClock::step(-3600);
    EXPECT_NEAR(double(std::time(nullptr)), wall - 3600, 2);
    EXPECT_NEAR(Loop::monotonic(), steady, 2);
    Testing::SteppedClock::step(3600);
    EXPECT_NEAR(double(std::time(nullptr)), wall, 2);
}

// A timer set for 1 s (or set for 1 s and then moved to 2.5 s, which only stores the
// later expiry) while the clock is set back or forward fires once, at its time (the
// loop's cached time has taken in the step by then: it reads the wall clock again
// after half a second).
TEST(SteppedClock, TimersFireAfterTheirDurationWhateverTheWallClockDoes) {
    struct Case {
        double step;
        double later;  // 0: not moved
    };
    for (Case c : {Case{-3600, 0}, Case{-30, 0}, Case{30, 0}, Case{3600, 0}, Case{-3600, 2.5}, Case{3600, 2.5}}) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " later " << c.later);
        ThreadLoop loop;
        Expiries expiries(&loop);
        Timer timer(&loop, &expiries);
        double start = Loop::monotonic();
        timer.set(1.0);
        if (c.later > 0) timer.set(c.later);
        double due = c.later > 0 ? c.later : 1.0;
        Testing::SteppedClock::step(c.step);
        Watchdog watchdog(&loop);
        loop.run();
        Testing::SteppedClock::step(-c.step);
        EXPECT_FALSE(watchdog.fired) << "the timer did not fire";
        ASSERT_EQ(expiries.times.size(), 1u);
        EXPECT_GE(expiries.times[0] - start, due - 0.01);
    }
}
