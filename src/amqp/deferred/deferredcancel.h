#pragma once
#include "amqp/deferred/deferred.h"

namespace AMQP {

class ChannelImpl;

// The result of cancelling a consumer. When the broker confirms, the consumer
// leaves its channel before the callbacks run.
class DeferredCancel : public Deferred {
public:
    DeferredCancel(ChannelImpl* channel, bool failed) : Deferred(failed), channel_(channel) {}

    DeferredCancel& onSuccess(CancelCallback callback) {
        cancel_ = std::move(callback);
        return *this;
    }
    DeferredCancel& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredCancel& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredCancel& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }

    using Deferred::reportSuccess;
    std::shared_ptr<Deferred> const& reportSuccess(std::string const& consumerTag) override;

private:
    ChannelImpl* channel_;
    CancelCallback cancel_;
};

} // namespace AMQP
