/*
 * Wraps libev loops: a base class runs, stops and frees one loop, and the derived ones create
 * their own or take the default. The main loop publishes its cached time in an atomic through two
 * internal watchers, for other threads to read. Those watchers are kept out of libev's reference
 * count, so starting and stopping them goes with unref and ref.
 */
#include "base/event/loop.h"
#include <ev.h>
#include <time.h>
#include "base/event/watchers.h"

namespace Tavolen::Event {

Loop::~Loop() {
    if (loop_) ev_loop_destroy(loop_);
}

void Loop::run() {
    // a loop run from a callback of a gathering loop waits with nothing held back
    GatheredWakeups::Suspension suspended;
    ev_run(loop_, 0);
}
void Loop::stop() { ev_break(loop_, EVBREAK_ONE); }
double Loop::now() const { return ev_now(loop_); }
double Loop::monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
void Loop::unref() { ev_unref(loop_); }
void Loop::ref() { ev_ref(loop_); }

ThreadLoop::ThreadLoop(unsigned int flags) : Loop(ev_loop_new(flags)) {}

void ThreadLoop::gatherWakeups() {
    // Replaces libev's own dispatch: the scope's destructor sends what was gathered once the
    // pending callbacks have returned.
    ev_set_invoke_pending_cb(loop_, [](struct ev_loop* loop) {
        GatheredWakeups wakeups;
        ev_invoke_pending(loop);
    });
}

namespace {
std::atomic<double> mainTime{0.0};
}

// Publishes the main loop's time for other threads before and after every poll.
struct MainLoop::Clock {
    ev_prepare prepare;
    ev_check check;

    static void publish(ev_loop* loop) { mainTime.store(ev_now(loop), std::memory_order_relaxed); }
    static void onPrepare(ev_loop* loop, ev_prepare*, int) { publish(loop); }
    static void onCheck(ev_loop* loop, ev_check*, int) { publish(loop); }
};

MainLoop::MainLoop() : Loop(ev_default_loop(0)), clock_(std::make_unique<Clock>()) {
    if (!loop_) return;
    Clock::publish(loop_);
    ev_prepare_init(&clock_->prepare, &Clock::onPrepare);
    ev_check_init(&clock_->check, &Clock::onCheck);
    // The time is published ahead of the iteration's callbacks of lower priority.
    ev_set_priority(&clock_->check, EV_MAXPRI);
    ev_prepare_start(loop_, &clock_->prepare);
    ev_check_start(loop_, &clock_->check);
    // the clock must not keep the loop running
    ev_unref(loop_);
    ev_unref(loop_);
}

MainLoop::~MainLoop() {
    if (!loop_) return;
    // Gives back the two references dropped at start, since each stop takes one off again.
    ev_ref(loop_);
    ev_ref(loop_);
    ev_prepare_stop(loop_, &clock_->prepare);
    ev_check_stop(loop_, &clock_->check);
}

MainLoop* MainLoop::instance() {
    static MainLoop* instance = new MainLoop();
    return instance;
}

double MainLoop::time() {
    // 0.0 stands for nothing published yet; the system's time is read instead.
    double t = mainTime.load(std::memory_order_relaxed);
    return t != 0.0 ? t : ev_time();
}

} // namespace Tavolen::Event
