#pragma once
#include <atomic>
#include <memory>

struct ev_loop;

namespace Tavolen::Event {

class INotify;

// The owner of one libev loop. Every thread that does I/O runs exactly one.
class Loop {
public:
    Loop(Loop const&) = delete;
    Loop& operator=(Loop const&) = delete;
    virtual ~Loop();

    // the libev loop, for starting watchers and calling libev directly
    ev_loop* loop() const { return loop_; }
    operator ev_loop*() const { return loop_; }

    // runs until no referenced active watcher is left or break is called; run inside a
    // scope of gathered wake-ups, it sends what was gathered first and gathers nothing
    // while it runs
    void run();
    // ends one level of run(); only on the loop's own thread
    void stop();
    // the cached time of the loop (seconds since the epoch): the wall clock, for time
    // stamps that people read; it jumps when the system's clock is set
    double now() const;
    // seconds on a clock that is never set (it counts from an arbitrary start and only
    // goes forward): for time-outs, heartbeats, schedules and every other duration
    static double monotonic();
    // one loop reference less (a watcher that must not keep the loop running) or more
    void unref();
    void ref();

    // the loop's shared inotify instance, created on first use
    std::shared_ptr<INotify> inotify();

protected:
    explicit Loop(ev_loop* loop) : loop_(loop) {}

    ev_loop* loop_;
    std::weak_ptr<INotify> inotify_;
};

// The loop of the main thread, over libev's default loop.
class MainLoop : public Loop {
public:
    static MainLoop* instance();

    // the main loop's time as of its latest iteration; safe to read from any thread
    static double time();

private:
    MainLoop();
    ~MainLoop() override;
    struct Clock;
    std::unique_ptr<Clock> clock_;
};

// A loop of its own, run by the thread of its owner or to completion on the
// calling thread for a blocking operation. It owns no thread.
class ThreadLoop : public Loop {
public:
    explicit ThreadLoop(unsigned int flags = 0);

    // every round of the loop's callbacks runs inside a GatheredWakeups scope: the
    // later wake-ups its callbacks ask for go out once each, after the round
    void gatherWakeups();
};

} // namespace Tavolen::Event
