#pragma once
#include "amqp/deferred/deferredreceiver.h"

namespace AMQP {

// The result of basic.get: either the queue was empty, or the message that
// follows basic.get-ok goes to this receiver.
class DeferredGet : public DeferredExtReceiver, public std::enable_shared_from_this<DeferredGet> {
public:
    using DeferredExtReceiver::DeferredExtReceiver;

    DeferredGet& onEmpty(EmptyCallback callback) {
        empty_ = std::move(callback);
        return *this;
    }
    // The number of messages left in the queue (0 when it was empty).
    DeferredGet& onCount(CountCallback callback) {
        count_ = std::move(callback);
        return *this;
    }
    DeferredGet& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredGet& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredGet& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }
    DeferredGet& onBegin(BeginCallback callback) {
        DeferredReceiver::onBegin(std::move(callback));
        return *this;
    }
    DeferredGet& onSize(SizeCallback callback) {
        DeferredReceiver::onSize(std::move(callback));
        return *this;
    }
    DeferredGet& onHeaders(HeaderCallback callback) {
        DeferredReceiver::onHeaders(std::move(callback));
        return *this;
    }
    DeferredGet& onData(DataCallback callback) {
        DeferredReceiver::onData(std::move(callback));
        return *this;
    }
    DeferredGet& onMessage(MessageCallback callback) {
        DeferredExtReceiver::onMessage(std::move(callback));
        return *this;
    }
    DeferredGet& onComplete(CompleteCallback callback) {
        DeferredExtReceiver::onComplete(std::move(callback));
        return *this;
    }

    // basic.get-empty
    std::shared_ptr<Deferred> const& reportSuccess() const override;
    // basic.get-ok: the get becomes the channel's current receiver
    std::shared_ptr<Deferred> const& reportSuccess(uint32_t messageCount, uint64_t deliveryTag,
                                                   bool redelivered) override;
    using Deferred::reportSuccess;

protected:
    std::shared_ptr<DeferredReceiver> lock() override { return shared_from_this(); }
    void complete() override;

private:
    EmptyCallback empty_;
    CountCallback count_;
};

} // namespace AMQP
