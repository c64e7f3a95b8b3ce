#pragma once
#include "amqp/deferred/deferred.h"

namespace AMQP {

// The result of a queue declaration: the queue's name and counts.
class DeferredQueue : public Deferred {
public:
    using Deferred::Deferred;

    DeferredQueue& onSuccess(QueueCallback callback) {
        queue_ = std::move(callback);
        return *this;
    }
    DeferredQueue& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredQueue& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredQueue& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }

    using Deferred::reportSuccess;
    std::shared_ptr<Deferred> const& reportSuccess(std::string const& name, uint32_t messageCount,
                                                   uint32_t consumerCount) const override {
        if (!queue_) return plainSuccess();
        queue_(name, messageCount, consumerCount);
        return successor();
    }

private:
    QueueCallback queue_;
};

} // namespace AMQP
