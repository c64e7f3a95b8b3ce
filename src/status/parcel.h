#pragma once
// A message that a connection slot carries or keeps waiting: the shared message and
// the recipient domain it belongs to. Every copy counts as one more message of the
// domain in flight; destroying a copy counts it down. Copies are made and destroyed on
// the main loop only (the slot's worker marks a carried message settled instead).
#include <memory>
#include "status/pipeowners.h"

namespace Email {
class Message;
}

namespace Status {

class Parcel {
public:
    // empty: no message, no domain
    Parcel() = default;
    Parcel(std::shared_ptr<Email::Message> message, PipeDomain* domain);
    Parcel(Parcel const& that);
    Parcel(Parcel&& that) noexcept;
    Parcel& operator=(Parcel const& that);
    Parcel& operator=(Parcel&& that) noexcept;
    virtual ~Parcel();

    bool empty() const { return message_ == nullptr; }
    explicit operator bool() const { return message_ != nullptr; }
    std::shared_ptr<Email::Message> const& message() const { return message_; }
    PipeDomain* domain() const { return domain_; }
    // drops message and domain (the domain counts one message less in flight)
    void reset();

private:
    std::shared_ptr<Email::Message> message_;
    PipeDomain* domain_ = nullptr;
};

} // namespace Status
