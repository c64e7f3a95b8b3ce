/*
 * Counts messages by the second at which they are due, on a thread with its own event loop.
 * Producers only queue a record under the mutex and wake the loop, which moves the records into
 * ring counters for the total, each domain and each tag. A timer drops counters that have run
 * empty, and the monitor's callback turns the counters into an event for the watchers.
 */
#include "rabbit/clients/statistics.h"
#include <cmath>
#include <memory>
#include "base/toolbox/threadproperties.h"
#include "rabbit/common/outboxes.h"

namespace Rabbit {

namespace {

// Rounds down, so 12.9 belongs to second 12.
int64_t second(double time) { return int64_t(std::floor(time)); }

} // namespace

Counter::Counter(Tavolen::Event::Loop const* loop) : Counter(loop, second(loop->now())) {}

Counter::Counter(Tavolen::Event::Loop const* loop, int64_t now) : loop_(loop), time_(now), slots_(slots, 0) {}

int64_t Counter::now() const { return loop_ ? second(loop_->now()) : time_; }

// Slots are reused modulo the ring size, so those of elapsed seconds must be emptied before they
// stand for new ones. Going from 1000 to 1003 clears seconds 1000 to 1002, whose slots then serve
// 2025 to 2027. It is const because reading a total also has to drop what has passed.
void Counter::update(int64_t now) const {
    if (time_ >= now) return;
    int64_t delta = now - time_;
    // After a full turn or more nothing in the ring is still current, so clearing it at once
    // replaces a loop over each elapsed second.
    if (delta >= slots) {
        std::fill(slots_.begin(), slots_.end(), 0);
        total_ = 0;
        time_ = now;
        return;
    }
    for (int64_t s = time_; s < now; ++s) {
        int64_t& slot = slots_[size_t(s % slots)];
        total_ -= slot;
        slot = 0;
    }
    time_ = now;
}

void Counter::increment(int64_t second) { increment(second, now()); }

void Counter::increment(int64_t second, int64_t now) {
    update(now);
    // past seconds are not counted; one beyond the ring would share the current slot
    if (second < time_ || second >= time_ + slots) return;
    ++slots_[size_t(second % slots)];
    ++total_;
}

// Reads the ring as it stands without moving it forward, so call update first when time may have
// passed.
int64_t Counter::at(int64_t second) const {
    if (second < time_ || second >= time_ + slots) return 0;
    return slots_[size_t(second % slots)];
}

int64_t Counter::total() const { return total(now()); }

int64_t Counter::total(int64_t now) const {
    update(now);
    return total_;
}

Statistics::Statistics(Outboxes const& outboxes, Watchers& watchers)
    : loop_(),
      totals_(&loop_),
      outboxes_(outboxes),
      wakeup_(&loop_, this),
      cleanup_(&loop_, this, 60.0, 60.0),
      monitor_(this, watchers, &loop_) {
    // Started in the body, when the loop and the watchers the thread works with are all
    // constructed.
    thread_ = std::thread([this]() { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("rabbit-stats");
}

Statistics::~Statistics() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The flag is set before the wakeup, so the loop thread sees it in onSynchronize, stops
        // its watchers and lets run return; only then can the join finish.
        stopping_ = true;
    }
    wakeup_.synchronize();
    if (thread_.joinable()) thread_.join();
}

void Statistics::run() { loop_.run(); }

void Statistics::add(Tavolen::Dns::Hostname const& domain, Status::Tags const& tags, double time) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(Info{domain, tags, time});
    }
    wakeup_.synchronize();
}

void Statistics::onSynchronize() {
    std::vector<Info> taken;
    bool stopping;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The swap keeps the lock short: counting happens outside it, and producers can go on
        // adding meanwhile.
        taken.swap(pending_);
        stopping = stopping_;
    }
    if (stopping) {
        // the loop's run ends: the monitor's timer does not keep it
        wakeup_.stop();
        cleanup_.stop();
        // Records taken in this last round are dropped uncounted.
        return;
    }
    for (auto const& info : taken) {
        int64_t t = second(info.time);
        totals_.increment(t);
        // A message without a domain still counts in the total and under its tags.
        if (!info.domain.empty()) {
            auto it = domains_.find(info.domain);
            if (it == domains_.end()) it = domains_.emplace(info.domain, Counter(&loop_)).first;
            it->second.increment(t);
        }
        for (auto const& tag : info.tags) {
            auto it = tags_.find(tag);
            if (it == tags_.end()) it = tags_.emplace(tag, Counter(&loop_)).first;
            it->second.increment(t);
        }
    }
}

void Statistics::onExpired() {
    // Calling total() first moves the counter to the current second, so a counter whose messages
    // have all come due reads zero and goes. Without this the maps would keep an entry for each
    // domain and tag ever seen.
    std::erase_if(domains_, [](auto const& entry) { return entry.second.total() == 0; });
    std::erase_if(tags_, [](auto const& entry) { return entry.second.total() == 0; });
}

void Statistics::onOutdated(Watchers& watchers) {
    watchers.append(std::make_shared<Events::Statistics>(totals_, domains_, tags_));
}

} // namespace Rabbit

namespace Events {

Statistics::Statistics(Rabbit::Counter const& totals, Rabbit::Statistics::Domains const& domains,
                       Rabbit::Statistics::Tags const& tags)
    : Message("rabbit-statistics") {
    using Tavolen::JSON::Value;
    // One time serves the whole array, so entry 0 is this second and entry i is i seconds later,
    // even if the clock moves on. The update is needed because at() does not advance the ring.
    int64_t now = totals.now();
    totals.update(now);
    Value array(fjson_type_array);
    for (int64_t i = 0; i < 1024; ++i) array.append(Value(static_cast<long long>(totals.at(now + i))));
    set("totals", array);
    Value byDomain(fjson_type_object);
    for (auto const& [domain, counter] : domains) {
        int64_t total = counter.total();
        // Counters that ran empty since the last cleanup are still in the map and are left out
        // here.
        if (total != 0) byDomain.set(domain.unicode(), Value(static_cast<long long>(total)));
    }
    set("domains", byDomain);
    Value byTag(fjson_type_object);
    for (auto const& [tag, counter] : tags) {
        int64_t total = counter.total();
        if (total != 0) byTag.set(tag.text(), Value(static_cast<long long>(total)));
    }
    set("tags", byTag);
}

} // namespace Events
