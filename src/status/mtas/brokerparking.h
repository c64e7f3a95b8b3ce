#pragma once
// A parking queue of a sending address on the broker: a temporary queue created with
// the first parked message; flushing it (or its end) dead-letters what it holds back
// into the outbox, from where the root takes it again.
#include <memory>
#include <string>
#include "rabbit/clients/tempqueue.h"
#include "status/mtas/mtatree.h"

namespace Rabbit {
class Connection;
class Handler;
} // namespace Rabbit

namespace Status {

class BrokerParking : public ParkingQueue {
public:
    // the messages taken back from the queue go to the handler (the root)
    BrokerParking(Rabbit::Connection* connection, Rabbit::Handler* handler, std::string name)
        : name_(name), queue_(connection, handler, std::move(name)) {}
    ~BrokerParking() override = default;

    bool park(std::shared_ptr<Email::Message> const& message) override { return queue_.park(message); }
    void flush() override { queue_.flush(); }
    uint64_t size() const override { return queue_.size(); }
    uint64_t loaded() const override { return queue_.loaded(); }
    std::string const& name() const override { return name_; }
    Rabbit::Temporary& temporary() { return queue_; }

private:
    std::string name_;
    Rabbit::Temporary queue_;
};

} // namespace Status
