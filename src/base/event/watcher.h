#pragma once
#include <ev.h>
#include "base/event/handler.h"
#include "base/event/loop.h"

namespace Tavolen::Event {

namespace Detail {
inline void evStart(ev_loop* l, ev_timer* w) { ev_timer_start(l, w); }
inline void evStop(ev_loop* l, ev_timer* w) { ev_timer_stop(l, w); }
inline void evStart(ev_loop* l, ev_io* w) { ev_io_start(l, w); }
inline void evStop(ev_loop* l, ev_io* w) { ev_io_stop(l, w); }
inline void evStart(ev_loop* l, ev_async* w) { ev_async_start(l, w); }
inline void evStop(ev_loop* l, ev_async* w) { ev_async_stop(l, w); }
inline void evStart(ev_loop* l, ev_idle* w) { ev_idle_start(l, w); }
inline void evStop(ev_loop* l, ev_idle* w) { ev_idle_stop(l, w); }
inline void evStart(ev_loop* l, ev_signal* w) { ev_signal_start(l, w); }
inline void evStop(ev_loop* l, ev_signal* w) { ev_signal_stop(l, w); }
inline void evStart(ev_loop* l, ev_child* w) { ev_child_start(l, w); }
inline void evStop(ev_loop* l, ev_child* w) { ev_child_stop(l, w); }
inline void evStart(ev_loop* l, ev_stat* w) { ev_stat_start(l, w); }
inline void evStop(ev_loop* l, ev_stat* w) { ev_stat_stop(l, w); }

// Writes the exception being handled to the process log. Every libev callback
// catches what its handler throws and hands it here: nothing unwinds through libev.
void reportException(char const* where) noexcept;
} // namespace Detail

// The base of every watcher: the libev watcher by value and the loop it runs on.
template <typename T>
class Watcher {
public:
    Watcher() = default;
    Watcher(Watcher const&) = delete;
    Watcher& operator=(Watcher const&) = delete;

    virtual void start(ev_loop* loop) {
        if (started_) return;
        started_ = loop;
        Detail::evStart(loop, &watcher_);
    }
    void start(Loop* loop) { start(loop->loop()); }

    virtual ~Watcher() {
        if (started_) Detail::evStop(started_, &watcher_);
    }

    virtual void stop() {
        if (!started_) return;
        Detail::evStop(started_, &watcher_);
        started_ = nullptr;
    }

    // whether the watcher is started (a one-shot timer stops when it fires)
    bool active() const { return started_ != nullptr; }
    // the libev loop on which the watcher runs, null while stopped
    ev_loop* loop() const { return started_; }

    // libev priority (EV_MINPRI..EV_MAXPRI); a running watcher is restarted for it
    void priority(int value) {
        ev_loop* loop = started_;
        if (loop) stop();
        ev_set_priority(&watcher_, value);
        if (loop) start(loop);
    }
    int priority() const { return ev_priority(&watcher_); }

protected:
    T watcher_;
    ev_loop* started_ = nullptr;
};

} // namespace Tavolen::Event
