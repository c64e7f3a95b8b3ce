#pragma once
// The store connection as callers hold it, the interface of its implementations and
// the carrier of connection events to the caller's loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "base/event/watchable.h"
#include "base/event/watchers.h"
#include "nosql/handler.h"

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::NoSql {

class Reference;
class ReferenceImpl;

// What a connection implementation offers to the handles (see ThreadConnection and
// LoopConnection).
class ConnectionImpl {
public:
    ConnectionImpl() = default;
    ConnectionImpl(ConnectionImpl const&) = delete;
    ConnectionImpl& operator=(ConnectionImpl const&) = delete;
    // stops the store's thread: what was queued is executed (or failed) first
    virtual ~ConnectionImpl() = default;
    // the implementation of a new reference whose results go to the loop
    virtual ReferenceImpl* attach(Reference* reference, Event::Loop* loop) = 0;
    // destroys a reference implementation after its outstanding results were delivered
    virtual void detach(ReferenceImpl* reference) = 0;
    // operations queued or executing (always false where the store answers asynchronously)
    virtual bool busy() const = 0;
};

// Carries the connection's events from its thread to the monitor on the caller's loop.
// Events posted before the loop runs are delivered in order in one wake-up; a monitor
// that destroys the connection stops the delivery.
class MonitorImpl : public Event::SyncHandler, public Event::Watchable {
public:
    MonitorImpl(Event::Loop* loop, Connection* connection, Monitor* monitor);
    ~MonitorImpl() override;

    // any thread; the empty text stands for "connected", any other for an error
    void post(std::string text);

private:
    void onSynchronize() override;

    Event::SyncWatcher wakeup_;
    Connection* connection_;
    Monitor* monitor_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A key-value store connection. Every reference attached to it must be destroyed
// before it; its destructor returns once the store's thread has ended.
class Connection {
public:
    // Makes the implementation, given the monitor implementation (null without a loop).
    // The implementation takes the monitor implementation over by moving it out; what
    // is left after the call (also when it throws) the handle destroys.
    using Factory = std::function<ConnectionImpl*(std::unique_ptr<MonitorImpl>& monitor)>;

    // no connection events are reported
    explicit Connection(Factory const& make);
    // connection events reach the monitor on the loop
    Connection(Event::Loop* loop, Monitor* monitor, Factory const& make);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    virtual ~Connection();

    bool busy() const { return impl_->busy(); }
    ConnectionImpl* implementation() const { return impl_; }

protected:
    // for constructors that choose the implementation themselves: the monitor
    // implementation is destroyed when making fails or gives nothing (which throws
    // std::runtime_error with the message)
    Connection() = default;
    void open(Event::Loop* loop, Monitor* monitor, Factory const& make, std::string const& message);

private:
    ConnectionImpl* impl_ = nullptr;
};

} // namespace Tavolen::NoSql
