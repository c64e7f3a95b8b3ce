#pragma once
// One message on its way to a recipient domain: the shared message together with the
// domain it is addressed to. Every live copy keeps the domain's in-flight count up; the
// count is atomic because copies also end on worker threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Email {

class Message;

// What a deliverable counts on: the number of live deliverables addressed to one
// recipient domain. The recipient-domain node of the delivery tree derives from it.
class InFlight {
public:
    InFlight() = default;
    InFlight(InFlight const&) = delete;
    InFlight& operator=(InFlight const&) = delete;
    virtual ~InFlight() = default;

    std::uint64_t inflight() const { return inflight_.load(); }

private:
    friend class Deliverable;
    std::atomic<std::uint64_t> inflight_{0};
};

class Deliverable {
public:
    // empty: no message, no domain
    Deliverable() = default;
    Deliverable(std::shared_ptr<Message> message, InFlight* domain) : message_(std::move(message)), domain_(domain) {
        acquire();
    }
    Deliverable(Deliverable const& that) : message_(that.message_), domain_(that.domain_) { acquire(); }
    Deliverable(Deliverable&& that) noexcept : message_(std::move(that.message_)), domain_(that.domain_) {
        that.domain_ = nullptr;
    }
    Deliverable& operator=(Deliverable const& that) {
        if (this != &that) {
            if (that.domain_) that.domain_->inflight_.fetch_add(1);
            release();
            message_ = that.message_;
            domain_ = that.domain_;
        }
        return *this;
    }
    Deliverable& operator=(Deliverable&& that) noexcept {
        if (this != &that) {
            release();
            message_ = std::move(that.message_);
            domain_ = that.domain_;
            that.domain_ = nullptr;
        }
        return *this;
    }
    virtual ~Deliverable() { release(); }

    std::shared_ptr<Message> const& message() const { return message_; }
    Message* operator->() const { return message_.get(); }
    Message& operator*() const { return *message_; }
    // the recipient domain (null for an empty deliverable); the tree casts it back to its node
    InFlight* domain() const { return domain_; }
    bool empty() const { return !message_; }
    explicit operator bool() const { return bool(message_); }

private:
    void acquire() {
        if (domain_) domain_->inflight_.fetch_add(1);
    }
    void release() {
        if (domain_) domain_->inflight_.fetch_sub(1);
        domain_ = nullptr;
        message_.reset();
    }

    std::shared_ptr<Message> message_;
    InFlight* domain_ = nullptr;
};

} // namespace Email
