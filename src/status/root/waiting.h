#pragma once
// The messages of a recipient domain that wait for its first domain group, in arrival
// order, bounded by a limit: beyond it messages are parked on the broker instead of
// held in memory. A message that its parking place does not take stays waiting, so
// nothing is lost when the broker is away.
#include <cstdint>
#include <memory>
#include <vector>

namespace Email {
class Message;
class Parking;
} // namespace Email

namespace Status {

class Tag;

class Waiting {
public:
    // the parking place is not owned; the limit 0 means none
    Waiting(Email::Parking* parking, uint64_t limit);
    Waiting(Waiting const&) = delete;
    Waiting& operator=(Waiting const&) = delete;
    virtual ~Waiting() = default;

    // keeps the message, or parks it when the list is full
    void add(std::shared_ptr<Email::Message> const& message);
    // a new limit: a list that is now too long parks from its newest end
    void limit(uint64_t limit);
    // every waiting message, oldest first; the list is empty afterwards
    std::vector<std::shared_ptr<Email::Message>> take();
    // takes the waiting messages whose deadline is at or before the time, oldest first
    std::vector<std::shared_ptr<Email::Message>> expire(double time);
    // the earliest deadline of the waiting messages (0: none)
    double earliest() const;
    // gives up every waiting message, or those that carry the tag
    void release();
    void release(Tag const& tag);

    std::size_t size() const { return messages_.size(); }
    // the waiting messages, oldest first
    std::vector<std::shared_ptr<Email::Message>> const& messages() const { return messages_; }
    // the waiting messages that carry the tag
    std::size_t count(Tag const& tag) const;

private:
    Email::Parking* parking_;
    uint64_t limit_;
    std::vector<std::shared_ptr<Email::Message>> messages_;
};

} // namespace Status
