#pragma once
#include "base/event/watchable.h"

struct ev_loop;
struct ev_io;
struct ev_timer;

namespace DNS {

// Told by the loop that a watched descriptor is ready.
class Monitor {
public:
    virtual ~Monitor() = default;
    virtual void notify() = 0;
};

// Told by the loop that a one-shot timer has fired.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void expire() = 0;
};

// What the library needs of an event loop: descriptor watches and one-shot
// timers. The library owns no loop; its user supplies one.
class Loop {
public:
    virtual ~Loop() = default;
    // watch the descriptor for the events (1 readable, 2 writable); gives an identifier
    virtual void* add(int fd, int events, Monitor* monitor) = 0;
    // change an existing watch; gives the (possibly new) identifier
    virtual void* update(void* id, int fd, int events, Monitor* monitor) = 0;
    // stop a watch and release it
    virtual void remove(void* id, int fd, Monitor* monitor) = 0;
    // call timer->expire() once after the delay (0 allowed); gives an identifier
    virtual void* timer(double seconds, Timer* timer) = 0;
    // stop a timer that has not fired, or release one that has
    virtual void cancel(void* id, Timer* timer) = 0;
};

// An object whose methods make callbacks that may destroy it: a Watcher made on it
// tells afterwards whether it still exists (the event library's guard).
using Watchable = Tavolen::Event::Watchable;
using Watcher = Tavolen::Event::Monitor;

// The loop interface on a libev loop.
class LibEv : public Loop {
public:
    // With reference false, the library's watchers do not keep the loop running.
    explicit LibEv(struct ev_loop* loop, bool reference = true) : loop_(loop), reference_(reference) {}

    void* add(int fd, int events, Monitor* monitor) override;
    void* update(void* id, int fd, int events, Monitor* monitor) override;
    void remove(void* id, int fd, Monitor* monitor) override;
    void* timer(double seconds, Timer* timer) override;
    void cancel(void* id, Timer* timer) override;

    static void active(struct ev_loop* loop, ev_io* watcher, int events);
    static void expire(struct ev_loop* loop, ev_timer* watcher, int events);

private:
    struct ev_loop* loop_;
    bool reference_;
};

} // namespace DNS
