#pragma once
// The declaration of every broker object the server relies on, queued on one channel
// in a fixed order: the unroutable exchange, queue and binding; the main exchange
// (with the unroutable one as its alternate); the regular queues (outbox, inbox,
// local, dsn, reports, refused, results, failure, success, retry), each bound to the
// main exchange under its own name; and the outbox's eleven delay queues, whose
// expired messages the broker sends back to the outbox. Every refusal is logged; the
// caller learns from the channel's failure whether any happened.
#include <cstdint>

namespace AMQP {
class Channel;
class TcpChannel;
}
namespace Config {
class Rabbit;
}

namespace Rabbit {

class Initialize {
public:
    explicit Initialize(Config::Rabbit const& rabbit) : rabbit_(rabbit) {}
    virtual ~Initialize() = default;

    // queues the whole declaration and returns at once
    void operator()(AMQP::TcpChannel& channel) const;
    // the same on any channel
    void declare(AMQP::Channel& channel) const;

    // the unroutable exchange and queue, the queue bound to the exchange under the
    // same name; nothing for a null or empty name
    void unroutable(AMQP::Channel& channel, char const* name) const;
    // one regular queue and its binding; nothing for a null or empty name
    void regular(AMQP::Channel& channel, char const* name, uint8_t maxpriority) const;
    // one delay queue of the outbox and its binding
    void delayed(AMQP::Channel& channel, char const* outbox, uint64_t seconds) const;
    // every delay queue of the outbox (1, 2, 4, ... 1024 seconds) and its binding
    void delays(AMQP::Channel& channel, char const* outbox) const;

private:
    Config::Rabbit const& rabbit_;
};

} // namespace Rabbit
