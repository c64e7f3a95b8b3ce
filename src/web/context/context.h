#pragma once
// What the handlers of the management interface may reach, and their ways off the web
// thread: functions run on the main loop with the application (`application`), a
// bounded pool of worker threads for blocking work, and the inbox through which answers
// written on other threads reach the web loop.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "database/atomicsharedpointer.h"
#include "database/updateflag.h"
#include "web/context/delays.h"
#include "web/context/marks.h"

class Application;

namespace Notifications {
class Context;
}
namespace Rabbit {
class Publishers;
}

namespace Config {
class File;
class Web;
} // namespace Config
namespace Database {
class Snapshot;
}
namespace Log {
class Attempts;
}
namespace Tavolen::Auth {
class Context;
}
namespace Tavolen::Sql {
class Dsn;
}
namespace Tavolen::Dns {
class Context;
}

namespace Local {
class Tokens;
}

namespace Web {

class Sessions;
struct Revival;

struct LiveState;

// What the web server takes from the program around it (the application, or a test's
// stand-in). Both operations run on the main thread only.
class Host {
public:
    virtual ~Host() = default;
    // the application the functions of `Context::application` receive (null in tests)
    virtual Application* application() = 0;
    // tells the cluster (this server included) to reload the snapshot parts
    virtual void publish(Database::UpdateFlag const& flags) = 0;
    // the publishers of the inbox queue (null: none, nothing can be injected)
    virtual Rabbit::Publishers* publishers() { return nullptr; }
    // the web-push sender (null: none, a test notification reaches nobody)
    virtual Notifications::Context* notifications() { return nullptr; }
    // ends the slow-down or offline state the revival names, on the live delivery state
    // only (a sending address that is not active: nothing); without a delivery state
    // nothing happens
    virtual void revive(Revival const&) {}
    // main thread: what the live views read (null: no delivery tree, they answer 404)
    virtual LiveState const* live() { return nullptr; }
};

// A function queued for the main loop. The caller may wait for it, always with a bound.
class Instruction {
public:
    explicit Instruction(std::function<void()> function) : function_(std::move(function)) {}
    Instruction(Instruction const&) = delete;
    Instruction& operator=(Instruction const&) = delete;
    virtual ~Instruction() = default;

    // waits until the function has run or was cancelled, at most the seconds; true when
    // it has run
    bool wait(double seconds);
    bool done() const;
    bool cancelled() const;

private:
    friend class Instructions;
    enum State { pending, ran, dropped };
    // sets the state and wakes the waiters; the function is released
    void finish(State state);

    std::function<void()> function_;
    std::condition_variable signal_;
    mutable std::mutex lock_;
    State state_ = pending;
};

// The queue of instructions on the main loop: one wake-up runs every queued instruction
// in order. A function that throws is logged ("Error while handling request - " and the
// text) and the others still run. After stop (the main loop has ended, or the web server
// goes) queued and new instructions are cancelled and their waiters woken.
class Instructions : private Tavolen::Event::SyncHandler {
public:
    explicit Instructions(Tavolen::Event::Loop* main);
    Instructions(Instructions const&) = delete;
    Instructions& operator=(Instructions const&) = delete;
    virtual ~Instructions();

    void add(std::shared_ptr<Instruction> const& instruction);
    // any thread
    void stop();

private:
    void onSynchronize() override;

    Tavolen::Event::Loop* main_;
    std::vector<std::shared_ptr<Instruction>> queue_;
    std::mutex lock_;
    bool stopped_ = false;
    Tavolen::Event::SyncWatcher watcher_;
};

// Worker threads ("httpd") for blocking work of requests: a fixed number of threads take
// jobs from a bounded queue. A job that finds the queue full is refused.
class Workers {
public:
    Workers(std::size_t threads, std::size_t queue);
    Workers(Workers const&) = delete;
    Workers& operator=(Workers const&) = delete;
    ~Workers();

    // false when the queue is full or the workers stopped; the job is destroyed then
    bool post(std::function<void()> job);
    // drops the queued jobs (on the calling thread), lets the running ones finish and
    // joins the threads
    void stop();

private:
    void run();

    std::size_t limit_;
    std::deque<std::function<void()>> jobs_;
    std::mutex lock_;
    std::condition_variable signal_;
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

// Work for the web loop from other threads: answers written by the main loop and the
// workers. Functions run in order on the web thread; those that never ran are dropped.
class Inbox : private Tavolen::Event::SyncHandler {
public:
    explicit Inbox(Tavolen::Event::Loop* web);
    Inbox(Inbox const&) = delete;
    Inbox& operator=(Inbox const&) = delete;
    virtual ~Inbox();

    // runs the function on the web thread: at once when called there
    void post(std::function<void()> function);
    // the web thread announces itself (before its loop runs)
    void owner(std::thread::id id) { owner_.store(id); }
    bool here() const { return std::this_thread::get_id() == owner_.load(); }

private:
    void onSynchronize() override;

