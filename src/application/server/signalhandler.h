#pragma once
// SIGINT and SIGTERM stop the server in order: each is logged, the first one stops,
// the fifth kills the process at once. SIGHUP and SIGPIPE are caught and ignored (a
// write to a closed socket then fails instead of ending the process). The watchers do
// not keep the loop running.
#include <memory>
#include "base/event/watchers.h"

namespace Tavolen::Event {
class Loop;
}

class SignalHandler : public Tavolen::Event::SignalHandler {
public:
    // what the first termination signal stops
    class Target {
    public:
        virtual void stop() = 0;

    protected:
        ~Target() = default;
    };

    SignalHandler(Tavolen::Event::Loop* loop, Target* target);
    SignalHandler(SignalHandler const&) = delete;
    SignalHandler& operator=(SignalHandler const&) = delete;
    virtual ~SignalHandler();

    void onSignal(int signum) override;

    // the termination signals received so far
    int count() const { return count_; }

private:
    Tavolen::Event::Loop* loop_;
    Target* target_;
    Tavolen::Event::SignalWatcher interrupt_, terminate_, hangup_, pipe_;
    int count_ = 0;
};

// Guards the start while it waits before the main loop runs (the first snapshot is
// loaded then, from a database that may be locked or silent): a termination signal
// meanwhile is logged as the loop would log it ("SIGTERM signal caught") and ends the
// process at once, with status 0, as nothing has begun yet. A thread of its own
// ("start") logs and ends; the destructor hands the signals back to the handlers that
// were in place (the loop's watchers), which take any later one.
class StartGuard {
public:
    StartGuard();
    StartGuard(StartGuard const&) = delete;
    StartGuard& operator=(StartGuard const&) = delete;
    virtual ~StartGuard();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Guards the teardown after the main loop: when the process is still there after the
// given seconds, it logs "[Shutdown] Failed to shut down Postvane cleanly within N
// seconds, forcing shutdown now." and aborts. Its thread ("aborter") is detached at
// once; the object is never destroyed, make it with new.
class Aborter {
public:
    explicit Aborter(unsigned long seconds);
    Aborter(Aborter const&) = delete;
    Aborter& operator=(Aborter const&) = delete;
    virtual ~Aborter() = default;
};
