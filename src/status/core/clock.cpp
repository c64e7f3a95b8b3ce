#include "status/core/clock.h"
#include <time.h>

namespace Status {

double Clock::steady() {
    // the wall clock's lead over the monotonic clock at the first reading, kept for the
    // process's life
    static double const origin = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 - Tavolen::Event::Loop::monotonic();
    }();
    return Tavolen::Event::Loop::monotonic() + origin;
}

double Clock::iteration() const {
    double seen = loop_->now();
    if (seen != seen_.load(std::memory_order_relaxed)) {
        cached_.store(steady(), std::memory_order_relaxed);
        seen_.store(seen, std::memory_order_relaxed);
    }
    return cached_.load(std::memory_order_relaxed);
}

} // namespace Status
