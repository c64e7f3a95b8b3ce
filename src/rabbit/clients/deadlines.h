#pragma once
// The deadlines of the messages that a temporary queue holds on the broker, as this
// process put them there: every message parked (or moved to the end of the queue) adds
// its deadline, every delivery takes one away, and what the broker's time-to-live has
// dead-lettered to the outbox meanwhile ages out. The queue learns from it when a parked
// message must come back for its deadline, and how many must. Deadlines and the times
// of adding are whole seconds of one clock that only goes forward (the delivery tree's,
// `Status::Clock::steady`). It keeps one entry per deadline second and second of
// adding, however many messages share them: a million parked messages with a few
// deadlines cost a few entries. One thread only.
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <utility>

namespace Rabbit {

class Deadlines {
public:
    // ttl: the seconds the broker keeps a message in the queue (0: for ever)
    explicit Deadlines(int64_t ttl) : ttl_(ttl) {}

    // a message whose deadline is that second entered the queue at second `at` (never
    // before an earlier call's)
    void add(int64_t deadline, int64_t at);
    // a message whose deadline is that second left the queue: the one of that second that
    // came first, else of the second before or after it (the deadline read back from a
    // message may round to the next second); false when none is known
    bool take(int64_t deadline);
    // what entered the queue more than the time-to-live before that second is gone
    void age(int64_t now);
    // forgets every deadline at or before that second (messages that were not there)
    void drop(int64_t until);
    void clear();

    // the earliest deadline (none: the largest value)
    int64_t earliest() const {
        return byDeadline_.empty() ? std::numeric_limits<int64_t>::max() : byDeadline_.begin()->first;
    }
    // the earliest deadline after that second (none: the largest value)
    int64_t after(int64_t second) const {
        auto found = byDeadline_.upper_bound(second);
        return found == byDeadline_.end() ? std::numeric_limits<int64_t>::max() : found->first;
    }
    // how many have a deadline at or before that second (counted up to `most`)
    uint64_t due(int64_t until, uint64_t most) const;
    uint64_t size() const { return size_; }
    // the entries kept (for the bound on memory)
    std::size_t entries() const { return byAge_.size(); }

private:
    // messages of one deadline that entered at one second
    struct Run {
        int64_t at;
        uint64_t count;
    };

    int64_t ttl_;
    // by deadline: the runs in the order of entering
    std::map<int64_t, std::deque<Run>> byDeadline_;
    // (second of entering, deadline) of every run, in the order of entering (kept only
    // with a time-to-live; a run taken meanwhile is passed over when its time comes)
    std::deque<std::pair<int64_t, int64_t>> byAge_;
    uint64_t size_ = 0;
};

} // namespace Rabbit
