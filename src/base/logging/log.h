#pragma once
#include <sys/types.h>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/event/watchers.h"

namespace Tavolen::Logging {

enum priority : int32_t { info = 0, warning = 1, critical = 2 };

class Writer {
public:
    virtual void write(priority const& prio, std::string const& text) = 0;
};

class Preprocessor {
public:
    virtual void preprocess(Writer* writer, priority const& prio, std::string const& text) = 0;
};

class Log;

// Stream-style front of a log: collects one message and sends it at std::endl (or
// any other manipulator) or at destruction when something is unsent.
class Proxy {
public:
    class Handler {
    public:
        virtual void onMessage(priority const& prio, std::string&& text) = 0;
    };

    Proxy(Handler* handler, priority prio) : handler_(handler), priority_(prio) {}
    Proxy(Log& log, priority prio);
    Proxy(Proxy const&) = delete;
    Proxy& operator=(Proxy const&) = delete;
    virtual ~Proxy() {
        if (!sent_) send();
    }

    template <typename T>
    Proxy& operator<<(T const& value) {
        text_ << value;
        sent_ = false;
        return *this;
    }

    Proxy& operator<<(std::ostream& (*)(std::ostream&)) {
        send();
        return *this;
    }

private:
    void send();

    Handler* handler_;
    std::stringstream text_;
    priority priority_;
    bool sent_ = false;
};

struct Message {
    priority prio;
    std::string text;
};

struct Instruction {
    explicit Instruction(std::function<void()> const& f) : function(f) {}
    std::function<void()> function;
    std::condition_variable signal;
    std::mutex guard;
    bool done = false;
    // what the function threw, handed back to the caller that waits for it: moved in
    // and out under the guard, so one thread at a time holds it
    std::exception_ptr error;
    bool waited = true;
};

class Instructions : private Event::SyncHandler {
public:
    explicit Instructions(Event::Loop* loop);
    ~Instructions() = default;

    void add(std::shared_ptr<Instruction> const& instruction);
    std::mutex& lock() { return lock_; }

private:
    void onSynchronize() override;

    std::vector<std::shared_ptr<Instruction>> pending_;
    Event::SyncWatcher wakeup_;
    std::mutex lock_;
};

class Listener;
class Forward;

// The process log: any thread queues messages, the "log" thread writes them out to
// the registered writers in order.
class Log : private Event::SyncHandler, private Proxy::Handler, private Writer, private Preprocessor {
public:
    explicit Log(priority prio = info, Preprocessor* preprocessor = nullptr);
    Log(Log const&) = delete;
    Log& operator=(Log const&) = delete;
    virtual ~Log();

    // returns when every message queued before the call has reached the writers
    void flush();
    void add(Listener* listener);
    void remove(Listener* listener);
    // passes every message of this log, with the prefix, to the target log
    void forwardto(Log& target, char const* prefix);
    // runs the function on the log thread (at once when called there)
    void execute(std::function<void()> const& function, bool wait = true);

    priority const& level() const { return priority_; }
    Event::Loop* loop() { return &loop_; }

    // Forking with the log running: fork() parks the log thread while the process
    // forks and gives the child a log thread of its own, with every writer kept.
    // The three steps are available on their own for callers that fork themselves.
    pid_t fork();
    void prepareFork();
    void parentAfterFork();
    void childAfterFork();

private:
    friend class Proxy;
    friend class Listener;
    friend class Forward;

    void onSynchronize() override;
    void preprocess(Writer* writer, priority const& prio, std::string const& text) override;
    void write(priority const& prio, std::string const& text) override;
    void onMessage(priority const& prio, std::string&& text) override;

    void process();
    void run();
    void startThread();

    struct Park;

    std::unique_ptr<std::thread> thread_;
    Event::ThreadLoop loop_;
    Event::SyncWatcher wakeup_;
    std::mutex lock_;
    Instructions instructions_;
    priority priority_;
    std::list<Listener*> writers_;
    std::list<Forward> forwards_;
    Preprocessor* preprocessor_;
    std::vector<Message> messages_;
    std::atomic<std::thread::id> threadId_{};
    pid_t owner_ = 0;
    // set only in a child that was forked without fork(), where it runs instructions itself
    bool foreign_ = false;
    std::shared_ptr<Park> park_;
};

// The base of every writer. A writer calls add() as the last step of its
// constructor and remove() as the first step of its destructor.
class Listener : private Writer, private Preprocessor {
public:
    explicit Listener(Log& log, Preprocessor* preprocessor = nullptr)
        : log_(&log), preprocessor_(preprocessor ? preprocessor : this) {}
    virtual ~Listener() = default;

    void add() { log_->add(this); }
    void remove() { log_->remove(this); }
    void report(priority const& prio, std::string const& text) { preprocessor_->preprocess(this, prio, text); }
    // runs the function on the log thread with the log's loop
    void loop(std::function<void(Event::Loop*)> const& function);

    Log* log() const { return log_; }

protected:
    void write(priority const& prio, std::string const& text) override = 0;
    void preprocess(Writer* writer, priority const& prio, std::string const& text) override {
        writer->write(prio, text);
    }

private:
    Log* log_;
    Preprocessor* preprocessor_;
};

// Passes the messages of one log on to another, with a prefix.
class Forward : public Listener {
public:
    Forward(Log& source, Log& target, char const* prefix);
    ~Forward() override;

protected:
    void write(priority const& prio, std::string const& text) override;

private:
    Log* target_;
    char const* prefix_;
};

} // namespace Tavolen::Logging
