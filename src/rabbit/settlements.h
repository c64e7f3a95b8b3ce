#pragma once
// The deliveries of one channel and how far they are settled, so that the
// acknowledgements of a round go out in as few frames as the broker allows.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace Rabbit {

// Delivery tags rise by one on a channel from 1. The acknowledgements gathered in a
// round go out as one acknowledgement with "multiple" up to the last tag of the run that
// starts at the oldest unsettled delivery and holds only deliveries acknowledged now or
// settled before (rejected, or acknowledged alone); the others alone. A delivery still
// unsettled (its outcome held, or not decided) ends the run and is never covered, and so
// does a tag that never reached the consumer. Used on one thread.
class Settlements {
public:
    using Acknowledgement = std::pair<uint64_t, bool>;  // tag, multiple

    // the window of unsettled tags kept at most; past it (tags that never settle) every
    // acknowledgement goes alone from then on
    static constexpr size_t limit = size_t(1) << 18;

    // a delivery that reached the consumer
    void delivered(uint64_t tag);
    // a delivery settled on its own (rejected, or acknowledged alone)
    void settled(uint64_t tag);
    // a delivery to acknowledge with the next `take`
    void acknowledge(uint64_t tag);
    // the acknowledgements for what `acknowledge` gathered, in the order to send them
    // (each delivery is settled by them)
    void take(std::vector<Acknowledgement>& out);

    // tags from the oldest unsettled delivery to the newest delivery
    size_t window() const { return states_.size(); }

private:
    enum State : uint8_t { open = 0, pending = 1, done = 2 };

    // the state of a tag in the window, or null
    uint8_t* at(uint64_t tag);

    // the tag of the window's first entry
    uint64_t base_ = 1;
    std::deque<uint8_t> states_;
    std::vector<uint64_t> pending_;
    // the window passed its limit: no acknowledgement covers others any more
    bool alone_ = false;
};

} // namespace Rabbit
