#include <algorithm>
#include <stdexcept>

#include "amqp/core/channelimpl.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredget.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/basic/basicreturnframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/core/watchable.h"

namespace AMQP {

void DeferredReceiver::initialize(std::string const& exchange, std::string const& routingKey) {
    // nothing of an unfinished earlier message is kept
    message_.reset();
    if (begin_) begin_(exchange, routingKey);
}

void DeferredReceiver::fail(std::string const& message) {
    // nothing more of this message is delivered; the broker keeps it
    message_.reset();
    remaining_ = 0;
    if (channel_) channel_->fail(message.c_str());
}

void DeferredReceiver::process(BasicHeaderFrame& frame) {
    auto self = lock();
    Monitor channel(channel_);
    remaining_ = frame.bodySize();
    if (size_) size_(remaining_);
    if (message_) {
        try {
            message_->setBodySize(remaining_);
        } catch (std::runtime_error const& error) {
            if (!channel.valid()) channel_ = nullptr;
            fail(error.what());
            return;
        }
        message_->set(frame.metaData());
    }
    if (headers_) headers_(frame.metaData());
    if (!channel.valid()) channel_ = nullptr;
    if (remaining_ == 0) complete();
}

void DeferredReceiver::process(BodyFrame& frame) {
    auto self = lock();
    Monitor channel(channel_);
    // the channel has checked the size against the content header
    uint64_t size = std::min<uint64_t>(frame.payloadSize(), remaining_);
    remaining_ -= size;
    if (data_) data_(frame.payload(), size);
    if (message_) {
        try {
            message_->append(frame.payload(), size);
        } catch (std::runtime_error const& error) {
            if (!channel.valid()) channel_ = nullptr;
            fail(error.what());
            return;
        }
    }
    if (!channel.valid()) channel_ = nullptr;
    if (remaining_ == 0) complete();
}

void DeferredReceiver::finish(bool channelAlive) {
    message_.reset();
    if (channelAlive && channel_) channel_->install(std::shared_ptr<DeferredReceiver>());
}

void DeferredExtReceiver::initialize(std::string const& exchange, std::string const& routingKey) {
    DeferredReceiver::initialize(exchange, routingKey);
    if (messageCallback_) message_.construct(exchange, routingKey);
}

void DeferredExtReceiver::complete() {
    Monitor channel(channel_);
    if (message_ && messageCallback_) messageCallback_(*message_, deliveryTag_, redelivered_);
    if (complete_) complete_(deliveryTag_, redelivered_);
    finish(channel.valid());
}

void DeferredConsumer::process(BasicDeliverFrame& frame) {
    auto self = shared_from_this();
    channel_->install(self);
    deliveryTag_ = frame.deliveryTag();
    redelivered_ = frame.redelivered();
    initialize(frame.exchange(), frame.routingKey());
}

std::shared_ptr<Deferred> const& DeferredConsumer::reportSuccess(std::string const& consumerTag) {
    channel_->install(consumerTag, shared_from_this());
    if (!consume_) return plainSuccess();
    consume_(consumerTag);
    return successor();
}

std::shared_ptr<Deferred> const& DeferredGet::reportSuccess() const {
    if (count_) count_(0);
    if (empty_) empty_();
    return successor();
}

std::shared_ptr<Deferred> const& DeferredGet::reportSuccess(uint32_t messageCount, uint64_t deliveryTag,
                                                            bool redelivered) {
    channel_->install(shared_from_this());
    deliveryTag_ = deliveryTag;
    redelivered_ = redelivered;
    if (count_) count_(messageCount);
    return successor();
}

void DeferredGet::complete() {
    if (channel_) {
        Monitor channel(channel_);
        channel_->flush();
        if (!channel.valid()) channel_ = nullptr;
    }
    DeferredExtReceiver::complete();
}

void DeferredRecall::process(BasicReturnFrame& frame) {
    auto self = shared_from_this();
    channel_->install(self);
    replyCode_ = frame.replyCode();
    replyText_ = frame.replyText();
    Monitor channel(channel_);
    if (returned_) returned_(replyCode_, replyText_);
    if (!channel.valid()) channel_ = nullptr;
    DeferredReceiver::initialize(frame.exchange(), frame.routingKey());
    if (messageCallback_) message_.construct(frame.exchange(), frame.routingKey());
}

void DeferredRecall::complete() {
    Monitor channel(channel_);
    if (message_ && messageCallback_) messageCallback_(*message_, replyCode_, replyText_);
    if (complete_) complete_();
    replyText_.clear();
    finish(channel.valid());
}

} // namespace AMQP