    Tavolen::Event::Loop* web_;
    std::vector<std::function<void()>> queue_;
    std::mutex lock_;
    std::atomic<std::thread::id> owner_;
    Tavolen::Event::SyncWatcher watcher_;
};

class Context {
public:
    // what the context reads; it does not own them
    struct Settings {
        Config::Web const* web = nullptr;
        // the configuration database (null: none; database work then fails)
        Tavolen::Sql::Dsn const* dsn = nullptr;
        Config::File const* file = nullptr;
        Log::Attempts* attempts = nullptr;
        // worker threads and their queue
        std::size_t threads = 4;
        std::size_t queue = 256;
        // the threads and queue of the long jobs (key generation and checks), apart
        // from the request workers so that the views stay answered
        std::size_t jobThreads = 2;
        std::size_t jobQueue = 4;
        LoginDelays::Limits delays;
        // makes the blocking resolver settings of the DNS views (null: the system's)
        std::function<std::unique_ptr<Tavolen::Dns::Context>()> resolver;
    };

    // the login back end is made on the web loop from www-auth or www-password
    // (Config::Web::backend; throws what its constructor throws)
    Context(Tavolen::Event::Loop* main, Tavolen::Event::Loop* web, Host* host, Sessions* sessions,
            Settings const& settings, std::shared_ptr<Database::Snapshot> snapshot);
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    virtual ~Context();

    // queues the function for the main loop, where it receives the application; the
    // instruction may be waited for (with a bound) or dropped
    std::shared_ptr<Instruction> application(std::function<void(Application*)>&& function);
    // queues the reload notice of the parts for the main loop (never throws)
    void publish(Database::UpdateFlag const& flags) noexcept;

    // the current snapshot (any thread); the main thread stores each new one (the live
    // sockets of tokens it no longer holds are closed)
    std::shared_ptr<Database::Snapshot> snapshot() const { return snapshot_.load(); }
    void snapshot(std::shared_ptr<Database::Snapshot> value);

    // REST tokens this server has just made, which the snapshot may not hold yet: they
    // log on at once (any thread). A token stays here until a snapshot holds it, for
    // `freshLife` seconds at most; a removed or changed token clears them all.
    static constexpr double freshLife = 60;
    void freshToken(std::string const& token, std::string const& name);
    void forgetFreshTokens();
    // null while there are none
    std::shared_ptr<Local::Tokens const> freshTokens() const;

    // how live sockets are closed when their credential ends: one credential, or those
    // a predicate calls ended (set before the server serves)
    using Ended = std::function<bool(std::string const&)>;
    void revoker(std::function<void(std::string const&)> one, std::function<void(Ended const&)> some) {
        revokeOne_ = std::move(one);
        revokeSome_ = std::move(some);
    }
    // any thread: the credential ("session …" or "token …") has ended
    void revoke(std::string const& credential) const {
        if (revokeOne_) revokeOne_(credential);
    }

    // main thread only: what the program around the server gives
    Host* host() const { return host_; }
    Config::Web const& web() const { return *settings_.web; }
    Config::File const* file() const { return settings_.file; }
    // throws std::runtime_error "no configuration database" when there is none
    Tavolen::Sql::Dsn const& dsn() const;
    Log::Attempts* attempts() const { return settings_.attempts; }
    // any thread: fresh blocking resolver settings for one request's lookups
    std::unique_ptr<Tavolen::Dns::Context> resolver() const;
    Tavolen::Auth::Context& auth() const { return *auth_; }
    Sessions& sessions() const { return *sessions_; }
    // web thread: the delays of failed logins
    LoginDelays& delays() const { return *delays_; }
    // web thread: the marks of browsers that have logged on (a context without sessions
    // has none)
    Marks& marks() const { return *marks_; }
    Tavolen::Event::Loop* loop() const { return web_; }
    Workers& workers() { return workers_; }
    Workers& jobs() { return jobs_; }
    Inbox& inbox() { return inbox_; }

    // the main loop has ended or the server goes: instructions are cancelled, queued
    // blocking work is dropped; requests that lose their last holder unanswered get 503
    void stop();
    bool stopping() const { return stopping_.load(); }

private:
    Tavolen::Event::Loop* web_;
    Instructions instructions_;
    Host* host_;
    Settings settings_;
    AtomicSharedPointer<Database::Snapshot> snapshot_;
    std::unique_ptr<Tavolen::Auth::Context> auth_;
    Sessions* sessions_;
    Inbox inbox_;
    // after the inbox: answers it drops go there
    std::unique_ptr<LoginDelays> delays_;
    std::unique_ptr<Marks> marks_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex freshLock_;
    // token → name and the time it was made
    std::map<std::string, std::pair<std::string, double>> fresh_;
    std::shared_ptr<Local::Tokens const> freshTokens_;
    // the tokens from fresh_ that are still young (under freshLock_)
    void refreshTokens(double now);
    std::function<void(std::string const&)> revokeOne_;
    std::function<void(Ended const&)> revokeSome_;
    // last: stopped first
    Workers workers_;
    Workers jobs_;
};

} // namespace Web
