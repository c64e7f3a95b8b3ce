#pragma once
// The flood reduction in force (or last in force) on one sending-address node: which
// flood response caused it, when it started, how long the pause and the reduced phase
// last, and how many messages were delivered after the pause. All times come from the
// tree's clock. Main loop only.
#include <cstdint>
#include "base/json/value.h"
#include "status/core/clock.h"

namespace Status {

class Reduced {
public:
    Reduced() = default;
    Reduced(Reduced const&) = default;
    Reduced& operator=(Reduced const&) = default;
    virtual ~Reduced() = default;

    double now() const { return clock ? clock->now() : 0.0; }
    // an instant of the tree's clock as a date (for people)
    double date(double instant) const { return clock ? clock->date(instant) : instant; }
    // while the queue waits: now < since + pause
    bool pausing() const { return now() < since + pause; }
    // the reduced capacity after the pause
    bool reducing() const {
        double time = now();
        return since + pause <= time && time < since + pause + duration;
    }
    // either phase runs
    bool inforce() const { return now() < since + pause + duration; }
    // "paused", "reduced" or "finished"
    char const* phase() const { return pausing() ? "paused" : reducing() ? "reduced" : "finished"; }

    Clock const* clock = nullptr;
    std::uint32_t id = 0;
    double since = 0.0;
    double pause = 0.0;
    double duration = 0.0;
    std::uint64_t delivered = 0;
    int code = 0;
    Tavolen::JSON::Value message;
};

} // namespace Status
