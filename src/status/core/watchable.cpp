#include "status/core/watchable.h"
#include <algorithm>
#include <utility>
#include "status/core/monitor.h"

namespace Status {

namespace {
// the loop's lowest priority: the ticker yields to every other pending event
constexpr int lowest = -2;
} // namespace

Ticker::Ticker(Parent* parent, Clock const* clock)
    : timer_(this, 0.0, 1.0), idle_(this), parent_(parent), next_(static_cast<int64_t>(clock->now() - 1.0)),
      clock_(clock) {
    timer_.priority(lowest);
    idle_.priority(lowest);
    if (clock->loop()) timer_.start(clock->loop());
}

void Ticker::tick() {
    if (next_ < clock_->second()) {
        int64_t second = next_++;
        parent_->onTick(second);
    } else {
        idle_.stop();
    }
}

void Ticker::onExpired() {
    int64_t now = clock_->second();
    if (now - next_ > 4) {
        // the parent may drop its ticker while it is told
        Tavolen::Event::Monitor alive(this);
        while (alive.valid() && next_ < now) tick();
        return;
    }
    if (!idle_.active() && clock_->loop()) idle_.start(clock_->loop());
}

void Ticker::onIdle() { tick(); }

Watchable::~Watchable() = default;

void Watchable::onTick(int64_t second) {
    if (!subscribers_.empty()) {
        ActiveMonitors monitors(&subscribers_);
        onOutdated(&monitors, second, false);
    }
    for (auto it = tagSubscribers_.begin(); it != tagSubscribers_.end();) {
        Tag tag = it->first;
        auto range = tagSubscribers_.equal_range(tag);
        TagMonitors monitors(range);
        onOutdated(&monitors, tag, second, false);
        it = tagSubscribers_.upper_bound(tag);
    }
}

void Watchable::notify(Events::Message const& event) const {
    for (auto* monitor : subscribers_) monitor->notify(event);
    for (auto const& entry : tagSubscribers_) entry.second->notify(event);
}

void Watchable::notify(Tag const& tag, Events::Message const& event) const {
    for (auto* monitor : subscribers_) monitor->notify(event);
    auto range = tagSubscribers_.equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) it->second->notify(event);
}

bool Watchable::monitored(bool tags) const {
    if (!subscribers_.empty()) return true;
    return tags && !tagSubscribers_.empty();
}

void Watchable::subscribe(Web::Monitor* monitor) {
    onConnected(monitor);
    subscribers_.push_back(monitor);
    started();
}

void Watchable::subscribe(Tag const& tag, Web::Monitor* monitor) {
    onConnected(monitor, tag);
    tagSubscribers_.emplace(tag, monitor);
    started();
}

void Watchable::started() {
    if (ticker_) return;
    ticker_ = std::make_unique<Ticker>(this, clock_);
    onMonitored(true);
}

void Watchable::stopped() {
    ticker_.reset();
    onMonitored(false);
}

void Watchable::unsubscribe(Web::Monitor* monitor) {
    std::erase(subscribers_, monitor);
    std::erase_if(tagSubscribers_, [monitor](auto const& entry) { return entry.second == monitor; });
    if (monitored(true)) return;
    stopped();
}

void Watchable::transfer(Watchable* other) {
    if (other == this) return;
    std::vector<Web::Monitor*> plain;
    plain.swap(subscribers_);
    for (auto* monitor : plain) monitor->subscribe(other, false);
    std::multimap<Tag, Web::Monitor*> tagged;
    tagged.swap(tagSubscribers_);
    for (auto const& [tag, monitor] : tagged) monitor->subscribe(other, tag, false);
    stopped();
}

void ActiveMonitors::notify(Events::Message const& event) const {
    for (auto* monitor : *subscribers_)
        if (monitor->position() == 0) monitor->notify(event);
}

void TagMonitors::notify(Events::Message const& event) const {
    for (auto it = range_.first; it != range_.second; ++it)
        if (it->second->position() == 0) it->second->notify(event);
}

} // namespace Status
