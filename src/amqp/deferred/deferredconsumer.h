#pragma once
#include "amqp/deferred/deferredreceiver.h"

namespace AMQP {

class BasicDeliverFrame;

// The result of basic.consume. Once the broker confirms it, the channel keeps
// the consumer under its tag, and every delivery for that tag makes it the
// channel's current receiver.
class DeferredConsumer : public DeferredExtReceiver, public std::enable_shared_from_this<DeferredConsumer> {
public:
    using DeferredExtReceiver::DeferredExtReceiver;

    // With the consumer tag of the broker's answer.
    DeferredConsumer& onSuccess(ConsumeCallback callback) {
        consume_ = std::move(callback);
        return *this;
    }
    DeferredConsumer& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredConsumer& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredConsumer& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }
    DeferredConsumer& onBegin(BeginCallback callback) {
        DeferredReceiver::onBegin(std::move(callback));
        return *this;
    }
    DeferredConsumer& onSize(SizeCallback callback) {
        DeferredReceiver::onSize(std::move(callback));
        return *this;
    }
    DeferredConsumer& onHeaders(HeaderCallback callback) {
        DeferredReceiver::onHeaders(std::move(callback));
        return *this;
    }
    DeferredConsumer& onData(DataCallback callback) {
        DeferredReceiver::onData(std::move(callback));
        return *this;
    }
    DeferredConsumer& onMessage(MessageCallback callback) {
        DeferredExtReceiver::onMessage(std::move(callback));
        return *this;
    }
    DeferredConsumer& onComplete(CompleteCallback callback) {
        DeferredExtReceiver::onComplete(std::move(callback));
        return *this;
    }

    // basic.deliver: a message for this consumer starts.
    void process(BasicDeliverFrame& frame);
    using DeferredReceiver::process;

    using Deferred::reportSuccess;
    std::shared_ptr<Deferred> const& reportSuccess(std::string const& consumerTag) override;

protected:
    std::shared_ptr<DeferredReceiver> lock() override { return shared_from_this(); }

private:
    ConsumeCallback consume_;
};

} // namespace AMQP
