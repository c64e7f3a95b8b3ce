#pragma once
#include <string>

namespace AMQP {

class BasicDeliverFrame;
class BasicHeaderFrame;
class BasicReturnFrame;
class BodyFrame;

// Takes the content frames of the message in progress on a channel.
class DeferredReceiver {
public:
    virtual ~DeferredReceiver() = default;

    // a message starts: the exchange and routing key it came through
    virtual void initialize(const std::string &exchange, const std::string &routingKey) = 0;

    virtual void process(BasicHeaderFrame &frame) = 0;
    virtual void process(BodyFrame &frame) = 0;
};

// A receiver that a consumer tag names; a delivery makes it the channel's
// current receiver.
class DeferredConsumer : public DeferredReceiver {
public:
    virtual void process(BasicDeliverFrame &frame) = 0;
    using DeferredReceiver::process;
};

// Takes the messages that the broker hands back to the publisher.
class DeferredRecall : public DeferredReceiver {
public:
    virtual void process(BasicReturnFrame &frame) = 0;
    using DeferredReceiver::process;
};

} // namespace AMQP
