#pragma once
// Login checks against the back end that one URL names, without blocking the loop for
// network or process work: a fixed list, system accounts, a password file, an external
// command, an HTTP server, a directory (LDAP) or a RADIUS server. Verdicts arrive once, on the context's loop, never inside
// authenticate.
#include <memory>
#include <string>
#include "base/event/watchers.h"

namespace Tavolen::Event {
class Loop;
class MainLoop;
class ChildLoop;
}

namespace Tavolen::Auth {

class Operation;

// Hears the verdict of one check; the operation is gone after the call returns.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void onSuccess(Operation const* operation) = 0;
    virtual void onFailed(Operation const* operation) = 0;
};

// One running check.
class Operation {
public:
    Operation(std::string user, Auth::Handler* handler) : handler_(handler), user_(std::move(user)) {}
    Operation(Operation const&) = delete;
    Operation& operator=(Operation const&) = delete;
    virtual ~Operation() = default;

    // ends the check without a report; the pointer is not used again
    virtual void cancel() { handler_ = nullptr; }
    std::string const& user() const { return user_; }

protected:
    // tells the handler (when there still is one), once
    void report(bool success);

    Auth::Handler* handler_;
    std::string user_;
};

// A verdict decided at once and reported on the next loop iteration.
class ResolvedOperation : public Operation, public Event::TimerHandler {
public:
    ResolvedOperation(Event::Loop* loop, std::string user, Auth::Handler* handler, bool result);
    void cancel() override;
    void onExpired() override;

private:
    Event::TimerWatcher timer_;
    bool result_;
};

// A login back end.
class Engine {
public:
    virtual ~Engine() = default;
    // the new operation; texts are used up before the call returns
    virtual Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) = 0;
};

class Context {
public:
    // Throws std::runtime_error "invalid address, cannot create authentication backend"
    // for a URL that no back end takes ("exec://" included). An empty URL gives a back
    // end that refuses every login.
    Context(Event::Loop* loop, std::string const& url);
    // as above, and "exec://COMMAND" runs the command for every check
    Context(Event::MainLoop* loop, std::string const& url);
    Context(Event::ChildLoop* loop, std::string const& url);
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    virtual ~Context();

    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) {
        return engine_->authenticate(user ? user : "", password ? password : "", handler);
    }

    // the back end, for its settings
    Engine* backend() const { return engine_.get(); }

    // the back end of the URL, null when no back end takes it
    static Engine* engine(Event::Loop* loop, std::string const& url);

private:
    std::unique_ptr<Engine> engine_;
};

// Compares without an early exit at the first difference.
bool sameText(std::string const& a, std::string const& b);

} // namespace Tavolen::Auth
