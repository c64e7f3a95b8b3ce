// The loop interface on libev, and watchers on objects destroyed by callbacks.
#include <gtest/gtest.h>
#include <ev.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include "base/event/loop.h"
#include "dns/core/loop.h"
#include "responder.h"

namespace {

// Both kinds of callback append to one string, so it records their order as well as their number.
struct Log : DNS::Monitor, DNS::Timer {
    std::string events;
    void notify() override { events += "io "; }
    void expire() override { events += "timer "; }
};

// The tests watch fds[0] and write to fds[1] to make it readable.
struct Pair {
    int fds[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
};

} // namespace

TEST(LibEv, ZeroTimerFiresAfterDueIo) {
    Tavolen::Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop());
    Pair pair;
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    Log log;
    void* watch = libev.add(pair.fds[0], 1, &log);
    void* timer = libev.timer(0, &log);
    // A single pass has to deliver both events, so the string below also fixes their order.
    ev_run(loop.loop(), EVRUN_ONCE);
    EXPECT_EQ(log.events, "io timer ");
    libev.cancel(timer, &log);
    // The watch must go before the test ends: pair is declared after the loop and is destroyed
    // first, which would close a descriptor still being watched.
    libev.remove(watch, pair.fds[0], &log);
}

TEST(LibEv, UpdateChangesTheEvents) {
    Tavolen::Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop());
    Pair pair;
    Log log;
    // Event 2 is writability, which an idle socket has at once; event 1 is readability, which
    // needs a byte from the other end.
    void* watch = libev.add(pair.fds[0], 2, &log);
    ev_run(loop.loop(), EVRUN_NOWAIT);
    EXPECT_EQ(log.events, "io ");
    // The returned handle replaces the old one and is what remove gets below.
    watch = libev.update(watch, pair.fds[0], 1, &log);
    log.events.clear();
    ev_run(loop.loop(), EVRUN_NOWAIT);
    EXPECT_EQ(log.events, "");
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    ev_run(loop.loop(), EVRUN_NOWAIT);
    EXPECT_EQ(log.events, "io ");
    libev.remove(watch, pair.fds[0], &log);
}

TEST(LibEv, ReferenceFlagDecidesWhetherTheLoopWaits) {
    for (bool reference : {true, false}) {
        Tavolen::Event::ThreadLoop loop;
        DNS::LibEv libev(loop.loop(), reference);
        Log log;
        // a long timer: "at once" is any time well short of it, however slow the machine
        void* timer = libev.timer(2.0, &log);
        double start = Testing::now();
        // With the reference, the pending timer keeps run() going until it expires after 2
        // seconds. Without it, run() returns while the timer is still pending, hence the empty
        // log.
        loop.run();
        double waited = Testing::now() - start;
        if (reference) {
            EXPECT_EQ(log.events, "timer ");
            EXPECT_GE(waited, 1.9);
        } else {
            EXPECT_EQ(log.events, "");
            EXPECT_LT(waited, 1.0);
        }
        // Cancelled in both cases, including after the timer has already fired.
        libev.cancel(timer, &log);
        // the loop's reference count is balanced again: an empty loop ends at once
        start = Testing::now();
        loop.run();
        EXPECT_LT(Testing::now() - start, 1.0);
    }
}

TEST(Watcher, TellsWhetherItsObjectSurvived) {
    auto* watchable = new DNS::Watchable;
    DNS::Watcher outer(watchable);
    {
        // The inner watcher ends first and must withdraw only itself; the outer one still has to
        // learn of the deletion.
        DNS::Watcher inner(watchable);
        EXPECT_TRUE(inner.valid());
    }
    delete watchable;
    EXPECT_FALSE(outer.valid());
}
