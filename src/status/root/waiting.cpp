/*
 * Keeps messages in a vector with the oldest in front, and passes those beyond the limit to the
 * parking place. New messages enter at the back through add(), and limit() parks from that same
 * end, so the oldest stay in memory. The other methods hand over, drop or inspect what is held.
 */
#include "status/root/waiting.h"
#include <algorithm>
#include "email/message/message.h"
#include "status/core/tag.h"

namespace Status {

namespace {

bool carries(Email::Message const& message, Tag const& tag) {
    for (auto const& own : Tags::of(message.document()))
        if (own == tag) return true;
    return false;
}

} // namespace

Waiting::Waiting(Email::Parking* parking, uint64_t limit) : parking_(parking), limit_(limit) {}

void Waiting::add(std::shared_ptr<Email::Message> const& message) {
    // The order of the tests matters: park() is tried only when the list is full. With limit 2 and
    // two messages held, a third is parked, or kept as the third if refused.
    if (limit_ != 0 && messages_.size() >= limit_ && message->park(parking_)) return;
    messages_.push_back(message);
}

void Waiting::limit(uint64_t limit) {
    limit_ = limit;
    // Without this return, limit 0 would make the loop below park everything.
    if (limit_ == 0) return;
    // newest first; one the broker does not take stays (and so do the older ones)
    while (messages_.size() > limit_ && messages_.back()->park(parking_)) messages_.pop_back();
}

std::vector<std::shared_ptr<Email::Message>> Waiting::take() {
    std::vector<std::shared_ptr<Email::Message>> taken;
    taken.swap(messages_);
    return taken;
}

std::vector<std::shared_ptr<Email::Message>> Waiting::expire(double time) {
    std::vector<std::shared_ptr<Email::Message>> due;
    std::erase_if(messages_, [&](auto const& message) {
        double deadline = message->expires();
        // A deadline of 0 or less means none. At time 100, a deadline of 100 is due and 101 stays.
        if (deadline <= 0 || deadline > time) return false;
        due.push_back(message);
        return true;
    });
    return due;
}

double Waiting::earliest() const {
    double earliest = 0;
    for (auto const& message : messages_) {
        double deadline = message->expires();
        if (deadline > 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
    }
    return earliest;
}

void Waiting::release() { messages_.clear(); }

void Waiting::release(Tag const& tag) {
    // One matching tag is enough to drop a message, whatever other tags it carries.
    std::erase_if(messages_, [&](auto const& message) { return carries(*message, tag); });
}

std::size_t Waiting::count(Tag const& tag) const {
    return std::count_if(messages_.begin(), messages_.end(),
                         [&](auto const& message) { return carries(*message, tag); });
}

} // namespace Status
