#pragma once
#include "amqp/deferred/deferredreceiver.h"

namespace AMQP {

class BasicReturnFrame;

// The channel's one receiver of the messages that the broker hands back to the
// publisher (mandatory messages without a route). It never joins the chain of
// deferred results, so it never reports success or error.
class DeferredRecall : public DeferredReceiver, public std::enable_shared_from_this<DeferredRecall> {
public:
    using DeferredReceiver::DeferredReceiver;

    DeferredRecall& onMessage(ReturnCallback callback) {
        messageCallback_ = std::move(callback);
        return *this;
    }
    DeferredRecall& onReturned(ReturnedCallback callback) {
        returned_ = std::move(callback);
        return *this;
    }
    DeferredRecall& onComplete(RecallCompleteCallback callback) {
        complete_ = std::move(callback);
        return *this;
    }
    DeferredRecall& onBegin(BeginCallback callback) {
        DeferredReceiver::onBegin(std::move(callback));
        return *this;
    }
    DeferredRecall& onSize(SizeCallback callback) {
        DeferredReceiver::onSize(std::move(callback));
        return *this;
    }
    DeferredRecall& onHeaders(HeaderCallback callback) {
        DeferredReceiver::onHeaders(std::move(callback));
        return *this;
    }
    DeferredRecall& onData(DataCallback callback) {
        DeferredReceiver::onData(std::move(callback));
        return *this;
    }

    // basic.return: a returned message starts.
    void process(BasicReturnFrame& frame);
    using DeferredReceiver::process;

protected:
    std::shared_ptr<DeferredReceiver> lock() override { return shared_from_this(); }
    void complete() override;

private:
    int16_t replyCode_ = 0;
    std::string replyText_;
    ReturnCallback messageCallback_;
    ReturnedCallback returned_;
    RecallCompleteCallback complete_;
};

} // namespace AMQP
