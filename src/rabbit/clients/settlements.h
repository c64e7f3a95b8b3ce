#pragma once
// The deliveries of one channel and how far they are settled, so that the
// acknowledgements of a round go out in as few frames as the broker allows.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace Rabbit {

// Delivery tags rise by one on a channel from 1. The acknowledgements gathered go out as
// one acknowledgement with "multiple" up to the last tag of the run that starts at the
// oldest unsettled delivery and holds only deliveries acknowledged now or settled before
// (rejected, or acknowledged alone). A delivery still unsettled (its outcome held, or
// not decided) ends the run and is never covered, and so does a tag that never reached
// the consumer. An acknowledgement behind such a gap waits up to the hold time for the
// gap to close, so that a later run covers it too; then it goes alone. No tag is
// acknowledged twice, whatever the caller repeats. Used on one thread.
class Settlements {
public:
    using Acknowledgement = std::pair<uint64_t, bool>;  // tag, multiple

    // the window of tags kept at most; past it the oldest leave the window: a delivery
    // still unsettled among them is kept aside (no acknowledgement with multiple goes
    // while one is, as it would cover it), a tag that never arrived stops them for good
    static constexpr size_t limit = size_t(1) << 18;

    // hold: the seconds an acknowledgement behind a gap may wait (0: it goes alone at
    // the next take)
    explicit Settlements(double hold = 0) : hold_(hold) {}

    // a delivery that reached the consumer
    void delivered(uint64_t tag);
    // a delivery settled on its own (rejected, or acknowledged alone)
    void settled(uint64_t tag);
    // a delivery to acknowledge, gathered at `now` (seconds)
    void acknowledge(uint64_t tag, double now = 0);
    // the acknowledgements due at `now` for what `acknowledge` gathered, in the order
    // to send them (each delivery is settled by them); with `all`, every gathered one,
    // whatever its age (before the channel closes)
    void take(std::vector<Acknowledgement>& out, double now = 0, bool all = false);
    // when the oldest acknowledgement that waits behind a gap is due; 0 when none waits
    double due() const;
    // The deliveries so far went with their queue (the broker ended their consumer): each
    // counts as settled, and none may be acknowledged or rejected on the channel any more
    // (the broker would apply that to the messages of a new queue of the same name). The
    // newest of them still unsettled on the broker, to acknowledge with "multiple" now
    // (0: none is).
    uint64_t end();
    // whether the delivery may still be settled on the channel (it came after the last `end`)
    bool live(uint64_t tag) const { return tag > ended_; }

    // tags from the oldest unsettled delivery to the newest delivery
    size_t window() const { return states_.size(); }
    // unsettled deliveries that left the window
    size_t aside() const { return aside_.size(); }

private:
    // missing: a tag passed over on the way, that never reached the consumer
    enum State : uint8_t { open = 0, pending = 1, done = 2, missing = 3 };

    // the state of a tag in the window, or null
    uint8_t* at(uint64_t tag);
    // the oldest tags leave the window until `tag` fits in it
    void shift(uint64_t tag);

    double hold_;
    // the tag of the window's first entry
    uint64_t base_ = 1;
    std::deque<uint8_t> states_;
    // gathered acknowledgements in the window, with their time, oldest first (some behind
    // the first may be covered already)
    std::deque<std::pair<uint64_t, double>> pending_;
    // gathered ones that go alone at the next take
    std::vector<uint64_t> outside_;
    // unsettled deliveries older than the window (at most the broker's prefetch)
    std::set<uint64_t> aside_;
    // a tag that never arrived left the window: no acknowledgement covers others any more
    bool alone_ = false;
    // the deliveries up to this tag went with their queue
    uint64_t ended_ = 0;
};

} // namespace Rabbit
