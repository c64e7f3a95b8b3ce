/* The wall clock of one process moved by an offset read from a file, for whole-server
 * tests that set the clock of the server only: preloaded (LD_PRELOAD) into it with
 * POSTVANE_CLOCK_OFFSET naming a file that holds the offset in seconds ("-3600").
 * CLOCK_REALTIME (and the clocks that follow it), gettimeofday() and time() read the
 * kernel's clock plus the offset; the monotonic clocks are left alone. The file is read
 * again at most every 100 ms of the monotonic clock; a missing or unreadable file is an
 * offset of 0. */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static _Atomic int64_t shift;      /* nanoseconds */
static _Atomic int64_t nextRead;   /* monotonic nanoseconds */

static int64_t nanoseconds(struct timespec const* ts) { return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec; }

static void refresh(void) {
    struct timespec now;
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) return;
    int64_t at = nanoseconds(&now);
    if (at < atomic_load(&nextRead)) return;
    atomic_store(&nextRead, at + 100000000);
    char const* path = getenv("POSTVANE_CLOCK_OFFSET");
    double seconds = 0;
    if (path) {
        FILE* file = fopen(path, "re");
        if (file) {
            if (fscanf(file, "%lf", &seconds) != 1) seconds = 0;
            fclose(file);
        }
    }
    atomic_store(&shift, (int64_t)(seconds * 1e9));
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    long rc = syscall(SYS_clock_gettime, id, ts);
    if (rc != 0) return -1;
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI) {
        refresh();
        int64_t total = nanoseconds(ts) + atomic_load(&shift);
        int64_t sec = total / 1000000000, rest = total % 1000000000;
        if (rest < 0) rest += 1000000000, --sec;
        ts->tv_sec = (time_t)sec;
        ts->tv_nsec = (long)rest;
    }
    return 0;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
