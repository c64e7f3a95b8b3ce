#include "status/parcel.h"
#include <utility>
#include "email/message.h"

namespace Status {

Parcel::Parcel(std::shared_ptr<Email::Message> message, PipeDomain* domain)
    : message_(std::move(message)), domain_(message_ ? domain : nullptr) {
    if (domain_) domain_->hold();
}

Parcel::Parcel(Parcel const& that) : message_(that.message_), domain_(that.domain_) {
    if (domain_) domain_->hold();
}

Parcel::Parcel(Parcel&& that) noexcept : message_(std::move(that.message_)), domain_(that.domain_) {
    that.domain_ = nullptr;
}

Parcel& Parcel::operator=(Parcel const& that) {
    if (this == &that) return *this;
    if (that.domain_) that.domain_->hold();
    reset();
    message_ = that.message_;
    domain_ = that.domain_;
    return *this;
}

Parcel& Parcel::operator=(Parcel&& that) noexcept {
    if (this == &that) return *this;
    reset();
    message_ = std::move(that.message_);
    domain_ = that.domain_;
    that.domain_ = nullptr;
    return *this;
}

Parcel::~Parcel() { reset(); }

void Parcel::reset() {
    PipeDomain* domain = domain_;
    domain_ = nullptr;
    // the message goes before the count, like the copy it was
    message_.reset();
    if (domain) domain->drop();
}

} // namespace Status
