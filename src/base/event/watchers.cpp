/*
 * Binds libev watchers to handler objects: each static callback finds its handler through the
 * watcher's data pointer, calls it and catches what it throws. A wake-up from another thread goes
 * through an atomic loop pointer; inside an open scope it may first be noted in a thread-local
 * list, which is sent when the scope closes or is suspended. The list holds links rather than
 * watchers, because a watcher may go in the meantime. The movable timer sits on a one-shot libev
 * timer and compares its own expiry with the time for which that one is armed.
 */
#include "base/event/watchers.h"
#include <algorithm>
#include <vector>

namespace Tavolen::Event {

void IoHandler::onActive(int fd, int events) {
    // With a single event nothing touches this object after the callback, so a handler that
    // destroys itself needs no monitor here.
    if (events == EV_READ) return onReadable(fd);
    if (events == EV_WRITE) return onWritable(fd);
    if (events == 0) return;
    Monitor monitor(this);
    if (events & EV_WRITE) {
        onWritable(fd);
        if (!monitor.valid()) return;
    }
    if (events & EV_READ) {
        onReadable(fd);
        if (!monitor.valid()) return;
    }
}

// --- TimerWatcher

TimerWatcher::TimerWatcher(TimerHandler* handler, double timeout, double repeat) : handler_(handler) {
    ev_timer_init(&watcher_, &TimerWatcher::callback, timeout, repeat);
    watcher_.data = this;
}

TimerWatcher::TimerWatcher(Loop* loop, TimerHandler* handler, double timeout, double repeat)
    : TimerWatcher(handler, timeout, repeat) {
    start(loop->loop());
}

void TimerWatcher::set(double timeout, double repeat) {
    ev_loop* loop = started_;
    // libev does not allow an active watcher to be changed, hence stop, change and start again on
    // the same loop.
    if (loop) stop();
    ev_timer_set(&watcher_, timeout, repeat);
    if (loop) start(loop);
}

double TimerWatcher::remaining() const {
    if (!started_) return 0.0;
    return ev_timer_remaining(started_, const_cast<ev_timer*>(&watcher_));
}

void TimerWatcher::callback(ev_loop*, ev_timer* watcher, int) {
    auto* self = static_cast<TimerWatcher*>(watcher->data);
    // libev has stopped a one-shot timer already
    if (!(watcher->repeat > 0.0)) self->started_ = nullptr;
    // started_ is up to date by now and self is not used after the call, so the handler may start
    // the timer again or destroy it.
    try {
        self->handler_->onExpired();
    } catch (...) {
        Detail::reportException("timer");
    }
}

// --- IoWatcher

IoWatcher::IoWatcher(IoHandler* handler, int fd, int events) {
    ev_io_init(&watcher_, &IoWatcher::callback, fd, events);
    watcher_.data = handler;
}

IoWatcher::IoWatcher(Loop* loop, IoHandler* handler, int fd, int events) : IoWatcher(handler, fd, events) {
    start(loop->loop());
}

void IoWatcher::set(int events) {
    ev_loop* loop = started_;
    if (loop) stop();
    ev_io_set(&watcher_, watcher_.fd, events);
    if (loop) start(loop);
}

void IoWatcher::callback(ev_loop*, ev_io* watcher, int events) {
    auto* handler = static_cast<IoHandler*>(watcher->data);
    try {
        // Other bits, such as EV_ERROR, are masked off because onActive compares the value
        // exactly.
        handler->onActive(watcher->fd, events & (EV_READ | EV_WRITE));
    } catch (...) {
        Detail::reportException("io");
    }
}

// --- IdleWatcher

IdleWatcher::IdleWatcher(IdleHandler* handler) {
    ev_idle_init(&watcher_, &IdleWatcher::callback);
    watcher_.data = handler;
}

IdleWatcher::IdleWatcher(Loop* loop, IdleHandler* handler) : IdleWatcher(handler) { start(loop->loop()); }

void IdleWatcher::callback(ev_loop*, ev_idle* watcher, int) {
    try {
        static_cast<IdleHandler*>(watcher->data)->onIdle();
    } catch (...) {
        Detail::reportException("idle");
    }
}

// --- SignalWatcher

SignalWatcher::SignalWatcher(SignalHandler* handler, int signum) {
    ev_signal_init(&watcher_, &SignalWatcher::callback, signum);
    watcher_.data = handler;
}

SignalWatcher::SignalWatcher(Loop* loop, SignalHandler* handler, int signum) : SignalWatcher(handler, signum) {
    start(loop->loop());
}

void SignalWatcher::callback(ev_loop*, ev_signal* watcher, int) {
    try {
        static_cast<SignalHandler*>(watcher->data)->onSignal(watcher->signum);
    } catch (...) {
        Detail::reportException("signal");
    }
}

// --- SyncWatcher

SyncWatcher::SyncWatcher(SyncHandler* handler) : link_(std::make_shared<Link>(this)) {
    ev_async_init(&watcher_, &SyncWatcher::callback);
    watcher_.data = handler;
}

SyncWatcher::SyncWatcher(Loop* loop, SyncHandler* handler) : SyncWatcher(handler) { start(loop->loop()); }

SyncWatcher::~SyncWatcher() {
    // a gathering scope that noted this watcher waits here until its send is over, and
    // finds nothing to wake afterwards
    std::lock_guard<std::mutex> guard(link_->mutex);
    link_->watcher = nullptr;
    target_.store(nullptr, std::memory_order_release);
}

void SyncWatcher::start(ev_loop* loop) {
    if (started_) return;
    Watcher<ev_async>::start(loop);
    // Published only after libev has started the watcher, so a sender that sees the loop finds the
    // watcher active on it.
    target_.store(loop, std::memory_order_release);
}

void SyncWatcher::stop() {
    {
        // after this no gathered wake-up reaches the loop, which may go next
        std::lock_guard<std::mutex> guard(link_->mutex);
        target_.store(nullptr, std::memory_order_release);
    }
    Watcher<ev_async>::stop();
}

void SyncWatcher::synchronize() { send(); }

void SyncWatcher::synchronizeLater() {
    // A stopped watcher is not noted at all; without an open scope add returns false and the
    // wake-up goes out at once.
    if (target_.load(std::memory_order_relaxed) == nullptr || GatheredWakeups::add(link_)) return;
    send();
}

void SyncWatcher::send() {
    if (ev_loop* loop = target_.load(std::memory_order_acquire)) ev_async_send(loop, &watcher_);
}

// --- GatheredWakeups

namespace {

// the watchers woken inside the thread's open scope, each once
struct Gathered {
    bool open = false;
    std::vector<std::shared_ptr<SyncWatcher::Link>> watchers;
};

thread_local Gathered gathered;

} // namespace

// A nested scope finds the flag set and leaves the sending to the outermost one.
GatheredWakeups::GatheredWakeups() : outermost_(!gathered.open) { gathered.open = true; }

GatheredWakeups::~GatheredWakeups() {
    if (!outermost_) return;
    gathered.open = false;
    send();
}

void GatheredWakeups::send() {
    // a watcher's send cannot add to the list: the scope is closed or suspended
    std::vector<std::shared_ptr<SyncWatcher::Link>> links;
    // The local list keeps the links alive while sending, so a link's mutex outlasts a watcher
    // that is destroyed meanwhile.
    links.swap(gathered.watchers);
    for (auto const& link : links) {
        std::lock_guard<std::mutex> guard(link->mutex);
        if (link->watcher) link->watcher->send();
    }
}

GatheredWakeups::Suspension::Suspension() : suspended_(gathered.open) {
    if (!suspended_) return;
    // A scope opened during the suspension counts as outermost and sends at its own close.
    gathered.open = false;
    GatheredWakeups::send();
}

GatheredWakeups::Suspension::~Suspension() {
    if (suspended_) gathered.open = true;
}

bool GatheredWakeups::add(std::shared_ptr<SyncWatcher::Link> const& link) {
    if (!gathered.open) return false;
    for (auto const& known : gathered.watchers)
        if (known == link) return true;
    gathered.watchers.push_back(link);
    return true;
}

void SyncWatcher::callback(ev_loop*, ev_async* watcher, int) {
    try {
        static_cast<SyncHandler*>(watcher->data)->onSynchronize();
    } catch (...) {
        Detail::reportException("sync");
    }
}

// --- Timer

Timer::Timer(Loop* loop, TimerHandler* handler)
    : loop_(loop), watcher_(static_cast<TimerHandler*>(this), 60.0, 0.0), handler_(handler) {
    if (!loop_) return;
    // Armed for 60 seconds although nothing is due: expiry_ is still 0, so firing before any set()
    // has no effect.
    watcher_.start(loop_->loop());
    scheduled_ = Loop::monotonic() + 60.0;
}

void Timer::set(double seconds) {
    expiry_ = Loop::monotonic() + seconds;
    reschedule();
}

void Timer::reschedule() {
    if (!loop_) return;
    // scheduled_ is 0 while the watcher is stopped. Say it is armed for 160 and the time is 100: a
    // new expiry of 190 returns here, and at 160 the watcher fires, finds 30 seconds left and is
    // armed for 190. A new expiry of 110 restarts it with 10 seconds.
    if (scheduled_ != 0.0 && !(expiry_ < scheduled_)) return;
    watcher_.set(std::max(expiry_ - Loop::monotonic(), 0.0), 0.0);
    if (scheduled_ == 0.0) watcher_.start(loop_->loop());
    scheduled_ = expiry_;
}

void Timer::onExpired() {
    // Cleared first because the one-shot watcher has stopped: a handler that calls set() from its
    // callback gets it started again.
    scheduled_ = 0.0;
    double now = Loop::monotonic();
    if (!(now < expiry_)) {
        // 0 marks a cancelled or never set timer; the watcher then stays stopped until the next
        // set().
        if (expiry_ == 0.0) return;
        handler_->onExpired();
        return;
    }
    reschedule();
}

} // namespace Tavolen::Event
