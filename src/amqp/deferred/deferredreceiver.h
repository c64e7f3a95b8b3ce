#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/deferred/callbacks.h"
#include "amqp/deferred/deferred.h"
#include "amqp/fields/message.h"
#include "amqp/deferred/stackptr.h"

namespace AMQP {

class BasicHeaderFrame;
class BodyFrame;
class ChannelImpl;

// Takes the content frames of the message in progress on a channel: the frame
// that starts a message makes a receiver the channel's current one, and the
// content header and body frames that follow go to it until the announced body
// size is reached. The callbacks either stream the message (begin, size,
// headers, data) or take it whole (message, installed by the derived kinds).
class DeferredReceiver : public Deferred {
public:
    DeferredReceiver(ChannelImpl* channel, bool failed) : Deferred(failed), channel_(channel) {}

    DeferredReceiver& onBegin(BeginCallback callback) {
        begin_ = std::move(callback);
        return *this;
    }
    DeferredReceiver& onSize(SizeCallback callback) {
        size_ = std::move(callback);
        return *this;
    }
    DeferredReceiver& onHeaders(HeaderCallback callback) {
        headers_ = std::move(callback);
        return *this;
    }
    // The data is valid only during the call.
    DeferredReceiver& onData(DataCallback callback) {
        data_ = std::move(callback);
        return *this;
    }

    // A message starts: the exchange and routing key it came through.
    virtual void initialize(std::string const& exchange, std::string const& routingKey);

    // The content header and the body frames of the message in progress. Body
    // bytes beyond the announced size are a protocol error; a body that this
    // host cannot hold fails the channel.
    void process(BasicHeaderFrame& frame);
    void process(BodyFrame& frame);

protected:
    // A shared reference to the receiver itself, held while it processes a frame.
    virtual std::shared_ptr<DeferredReceiver> lock() = 0;
    // The message is whole.
    virtual void complete() = 0;

    ChannelImpl* channel() const { return channel_; }
    // Clears the channel's current receiver, when the channel still exists.
    void finish(bool channelAlive);

    uint64_t remaining_ = 0;
    ChannelImpl* channel_;
    BeginCallback begin_;
    SizeCallback size_;
    HeaderCallback headers_;
    DataCallback data_;
    stack_ptr<Message> message_;

private:
    void fail(std::string const& message);
};

// A receiver of messages that carry a delivery tag (consumed and fetched ones).
class DeferredExtReceiver : public DeferredReceiver {
public:
    using DeferredReceiver::DeferredReceiver;

    DeferredExtReceiver& onMessage(MessageCallback callback) {
        messageCallback_ = std::move(callback);
        return *this;
    }
    DeferredExtReceiver& onComplete(CompleteCallback callback) {
        complete_ = std::move(callback);
        return *this;
    }

    void initialize(std::string const& exchange, std::string const& routingKey) override;

protected:
    void complete() override;

    uint64_t deliveryTag_ = 0;
    bool redelivered_ = false;
    MessageCallback messageCallback_;
    CompleteCallback complete_;
};

} // namespace AMQP
