#pragma once
#include <cstdint>
#include <string>
#include "amqp/deferred/deferred.h"

namespace AMQP {

// The result of one message published through Reliable: exactly one of ack,
// nack followed by lost, returned followed by lost (a mandatory message that the
// broker could route to no queue: it hands it back, then acknowledges it), or lost
// followed by error.
class DeferredPublish : public Deferred {
public:
    // A result that failed from the start belongs to a message that was never
    // handed over: it is lost, and reports so to the lost callback as soon as
    // one is installed, and to every error callback at installation.
    explicit DeferredPublish(bool failed = false) : Deferred(failed), lostAtOnce_(failed) {}

    DeferredPublish& onAck(PublishAckCallback callback) {
        ack_ = std::move(callback);
        return *this;
    }
    DeferredPublish& onNack(PublishNackCallback callback) {
        nack_ = std::move(callback);
        return *this;
    }
    DeferredPublish& onReturned(ReturnedCallback callback) {
        returned_ = std::move(callback);
        return *this;
    }
    DeferredPublish& onLost(PublishLostCallback callback) {
        lost_ = std::move(callback);
        if (lostAtOnce_ && lost_) {
            lostAtOnce_ = false;
            auto report = lost_;
            report();
        }
        return *this;
    }
    DeferredPublish& onError(ErrorCallback callback) {
        Deferred::onError(std::move(callback));
        return *this;
    }
    DeferredPublish& onSuccess(SuccessCallback callback) {
        Deferred::onSuccess(std::move(callback));
        return *this;
    }
    DeferredPublish& onFinalize(FinalizeCallback callback) {
        Deferred::onFinalize(std::move(callback));
        return *this;
    }

    // Whether a lost report of a message that was never handed over still waits
    // for its callback.
    bool lostPending() const { return lostAtOnce_; }

    // Reports of Reliable.
    void reportAck() const {
        if (ack_) ack_();
    }
    void reportNack() const {
        if (nack_) nack_();
    }
    void reportLost() const {
        if (lost_) lost_();
    }
    void reportReturned() const {
        if (returned_) returned_(replyCode_, replyText_);
    }
    // the broker handed the message back: its acknowledgement is no delivery
    void markReturned(int16_t replyCode, std::string const& replyText) {
        bounced_ = true;
        replyCode_ = replyCode;
        replyText_ = replyText;
    }
    bool returned() const { return bounced_; }

private:
    PublishAckCallback ack_;
    PublishNackCallback nack_;
    PublishLostCallback lost_;
    ReturnedCallback returned_;
    bool lostAtOnce_;
    bool bounced_ = false;
    int16_t replyCode_ = 0;
    std::string replyText_;
};

} // namespace AMQP
