/*
 * Replaces the C library's wall clock functions with ones that read the kernel's clock and add a
 * single process-wide offset. Steps accumulate in that atomic offset, so one thread may step the
 * clock while others read it. The second and microsecond variants both go through the nanosecond
 * one, which adds the offset, so it is applied once per reading.
 */
#include "steppedclock.h"
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>

namespace {

std::atomic<std::int64_t> shift{0};  // nanoseconds

bool followsTheWallClock(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

void moved(timespec* ts) {
    constexpr std::int64_t billion = 1000000000;
    std::int64_t total = std::int64_t(ts->tv_sec) * billion + ts->tv_nsec + shift.load(std::memory_order_relaxed);
    std::int64_t seconds = total / billion, rest = total % billion;
    // Division rounds towards zero: a total of -1 ns gives 0 and -1, corrected here to -1 s and
    // 999999999 ns.
    if (rest < 0) rest += billion, --seconds;
    ts->tv_sec = time_t(seconds);
    ts->tv_nsec = long(rest);
}

// the kernel's clock itself: the C library's would come back here
int readClock(clockid_t id, timespec* ts) { return int(::syscall(SYS_clock_gettime, id, ts)); }

} // namespace

namespace Testing::SteppedClock {

void step(double seconds) { shift.fetch_add(std::int64_t(seconds * 1e9), std::memory_order_relaxed); }
double offset() { return double(shift.load(std::memory_order_relaxed)) / 1e9; }

} // namespace Testing::SteppedClock

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept {
    int rc = readClock(id, ts);
    if (rc == 0 && followsTheWallClock(id)) moved(ts);
    return rc;
}

int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

}
