/*
 * Adapts the Loop interface to libev: a heap-allocated libev watcher backs each watch or timer,
 * its address is the identifier handed out, and its data field holds the object to call. The
 * static callbacks forward to that object and catch what it throws, since exceptions must not
 * unwind through libev's C frames.
 */
#include "dns/core/loop.h"
#include <ev.h>
#include "base/event/watcher.h"

namespace DNS {

void* LibEv::add(int fd, int events, Monitor* monitor) {
    auto* watcher = new ev_io;
    ev_io_init(watcher, &LibEv::active, fd, events);
    watcher->data = monitor;
    ev_io_start(loop_, watcher);
    if (!reference_) ev_unref(loop_);
    return watcher;
}

// The stop comes first because libev forbids ev_io_set on an active watcher; stop and start
// balance, so the loop's reference count needs no correction.
void* LibEv::update(void* id, int fd, int events, Monitor* monitor) {
    auto* watcher = static_cast<ev_io*>(id);
    ev_io_stop(loop_, watcher);
    ev_io_set(watcher, fd, events);
    watcher->data = monitor;
    ev_io_start(loop_, watcher);
    return watcher;
}

void LibEv::remove(void* id, int, Monitor*) {
    auto* watcher = static_cast<ev_io*>(id);
    if (!reference_) ev_ref(loop_);
    ev_io_stop(loop_, watcher);
    delete watcher;
}

void* LibEv::timer(double seconds, Timer* timer) {
    auto* watcher = new ev_timer;
    ev_timer_init(watcher, &LibEv::expire, seconds < 0 ? 0 : seconds, 0.);
    watcher->data = timer;
    // At the lowest priority, descriptor events pending in the same loop pass are delivered before
    // the timeout.
    ev_set_priority(watcher, EV_MINPRI);
    ev_timer_start(loop_, watcher);
    if (!reference_) ev_unref(loop_);
    return watcher;
}

void LibEv::cancel(void* id, Timer*) {
    auto* watcher = static_cast<ev_timer*>(id);
    // libev took a reference off the loop when the timer fired (it stops
    // itself), just as ev_timer_stop does: either way the one given up in
    // timer() comes back first
    if (!reference_) ev_ref(loop_);
    ev_timer_stop(loop_, watcher);
    delete watcher;
}

void LibEv::active(struct ev_loop*, ev_io* watcher, int) {
    try {
        static_cast<Monitor*>(watcher->data)->notify();
    } catch (...) {
        Tavolen::Event::Detail::reportException("DNS descriptor watcher");
    }
}

void LibEv::expire(struct ev_loop*, ev_timer* watcher, int) {
    try {
        static_cast<Timer*>(watcher->data)->expire();
    } catch (...) {
        Tavolen::Event::Detail::reportException("DNS timer");
    }
}

} // namespace DNS
