#include "amqp/deferred.h"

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

} // namespace AMQP
