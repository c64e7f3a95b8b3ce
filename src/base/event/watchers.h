#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include "base/event/watcher.h"
#include "base/event/watchable.h"

namespace Tavolen::Event {

class TimerHandler : public Handler {
public:
    virtual void onExpired() {}
};

class IdleHandler : public Handler {
public:
    virtual void onIdle() {}
};

class SignalHandler : public Handler {
public:
    virtual void onSignal(int signum) { (void)signum; }
};

class SyncHandler : public Handler {
public:
    virtual void onSynchronize() {}
};

// A handler of descriptor readiness. It is Watchable so that its own dispatch can
// tell whether it survived a callback.
class IoHandler : public Handler, public Watchable {
public:
    ~IoHandler() override = default;
    // events: EV_READ (1), EV_WRITE (2) or both; when both, writable comes first
    virtual void onActive(int fd, int events);
    virtual void onReadable(int fd) { (void)fd; }
    virtual void onWritable(int fd) { (void)fd; }
};

class TimerWatcher : public Watcher<ev_timer> {
public:
    // a stopped timer; start() arms it
    TimerWatcher(TimerHandler* handler, double timeout, double repeat = 0.0);
    // a timer started at once on the loop
    TimerWatcher(Loop* loop, TimerHandler* handler, double timeout, double repeat = 0.0);

    // new timeout and repeat; a running timer restarts and counts from now
    void set(double timeout, double repeat = 0.0);
    // seconds until a running timer fires; 0 when stopped
    double remaining() const;

    static void callback(ev_loop* loop, ev_timer* watcher, int events);

private:
    TimerHandler* handler_;
};

class IoWatcher : public Watcher<ev_io> {
public:
    IoWatcher(IoHandler* handler, int fd, int events);
    IoWatcher(Loop* loop, IoHandler* handler, int fd, int events);

    // a new event mask; a running watcher is restarted for it
    void set(int events);
    int events() const { return watcher_.events & (EV_READ | EV_WRITE); }
    int fd() const { return watcher_.fd; }

    static void callback(ev_loop* loop, ev_io* watcher, int events);
};

class IdleWatcher : public Watcher<ev_idle> {
public:
    explicit IdleWatcher(IdleHandler* handler);
    IdleWatcher(Loop* loop, IdleHandler* handler);

    static void callback(ev_loop* loop, ev_idle* watcher, int events);
};

class SignalWatcher : public Watcher<ev_signal> {
public:
    SignalWatcher(SignalHandler* handler, int signum);
    SignalWatcher(Loop* loop, SignalHandler* handler, int signum);

    static void callback(ev_loop* loop, ev_signal* watcher, int events);
};

// The cross-thread wake-up of a loop: synchronize() may be called from any thread,
// onSynchronize() runs on the loop's thread. Wake-ups coalesce.
class SyncWatcher : public Watcher<ev_async> {
public:
    explicit SyncWatcher(SyncHandler* handler);
    SyncWatcher(Loop* loop, SyncHandler* handler);
    ~SyncWatcher() override;

    void start(ev_loop* loop) override;
    using Watcher<ev_async>::start;
    void stop() override;

    // wakes the loop; ignored while the watcher is stopped
    void synchronize();
    // the same, but inside a GatheredWakeups scope of the calling thread only when the
    // scope closes: for hand-offs of items that nothing waits for meanwhile
    void synchronizeLater();

    static void callback(ev_loop* loop, ev_async* watcher, int events);

    // What a gathering scope holds of a watcher it noted: the watcher may be stopped or
    // destroyed on any thread before the scope closes (its owner ends once the last
    // item it waited for was handed over), so the scope sends through this, under its
    // lock, and only while the watcher is still there and running.
    struct Link {
        explicit Link(SyncWatcher* watcher) : watcher(watcher) {}
        std::mutex mutex;
        SyncWatcher* watcher;
    };

private:
    friend class GatheredWakeups;
    void send();

    std::atomic<ev_loop*> target_{nullptr};
    std::shared_ptr<Link> link_;
};

// While one is open on a thread, the wake-ups that this thread asks with
// synchronizeLater are gathered and each watcher's is sent once, when the outermost
// scope closes: a batch of hand-offs to another loop (acknowledgements, reports) wakes
// it once instead of once for each that it takes up before the next arrives. A noted
// watcher may go before the scope closes (stopped or destroyed, on any thread): it is
// then not woken.
class GatheredWakeups {
public:
    GatheredWakeups();
    ~GatheredWakeups();
    GatheredWakeups(GatheredWakeups const&) = delete;
    GatheredWakeups& operator=(GatheredWakeups const&) = delete;

    // A loop run inside a scope (a blocking operation in a callback) may wait for an
    // answer to what was asked: while one lives, what the scope gathered has been sent
    // and nothing more is gathered on the thread.
    class Suspension {
    public:
        Suspension();
        ~Suspension();
        Suspension(Suspension const&) = delete;
        Suspension& operator=(Suspension const&) = delete;

    private:
        bool suspended_;
    };

private:
    friend class SyncWatcher;
    // false when the thread has no open scope
    static bool add(std::shared_ptr<SyncWatcher::Link> const& link);
    // sends what is gathered
    static void send();

    bool outermost_;
};

// A timer with an absolute expiry that can be moved cheaply: moving the expiry
// later costs one store, the libev timer restarts only when it moves earlier. Expiries
// are on the monotonic clock (Loop::monotonic), so setting the system's clock neither
// fires it early nor holds it back.
class Timer : private TimerHandler {
public:
    Timer(Loop* loop, TimerHandler* handler);
    ~Timer() = default;

    // the handler is due the given seconds from now
    void set(double seconds);
    // the handler is no longer due; an armed watcher fires once without effect
    void cancel() { expiry_ = 0.0; }

    double expiry() const { return expiry_; }
    double scheduled() const { return scheduled_; }

private:
    void onExpired() override;
    void reschedule();

    Loop* loop_;
    TimerWatcher watcher_;
    TimerHandler* handler_;
    double expiry_ = 0.0;
    double scheduled_ = 0.0;
};

} // namespace Tavolen::Event
