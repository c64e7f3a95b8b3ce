#pragma once

namespace AMQP {

class BasicDeliverFrame;
class BasicHeaderFrame;
class BodyFrame;

// Takes the content frames of the message in progress on a channel.
class DeferredReceiver {
public:
    virtual ~DeferredReceiver() = default;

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

} // namespace AMQP
