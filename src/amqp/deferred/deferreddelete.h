#pragma once
#include "amqp/deferred/deferred.h"

namespace AMQP {

// The result of a queue deletion or purge: the number of messages removed.
class DeferredDelete : public Deferred {
public:
    using Deferred::Deferred;

    DeferredDelete& onSuccess(DeleteCallback callback) {
        delete_ = std::move(callback);
        return *this;
    }
    DeferredDelete& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredDelete& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredDelete& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }

    using Deferred::reportSuccess;
    std::shared_ptr<Deferred> const& reportSuccess(uint32_t messageCount) const override {
        if (!delete_) return plainSuccess();
        delete_(messageCount);
        return successor();
    }

private:
    DeleteCallback delete_;
};

} // namespace AMQP
