// The process-wide SMTP connection counter: limits, the calls when a direction blocks
// and when room returns on the main loop, and many threads counting at once.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <vector>
#include "base/event/loop.h"
#include "loopback.h"
#include "smtp/shared/connections.h"

using Smtp::Connections;

namespace {

struct Calls : Smtp::Handler {
    std::mutex mutex;
    std::vector<std::tuple<char, bool, bool>> calls;
    void onOutOfConnections(Connections*, bool incoming, bool outgoing) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back('o', incoming, outgoing);
    }
    void onConnectionsAvailable(Connections*, bool incoming, bool outgoing) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back('a', incoming, outgoing);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

class Counter : public ::testing::Test {
protected:
    Tavolen::Event::ThreadLoop loop;
    Loopback::Runner runner{&loop};
    Calls calls;
};

} // namespace

TEST_F(Counter, Limits) {
    Connections bounded(&loop, 100, 150, 0, &calls);
    EXPECT_EQ(bounded.totalLimit(), 100u);
    EXPECT_EQ(bounded.outgoingLimit(), 100u);
    // incoming sessions leave outgoing delivery a quarter unless told otherwise
    EXPECT_EQ(bounded.incomingLimit(), 75u);
    struct Row {
        std::uint64_t total, in, incoming;
    } const rows[] = {{1, 0, 1},   {2, 0, 1},   {3, 0, 2},    {4, 0, 3},   {5, 0, 3},
                      {40, 0, 30}, {40, 35, 35}, {40, 40, 40}, {40, 90, 40}};
    for (auto const& row : rows) {
        Connections counter(&loop, row.total, 0, row.in, &calls);
        EXPECT_EQ(counter.incomingLimit(), row.incoming) << row.total << " " << row.in;
        EXPECT_EQ(counter.outgoingLimit(), row.total);
    }

    // the soft open-file limit less 64 when nothing is configured
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Connections defaults(&loop, 0, 0, 0, &calls);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(defaults.totalLimit(), 960u);
    EXPECT_EQ(defaults.outgoingLimit(), 960u);
    EXPECT_EQ(defaults.incomingLimit(), 720u);
}

// Incoming sessions at their default limit block the incoming side only: outgoing
// delivery still opens its share of the total, and the total then blocks both.
TEST_F(Counter, IncomingSessionsLeaveOutgoingDeliveryItsShare) {
    Connections counter(&loop, 40, 0, 0, &calls);
    for (int i = 0; i < 29; ++i) counter.incoming(1);
    EXPECT_EQ(calls.size(), 0u);
    counter.incoming(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.calls[0], std::make_tuple('o', true, false));
    EXPECT_TRUE(counter.incomingBlocked());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(counter.outgoingAllowed()) << i;
        counter.outgoing(1);
    }
    EXPECT_FALSE(counter.outgoingAllowed());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.calls[1], std::make_tuple('o', false, true));
}

TEST_F(Counter, OutgoingLimitBlocksAndReopens) {
    Connections counter(&loop, 100, 80, 0, &calls);
    for (int i = 0; i < 79; ++i) counter.outgoing(1);
    EXPECT_TRUE(counter.outgoingAllowed());
    EXPECT_EQ(calls.size(), 0u);
    EXPECT_EQ(counter.outgoing(1), 80);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.calls[0], std::make_tuple('o', false, true));
    EXPECT_FALSE(counter.outgoingAllowed());
    counter.outgoing(1);
    EXPECT_EQ(calls.size(), 1u);
    // a close that leaves the count at the limit opens nothing (the main loop may
    // still hear that nothing is available)
    counter.outgoing(-1);
    runner.idle(0.05);
    EXPECT_TRUE(counter.outgoingBlocked());
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls.calls[i], std::make_tuple('a', false, false));
    counter.outgoing(-1);
    ASSERT_TRUE(runner.until([&] { return calls.size() >= 2 && std::get<2>(calls.calls.back()); }));
    EXPECT_EQ(calls.calls.back(), std::make_tuple('a', false, true));
    EXPECT_FALSE(counter.outgoingBlocked());
}

TEST_F(Counter, TotalLimitBlocksBothDirections) {
    Connections counter(&loop, 10, 0, 0, &calls);
    for (int i = 0; i < 5; ++i) counter.outgoing(1);
    for (int i = 0; i < 4; ++i) counter.incoming(1);
    EXPECT_EQ(calls.size(), 0u);
    counter.incoming(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.calls[0], std::make_tuple('o', true, true));
    counter.incoming(1);
    counter.outgoing(1);
    EXPECT_EQ(calls.size(), 1u);
    // back to the total: still full; one below it: both directions open again
    counter.incoming(-1);
    counter.outgoing(-1);
    runner.idle(0.05);
    EXPECT_TRUE(counter.incomingBlocked() && counter.outgoingBlocked());
    counter.incoming(-1);
    ASSERT_TRUE(runner.until([&] { return calls.calls.back() == std::make_tuple('a', true, true); }));
    EXPECT_FALSE(counter.incomingBlocked() || counter.outgoingBlocked());
}

TEST_F(Counter, ClosingWhileOpenNeverWakes) {
    Connections counter(&loop, 10, 0, 0, &calls);
    for (int i = 0; i < 5; ++i) counter.outgoing(1);
    for (int i = 0; i < 5; ++i) counter.outgoing(-1);
    runner.idle(0.05);
    EXPECT_EQ(calls.size(), 0u);
}

// eight threads open and close at once: each direction is reported blocked once per
// episode, and the counts end at zero
TEST_F(Counter, ManyThreads) {
    Connections counter(&loop, 1000000, 0, 0, &calls);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t % 2) counter.incoming(1), counter.incoming(-1);
                else counter.outgoing(1), counter.outgoing(-1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.incoming(), 0);
    EXPECT_EQ(counter.outgoing(), 0);

    Connections tight(&loop, 4, 0, 0, &calls);
    std::atomic<int> blocked{0};
    struct Counting : Smtp::Handler {
        std::atomic<int>* in;
        std::atomic<int> inCalls{0}, outCalls{0};
        void onOutOfConnections(Connections*, bool incoming, bool outgoing) override {
            inCalls += incoming;
            outCalls += outgoing;
        }
        void onConnectionsAvailable(Connections*, bool, bool) override {}
    } counting;
    counting.in = &blocked;
    Connections shared(&loop, 4, 0, 0, &counting);
    threads.clear();
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { shared.incoming(1); });
    for (auto& thread : threads) thread.join();
    // one block of both directions, whichever thread did it
    EXPECT_EQ(counting.inCalls.load(), 1);
    EXPECT_EQ(counting.outCalls.load(), 1);
}
