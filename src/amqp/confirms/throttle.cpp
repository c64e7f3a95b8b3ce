/*
 * Decides for each frame of a publish whether it goes to the channel or waits in a queue, and
 * sends waiting messages as confirms free places. A sent tag stays in open_ until an ack or nack
 * removes it, which in turn starts flush. The base class's hooks run after the throttle's own
 * state is up to date.
 */
#include "amqp/confirms/throttle.h"

#include "amqp/core/channelimpl.h"

#include <algorithm>

namespace AMQP {

Throttle::Throttle(Channel& channel, uint64_t limit) : Tagger(channel), limit_(limit) {}

Throttle::~Throttle() = default;

bool Throttle::send(uint64_t tag, Frame const& frame) {
    // Later frames of a started message pass even at the limit, because their tag equals last_.
    // Behind a non-empty queue everything waits, so that no message overtakes another.
    if (!queue_.empty() || (open_.size() >= limit_ && tag != last_)) {
        if (queue_.empty() || queue_.back().first != tag) {
            ++waitingMessages_;
            queue_.emplace_back(tag, CopiedBuffer(messageBytes_));
        }
        queue_.back().second.add(frame);
        return true;
    }
    last_ = tag;
    opened(tag);
    return Tagger::send(tag, frame);
}

uint64_t Throttle::flush(uint64_t max) {
    uint64_t count = 0;
    Monitor monitor(this);
    while (!queue_.empty()) {
        auto& front = queue_.front();
        if (front.first != last_) {
            if (max != 0 && count >= max) break;
            ++count;
            last_ = front.first;
            opened(last_);
            --waitingMessages_;
        }
        // Taken off the queue before the send, since a handler running inside it may change the
        // queue or destroy this object.
        CopiedBuffer buffer = std::move(front.second);
        queue_.pop_front();
        channel_->send(std::move(buffer));
        if (!monitor.valid()) break;
    }
    return count;
}

bool Throttle::release(uint64_t tag, bool multiple) {
    forget(tag, multiple);
    if (open_.size() >= limit_) return true;
    Monitor monitor(this);
    // The difference is at least 1 here, so flush does not get the 0 that means all: limit 10 with
    // 7 open starts up to 3.
    flush(limit_ - open_.size());
    return monitor.valid();
}

void Throttle::onAck(uint64_t tag, bool multiple) {
    if (release(tag, multiple)) Tagger::onAck(tag, multiple);
}

void Throttle::onNack(uint64_t tag, bool multiple) {
    if (release(tag, multiple)) Tagger::onNack(tag, multiple);
}

void Throttle::reportError(char const* message) {
    queue_.clear();
    waitingMessages_ = 0;
    open_.clear();
    // Tags start at 1, so 0 matches no message.
    last_ = 0;
    Tagger::reportError(message);
}

void Throttle::discard(uint64_t tag) {
    bool removed = false;
    if (!queue_.empty() && queue_.back().first == tag) {
        queue_.pop_back();
        removed = true;
    }
    if (removed) --waitingMessages_;
    if (last_ == tag) {
        forget(tag, false);
        last_ = 0;
    }
}

void Throttle::opened(uint64_t tag) {
    if (open_.empty() || open_.back() < tag) {
        open_.push_back(tag);
        return;
    }
    // Later frames of a message find their tag here and add nothing.
    auto it = std::lower_bound(open_.begin(), open_.end(), tag);
    if (it == open_.end() || *it != tag) open_.insert(it, tag);
}

void Throttle::forget(uint64_t tag, bool multiple) {
    if (multiple) {
        // With 2, 3 and 5 open, tag 3 leaves only 5.
        open_.erase(open_.begin(), std::upper_bound(open_.begin(), open_.end(), tag));
        return;
    }
    auto it = std::lower_bound(open_.begin(), open_.end(), tag);
    if (it != open_.end() && *it == tag) open_.erase(it);
}

} // namespace AMQP
