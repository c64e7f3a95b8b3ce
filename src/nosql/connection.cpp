#include "nosql/connection.h"
#include <stdexcept>
#include "nosql/reference.h"

namespace Tavolen::NoSql {

MonitorImpl::MonitorImpl(Event::Loop* loop, Connection* connection, Monitor* monitor)
    : wakeup_(loop, this), connection_(connection), monitor_(monitor) {}

MonitorImpl::~MonitorImpl() { wakeup_.stop(); }

void MonitorImpl::post(std::string text) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(text));
    // under the lock: the owner cannot go between the queueing and the signal
    wakeup_.synchronize();
}

void MonitorImpl::onSynchronize() {
    std::vector<std::string> events;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        events.swap(events_);
    }
    Event::Monitor watch(this);
    for (auto const& event : events) {
        if (event.empty()) monitor_->onConnected(connection_);
        else monitor_->onError(connection_, event.c_str());
        // the monitor destroyed the connection, and this object with it
        if (!watch.valid()) return;
    }
}

Connection::Connection(Factory const& make) { open(nullptr, nullptr, make, "no store implementation"); }

Connection::Connection(Event::Loop* loop, Monitor* monitor, Factory const& make) {
    open(loop, monitor, make, "no store implementation");
}

void Connection::open(Event::Loop* loop, Monitor* monitor, Factory const& make, std::string const& message) {
    std::unique_ptr<MonitorImpl> monitorImpl;
    if (loop) monitorImpl = std::make_unique<MonitorImpl>(loop, this, monitor);
    impl_ = make(monitorImpl);
    if (!impl_) throw std::runtime_error(message);
}

Connection::~Connection() { delete impl_; }

Reference::Reference(Connection* connection, Event::Loop* loop)
    : connection_(connection), impl_(connection->implementation()->attach(this, loop)) {}

Reference::~Reference() { connection_->implementation()->detach(impl_); }

} // namespace Tavolen::NoSql
