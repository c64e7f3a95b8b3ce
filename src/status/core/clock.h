#pragma once
// The one clock of the delivery state tree. In the running server it counts on the
// monotonic clock, so that setting the system's clock (an NTP step, an operator) moves
// none of the tree's durations: offline periods, retry waits, spacings, expiries and
// deadlines; its seconds start at the wall-clock time of the process's first reading,
// so they read as dates until the wall clock is set. Dates stay the wall clock's: a
// message's deadline becomes an instant of this clock once, when it is read; results
// are dated `wall()`; `date` turns an instant into a date for people or for storing.
// A test sets it to a value of its own and moves it
// on, then calls the timer and idle handlers itself. Counters, tickers, expiries and
// lifetimes of the tree read it, never the loop.
#include <atomic>
#include <cstdint>
#include "base/event/loop.h"

namespace Status {

class Clock {
public:
    // a clock that follows the monotonic clock; the loop's watchers are also started on it
    explicit Clock(Tavolen::Event::Loop* loop) : loop_(loop) {}
    Clock(Clock const&) = delete;
    Clock& operator=(Clock const&) = delete;
    virtual ~Clock() = default;

    // the loop that the tree's timers run on (null for a clock that is only ever set)
    Tavolen::Event::Loop* loop() const { return loop_; }

    // the tree's time: the set value, else `steady()` as of the loop's current
    // iteration (every reading in one iteration gives the same time), 0 without a loop
    double now() const { return fixed_ ? value_ : loop_ ? iteration() : 0.0; }
    // the current second, truncated toward zero
    int64_t second() const { return static_cast<int64_t>(now()); }
    // the wall clock (seconds since the epoch): the set value, else the loop's time
    double wall() const { return fixed_ ? value_ : loop_ ? loop_->now() : 0.0; }

    // an instant of the tree's time as a date (seconds since the epoch); 0 (none) stays 0
    double date(double instant) const { return instant > 0 ? instant - now() + wall() : instant; }

    // the monotonic clock in seconds from the wall-clock time of the process's first
    // reading: the tree's time in the server, the same on every thread
    static double steady();

    // stops the clock at a time of the caller's choice (tests)
    void set(double time) {
        value_ = time;
        fixed_ = true;
    }
    // moves a set clock on (or back, with a negative step)
    void advance(double seconds) { set(now() + seconds); }
    // back to the running time
    void follow() { fixed_ = false; }

private:
    double iteration() const;

    Tavolen::Event::Loop* loop_;
    // `steady()` read once in the loop iteration whose cached time is `seen_`
    mutable std::atomic<double> seen_{0.0}, cached_{0.0};
    double value_ = 0.0;
    bool fixed_ = false;
};

// Whether a message whose deadline (an instant of the tree's clock, 0: none) is this
// close to when a connection for it would begin gets no new connection: not even a
// greeting comes in time. It takes an open one, or ends at its deadline where it waits.
inline bool endsTooSoonToConnect(double deadline, double begins) { return deadline > 0 && deadline - begins < 1.0; }

} // namespace Status
