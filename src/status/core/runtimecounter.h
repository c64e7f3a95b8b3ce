#pragma once
// The figures of one kind of message over the last minute, hour and day and since
// start: what the root reports as its "deliveries" and "consumed".
#include <cstdint>
#include "status/core/counter.h"

namespace Status {

class RuntimeCounter {
public:
    explicit RuntimeCounter(Clock const* clock) : minute_(clock), hour_(clock), day_(clock) {}
    RuntimeCounter(RuntimeCounter const&) = delete;
    RuntimeCounter& operator=(RuntimeCounter const&) = delete;
    virtual ~RuntimeCounter() = default;

    // n more in the current second of every window and in the total
    void count(uint64_t n = 1) {
        minute_.increment(n);
        hour_.increment(n);
        day_.increment(n);
        total_ += n;
    }

    Counter<60> const& minute() const { return minute_; }
    Counter<3600> const& hour() const { return hour_; }
    Counter<86400> const& day() const { return day_; }
    uint64_t total() const { return total_; }

private:
    Counter<60> minute_;
    Counter<3600> hour_;
    Counter<86400> day_;
    uint64_t total_ = 0;
};

} // namespace Status
