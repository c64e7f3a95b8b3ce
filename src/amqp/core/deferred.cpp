#include "amqp/deferred/deferred.h"

#include "amqp/core/channelimpl.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconfirm.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basicnackframe.h"

namespace AMQP {

Deferred::~Deferred() {
    if (finalize_) finalize_();
}

Deferred& Deferred::onError(ErrorCallback callback) {
    error_ = std::move(callback);
    if (failed_ && error_) error_("Frame could not be sent");
    return *this;
}

std::shared_ptr<Deferred> const& Deferred::reportSuccess() const {
    return plainSuccess();
}

std::shared_ptr<Deferred> const& Deferred::reportSuccess(std::string const&, uint32_t, uint32_t) const {
    return reportSuccess();
}

std::shared_ptr<Deferred> const& Deferred::reportSuccess(uint32_t) const {
    return reportSuccess();
}

std::shared_ptr<Deferred> const& Deferred::reportSuccess(uint32_t, uint64_t, bool) {
    return static_cast<Deferred const*>(this)->reportSuccess();
}

std::shared_ptr<Deferred> const& Deferred::reportSuccess(std::string const&) {
    return static_cast<Deferred const*>(this)->reportSuccess();
}

std::shared_ptr<Deferred> const& Deferred::reportError(char const* message) {
    if (failed_) return next_;
    failed_ = true;
    if (error_) error_(message);
    return next_;
}

std::shared_ptr<Deferred> const& DeferredCancel::reportSuccess(std::string const& consumerTag) {
    // may release the consumer, whose finalize callback then runs first
    channel_->uninstall(consumerTag);
    if (!cancel_) return plainSuccess();
    cancel_(consumerTag);
    return successor();
}

void DeferredConfirm::process(BasicAckFrame& frame) {
    if (ack_) ack_(frame.deliveryTag(), frame.multiple());
}

void DeferredConfirm::process(BasicNackFrame& frame) {
    if (nack_) nack_(frame.deliveryTag(), frame.multiple(), frame.requeue());
}

} // namespace AMQP
