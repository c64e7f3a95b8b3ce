#pragma once
// The small interfaces between the broker clients (each on a thread of its own), their
// owner and the main loop.
#include <memory>
#include <string>

namespace Threads {
class Worker;
}
namespace Email {
class Message;
}
namespace Events {
class Message;
}

namespace Rabbit {

class Connection;
class Handler;
class Watchers;

// The owner of broker clients. All but emit(Threads::Worker*) may be called from any
// thread; that one is called on the main thread.
class Parent {
public:
    virtual ~Parent() = default;
    // messages that a client now holds in memory beyond the outbox consumers
    // (negative: released)
    virtual void reserve(int count) = 0;
    // runs a job on the SMTP worker pool
    virtual void emit(Threads::Worker* worker) = 0;
    // hands a consumed message to the main loop for the handler
    virtual void emit(Handler* handler, std::shared_ptr<Email::Message>&& message) = 0;
    // a broker client failed, with the text of the failure
    virtual void report(char const* message) = 0;
    // an outbox consumer has ended
    virtual void finish() = 0;
    // the broker handed a publish back unrouted (no queue of that name), with its reason;
    // on the publisher's thread
    virtual void returned(std::string const& queue, std::string const& reason) {
        (void)queue;
        (void)reason;
    }
    // messages whose outcome a publisher holds because the queue refused to take it
    // (negative: published at last, or given up); any thread. While any are held no
    // message whose outcome would go to that queue is attempted (for a queue of every
    // message's outcomes, see Publisher::shared, the owner takes none from the outbox).
    virtual void withhold(std::string const& queue, int count) {
        (void)queue;
        (void)count;
    }
};

// Receives consumed messages on the main thread.
class Handler {
public:
    virtual void onReceived(Connection* connection, std::shared_ptr<Email::Message> const& message) = 0;
    // the publishers began to hold outcomes that the broker refused (true), or hold none
    // any more (false): messages taken meanwhile are not attempted
    virtual void onHolding(Connection* connection, bool holding) {
        (void)connection;
        (void)holding;
    }

protected:
    ~Handler() = default;
};

// A handler that also hears about the failure and the end of the connection.
class ExtendedHandler : public Handler {
public:
    virtual void onError(Connection* connection, char const* message) = 0;
    virtual void onClosed(Connection* connection) = 0;

protected:
    ~ExtendedHandler() = default;
};

// One message on its way to the main loop.
class Consumed {
public:
    Consumed(Handler* handler, std::shared_ptr<Email::Message>&& message)
        : handler(handler), message(std::move(message)) {}
    virtual ~Consumed() = default;

    Handler* handler;
    std::shared_ptr<Email::Message> message;
};

// A broker client that reports its state to live monitors.
class Watchable {
public:
    virtual ~Watchable() = default;
    // called once a second on the client's own thread while somebody watches
    virtual void onOutdated(Watchers& watchers) = 0;
};

// Receives broker events on the main thread.
class Watcher {
public:
    virtual void send(Events::Message const& event) = 0;

protected:
    ~Watcher() = default;
};

} // namespace Rabbit
