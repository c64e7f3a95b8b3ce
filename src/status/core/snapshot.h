#pragma once
// What every counter report of a node shares: the second it reports, whether it is a
// replayed past second (then without the figures that describe now), the one tag it is
// about (or none: the whole node, with the per-tag table), and how it reads a per-second
// counter or a current figure for that second and tag. A report is built for one
// monitor and one second on the main loop and dropped once its event is built; it keeps
// no pointer into the tree beyond that.
#include <cstdint>
#include <functional>
#include "status/core/counter.h"
#include "status/core/tag.h"
#include "status/core/totals.h"

namespace Status {

class CounterSnapshot : public Counters {
public:
    // the update of one field of one tag's figures
    using Update = void (Counters::*)(Tag const&, uint64_t);
    using PerTag = std::function<void(Tag const&, uint64_t)>;

    // `tag` (null: the whole node) must outlive the snapshot
    CounterSnapshot(int64_t second, bool history, Tag const* tag) : second_(second), history_(history), tag_(tag) {}
    ~CounterSnapshot() override = default;

    int64_t second() const { return second_; }
    bool history() const { return history_; }
    // the tag of the snapshot (null: the whole node)
    Tag const* tag() const { return tag_; }

    // A counter's value for the second: the tag's, or the overall value with each tag's
    // value (zeros too) passed to the update. A second 60 or more seconds back reads 0.
    uint64_t read(TaggedCounter const& counter, Update update) {
        if (tag_) return counter(*tag_, second_);
        return counter(second_, [this, update](Tag const& tag, uint64_t n) { (this->*update)(tag, n); });
    }
    // a current figure, read for every tag (the whole node) or for the one tag
    uint64_t gauge(std::function<uint64_t(PerTag const&)> const& all, std::function<uint64_t(Tag const&)> const& one,
                   Update update) {
        if (tag_) return one(*tag_);
        return all([this, update](Tag const& tag, uint64_t n) { (this->*update)(tag, n); });
    }
    // the per-tag form of an update, for callers that count tags themselves
    PerTag each(Update update) {
        return [this, update](Tag const& tag, uint64_t n) { (this->*update)(tag, n); };
    }

private:
    int64_t second_;
    bool history_;
    Tag const* tag_;
};

} // namespace Status
