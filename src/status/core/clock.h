#pragma once
// The one clock of the delivery state tree. In the running server it reads the main
// loop's cached time (the time of the current loop iteration); a test sets it to a
// value of its own and moves it on, then calls the timer and idle handlers itself.
// Counters, tickers, expiries and lifetimes of the tree read it, never the loop.
#include <cstdint>
#include "base/event/loop.h"

namespace Status {

class Clock {
public:
    // a clock that follows the loop; the loop's watchers are also started on it
    explicit Clock(Tavolen::Event::Loop* loop) : loop_(loop) {}
    Clock(Clock const&) = delete;
    Clock& operator=(Clock const&) = delete;
    virtual ~Clock() = default;

    // the loop that the tree's timers run on (null for a clock that is only ever set)
    Tavolen::Event::Loop* loop() const { return loop_; }

    // seconds since the epoch: the set value, else the loop's cached time
    double now() const { return fixed_ ? value_ : loop_ ? loop_->now() : 0.0; }
    // the current second, truncated toward zero
    int64_t second() const { return static_cast<int64_t>(now()); }

    // stops the clock at a time of the caller's choice (tests)
    void set(double time) {
        value_ = time;
        fixed_ = true;
    }
    // moves a set clock on (or back, with a negative step)
    void advance(double seconds) { set(now() + seconds); }
    // back to the loop's time
    void follow() { fixed_ = false; }

private:
    Tavolen::Event::Loop* loop_;
    double value_ = 0.0;
    bool fixed_ = false;
};

} // namespace Status
