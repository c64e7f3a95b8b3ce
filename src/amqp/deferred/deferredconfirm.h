#pragma once
#include "amqp/deferred/deferred.h"

namespace AMQP {

class BasicAckFrame;
class BasicNackFrame;

// Confirm mode of a channel: settled by confirm.select-ok like any request, and
// from then on the receiver of the broker's acks and nacks.
class DeferredConfirm : public Deferred {
public:
    using Deferred::Deferred;

    DeferredConfirm& onAck(AckCallback callback) {
        ack_ = std::move(callback);
        return *this;
    }
    DeferredConfirm& onNack(NackCallback callback) {
        nack_ = std::move(callback);
        return *this;
    }
    DeferredConfirm& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredConfirm& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredConfirm& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }

    void process(BasicAckFrame& frame);
    void process(BasicNackFrame& frame);

private:
    AckCallback ack_;
    NackCallback nack_;
};

} // namespace AMQP
