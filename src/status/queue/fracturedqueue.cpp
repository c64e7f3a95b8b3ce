#include "status/queue/fracturedqueue.h"
#include <iterator>
#include <vector>
#include "base/toolbox/random.h"
#include "email/message/message.h"

namespace Status {

FracturedQueue::FracturedQueue(QueueTree* root, QueueGroup* group, Handler* handler, uint64_t limit)
    : root_(root), group_(group), handler_(handler), main_(std::make_unique<Queue>(root, this, group, limit)),
      limit_(limit) {}

Queue* FracturedQueue::subqueue(Email::Ips const& ips) {
    auto found = subqueues_.find(ips);
    if (found != subqueues_.end()) return found->second.get();
    // a new part starts unpaused, whatever the group's pause
    auto queue = std::make_unique<Queue>(root_, this, ips, group_, limit_);
    Queue* raw = queue.get();
    subqueues_.emplace(ips, std::move(queue));
    for (std::size_t i = 0; i < ips.size(); ++i) index_.emplace(ips[i], raw);
    return raw;
}

void FracturedQueue::append(Email::Deliverable const& message) {
    auto const& ips = message->ips();
    if (ips.empty()) main_->append(message);
    else subqueue(ips)->append(message);
}

void FracturedQueue::prepend(Email::Deliverable const& message) {
    auto const& ips = message->ips();
    if (ips.empty()) main_->prepend(message);
    else subqueue(ips)->prepend(message);
}

bool FracturedQueue::run() {
    running_ = 0;
    parts([this](Queue& queue) {
        if (queue.run()) ++running_;
    });
    return running_ != 0;
}

void FracturedQueue::limit(uint64_t limit) {
    if (limit == limit_) return;
    limit_ = limit;
    parts([limit](Queue& queue) { queue.limit(limit); });
}

void FracturedQueue::paused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    parts([paused](Queue& queue) { queue.paused(paused); });
}

void FracturedQueue::release(bool all) {
    main_->release(all);
    if (all) clear();
    else
        for (auto& [ips, queue] : subqueues_) queue->release(false);
}

void FracturedQueue::release(Tag const& tag) {
    parts([&tag](Queue& queue) { queue.release(tag); });
}

Email::Deliverable FracturedQueue::extract_one(Tavolen::Dns::IpAddress const& address,
                                                Queue::Condition const& condition) {
    auto [first, last] = index_.equal_range(address);
    std::vector<Queue*> candidates;
    for (auto it = first; it != last; ++it) candidates.push_back(it->second);
    std::size_t n = candidates.size();
    if (n != 0) {
        std::size_t k = static_cast<std::size_t>(Tavolen::Toolbox::Random::rand()) % n;
        for (std::size_t i = 0; i < n; ++i) {
            Email::Deliverable found = candidates[(k + i) % n]->extract_one(condition);
            if (found) return found;
        }
    }
    return main_->extract_one(condition);
}

bool FracturedQueue::empty() const {
    bool result = true;
    parts([&result](Queue const& queue) { result = result && queue.size() == 0; });
    return result;
}

bool FracturedQueue::empty(Tavolen::Dns::IpAddress const& address) const {
    bool result = true;
    parts([&](Queue const& queue) { result = result && queue.empty(address); });
    return result;
}

uint64_t FracturedQueue::inmemory() const {
    uint64_t total = 0;
    parts([&total](Queue const& queue) { total += queue.size(); });
    return total;
}

uint64_t FracturedQueue::inmemory(Tag const& tag) const {
    uint64_t total = 0;
    parts([&](Queue const& queue) { total += queue.inmemory(tag); });
    return total;
}

uint64_t FracturedQueue::inmemory(std::function<void(Tag const&, unsigned long)> const& function) const {
    uint64_t total = 0;
    parts([&](Queue const& queue) { total += queue.inmemory(function); });
    return total;
}

uint64_t FracturedQueue::inrabbit() const {
    uint64_t total = 0;
    parts([&total](Queue const& queue) { total += queue.overflow().size(); });
    return total;
}

uint64_t FracturedQueue::total() const { return inmemory() + inrabbit(); }

void FracturedQueue::unindex(Queue const* queue) {
    for (auto it = index_.begin(); it != index_.end();) {
        if (it->second == queue) it = index_.erase(it);
        else ++it;
    }
}

void FracturedQueue::remove(Tavolen::Dns::IpAddress const& address, Queue const* queue) {
    auto [first, last] = index_.equal_range(address);
    for (auto it = first; it != last; ++it) {
        if (it->second != queue) continue;
        index_.erase(it);
        return;
    }
}

void FracturedQueue::cleanup() {
    main_->cleanup();
    for (auto it = subqueues_.begin(); it != subqueues_.end();) {
        Queue* queue = it->second.get();
        queue->cleanup();
        if (queue->size() != 0 || queue->overflow().used()) {
            ++it;
            continue;
        }
        for (std::size_t i = 0; i < it->first.size(); ++i) remove(it->first[i], queue);
        it = subqueues_.erase(it);
    }
}

void FracturedQueue::clear() {
    // given up through the parts, so that their flushes reach the counts
    for (auto& [ips, queue] : subqueues_) queue->release(true);
    subqueues_.clear();
    index_.clear();
}

void FracturedQueue::transfer(FracturedQueue& other) {
    main_->transfer(*other.main_);
    for (auto it = subqueues_.begin(); it != subqueues_.end();) {
        Queue* queue = it->second.get();
        auto found = other.subqueues_.find(it->first);
        if (found == other.subqueues_.end()) {
            // moves with its map entry and its index entries
            queue->group(other.group_);
            queue->handler(&other);
            unindex(queue);
            for (std::size_t i = 0; i < it->first.size(); ++i) other.index_.emplace(it->first[i], queue);
            other.subqueues_.emplace(it->first, std::move(it->second));
            it = subqueues_.erase(it);
        } else {
            // the other lists its own sub-queue under the same addresses; this one goes
            // with the release below
            queue->transfer(*found->second);
            unindex(queue);
            ++it;
        }
    }
    other.running_ = 0;
    other.overflowing_ = 0;
    other.parts([&other](Queue const& queue) {
        if (queue.running()) ++other.running_;
        if (queue.overflow().exists()) ++other.overflowing_;
    });

    release(true);
    if (overflowing_ != 0 && handler_) handler_->onFlushed(this);
    overflowing_ = 0;
    uint64_t was = running_;
    running_ = main_->running() ? 1 : 0;
    if (was != 0 && running_ == 0 && handler_) handler_->onStopped(this);
}

void FracturedQueue::onOverflow(Queue*) {
    if (overflowing_++ == 0 && handler_) handler_->onOverflow(this);
}

void FracturedQueue::onFlushed(Queue*) {
    // a part that was never counted cannot take the count below zero
    if (overflowing_ == 0) return;
    if (overflowing_-- == 1 && handler_) handler_->onFlushed(this);
}

void FracturedQueue::onStopped(Queue*) {
    if (running_ == 0) return;
    if (running_-- == 1 && handler_) handler_->onStopped(this);
}

} // namespace Status
