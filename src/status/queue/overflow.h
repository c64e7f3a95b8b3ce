#pragma once
// The overflow queue of a node queue: the temporary broker queue that takes what the
// node may not keep in memory and hands it back at the prefetch the node sets. The
// queue reaches it through this small interface, so that tests can hold the parked
// messages in memory; in the server it is a `Rabbit::Temporary`.
#include <cstdint>
#include <memory>
#include <string>
#include "rabbit/clients/tempqueue.h"

namespace Email {
class Message;
}

namespace Status {

class Overflow {
public:
    Overflow() = default;
    Overflow(Overflow const&) = delete;
    Overflow& operator=(Overflow const&) = delete;
    // gives the broker queue up (what it holds goes back to the outbox)
    virtual ~Overflow() = default;

    // parks the message through Email::Message::park; false when the place refused it
    // (the message then stays unacknowledged at its source)
    virtual bool park(std::shared_ptr<Email::Message> const& message) = 0;
    // messages the broker last reported for the queue (0 without a queue)
    virtual uint64_t size() const = 0;
    // messages taken in from the queue and not yet settled
    virtual uint64_t loaded() const = 0;
    // the queue exists and holds or has handed out messages
    virtual bool used() const = 0;
    // no queue, or the broker last reported none in it
    virtual bool empty() const = 0;
    virtual bool exists() const = 0;
    // how many parked messages may be handed back at a time; 0 stops the flow (each
    // still comes back at its deadline, to end there)
    virtual void qos(unsigned long count) = 0;
    // the queue hands back what it holds and is forgotten
    virtual void flush() = 0;
    // takes the other's queue when this one has none (false, nothing changed, when it has)
    virtual bool assign(Overflow& other) = 0;
};

// The overflow queue on the broker.
class BrokerOverflow : public Overflow {
public:
    BrokerOverflow(Rabbit::Connection* connection, Rabbit::Handler* handler, std::string name)
        : temporary_(connection, handler, std::move(name)) {}

    bool park(std::shared_ptr<Email::Message> const& message) override;
    uint64_t size() const override { return temporary_.size(); }
    uint64_t loaded() const override { return temporary_.loaded(); }
    bool used() const override { return temporary_.used(); }
    bool empty() const override { return temporary_.empty(); }
    bool exists() const override { return temporary_.exists(); }
    void qos(unsigned long count) override { temporary_.qos(count); }
    void flush() override { temporary_.flush(); }
    // the other must be a broker queue as well
    bool assign(Overflow& other) override;

private:
    Rabbit::Temporary temporary_;
};

} // namespace Status
