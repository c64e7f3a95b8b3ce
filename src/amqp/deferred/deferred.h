#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/deferred/callbacks.h"

namespace AMQP {

// The result of a request that the broker answers. The channel keeps its deferred
// results in a chain in the order of their requests and reports the broker's
// answer (or the channel's failure) to the oldest; the caller installs its
// callbacks right after making the request.
class Deferred {
public:
    explicit Deferred(bool failed = false) : failed_(failed) {}
    Deferred(Deferred const&) = delete;
    Deferred& operator=(Deferred const&) = delete;
    virtual ~Deferred();

    // True while the request has not failed.
    explicit operator bool() const { return !failed_; }

    // Never calls the callback at once, whatever has already happened.
    Deferred& onSuccess(SuccessCallback callback) {
        success_ = std::move(callback);
        return *this;
    }

    // When the request has already failed, the new callback is called at once.
    Deferred& onError(ErrorCallback callback);

    // Runs when the object is destroyed, whatever became of the request.
    Deferred& onFinalize(FinalizeCallback callback) {
        finalize_ = std::move(callback);
        return *this;
    }

    // Reports of the channel; each returns the next deferred of the chain.
    virtual std::shared_ptr<Deferred> const& reportSuccess() const;
    virtual std::shared_ptr<Deferred> const& reportSuccess(std::string const& name,
                                                           uint32_t messageCount,
                                                           uint32_t consumerCount) const;
    virtual std::shared_ptr<Deferred> const& reportSuccess(uint32_t count) const;
    virtual std::shared_ptr<Deferred> const& reportSuccess(uint32_t messageCount,
                                                           uint64_t deliveryTag,
                                                           bool redelivered);
    virtual std::shared_ptr<Deferred> const& reportSuccess(std::string const& consumerTag);

    // Marks the request failed and tells the error callback. A deferred reports an
    // error at most once: a second report (for instance the failure of its channel
    // after the request could not even be sent) only returns the next deferred.
    std::shared_ptr<Deferred> const& reportError(char const* message);

    void add(std::shared_ptr<Deferred> const& next) { next_ = next; }
    void unchain() { next_.reset(); }

    bool failed() const { return failed_; }

protected:
    // The base plain report, callable without virtual dispatch by the kinds.
    std::shared_ptr<Deferred> const& plainSuccess() const {
        if (success_) success_();
        return next_;
    }
    std::shared_ptr<Deferred> const& successor() const { return next_; }

private:
    FinalizeCallback finalize_;
    SuccessCallback success_;
    ErrorCallback error_;
    std::shared_ptr<Deferred> next_;
    bool failed_;
};

} // namespace AMQP
