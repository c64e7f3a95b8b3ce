// Watchable nodes with recording monitors: subscription order, fan-out to plain and
// tag subscribers, the ticker's reporting of ended seconds, and transfer.
#include <gtest/gtest.h>
#include <ev.h>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "recording.h"

using Status::Tag;
using StatusTest::RecordingMonitor;
using StatusTest::TestNode;

namespace {

std::string json(char const* text) { return Tavolen::JSON::Parsed(text).value().str(); }
std::string state(char const* node = "node") {
    return json((std::string(R"({"event":"state","node":")") + node + "\"}").c_str());
}
std::string counters(int64_t second, bool history = false, char const* tag = nullptr) {
    std::string text = R"({"event":"counters","node":"node")";
    if (tag) text += std::string(R"(,"tag":")") + tag + "\"";
    text += ",\"second\":" + std::to_string(second) + ",\"history\":" + (history ? "true" : "false") + "}";
    return json(text.c_str());
}

// A loop that never runs: the ticker's watchers are started on it, the test calls
// their handlers after setting the clock.
struct WatchableTest : ::testing::Test {
    WatchableTest() { clock.set(start); }
    int64_t now() const { return clock.second(); }

    static constexpr double start = 1700000000.5;
    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock{&loop};
    TestNode node{&clock};
};

} // namespace

TEST_F(WatchableTest, FirstSubscriberGetsStateThenStartsTheTicker) {
    RecordingMonitor first("first"), second("second");
    first.subscribe(&node, false);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"connected", "monitored"}));
    EXPECT_EQ(first.events, std::vector<std::string>{state()});
    ASSERT_NE(node.ticker(), nullptr);
    EXPECT_EQ(node.ticker()->next(), now() - 1);
    EXPECT_EQ(node.ticker()->timerPriority(), -2);
    EXPECT_EQ(node.ticker()->idlePriority(), -2);

    second.subscribe(&node, false);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"connected", "monitored", "connected"}));
    EXPECT_EQ(node.subscribers(), (std::vector<Web::Monitor*>{&first, &second}));
}

// onConnected runs before the monitor is listed: an event the node sends from it
// reaches the others only
TEST_F(WatchableTest, NewMonitorIsNotListedWhileItGetsItsState) {
    struct Announcing : TestNode {
        using TestNode::TestNode;
        void onConnected(Status::Watcher* watcher) override {
            notify(Events::Message("joined", this));
            TestNode::onConnected(watcher);
        }
    } announcing(&clock);
    RecordingMonitor first, second;
    first.subscribe(&announcing, false);
    second.subscribe(&announcing, false);
    EXPECT_EQ(second.events, std::vector<std::string>{state()});
    EXPECT_EQ(first.events.size(), 2u);
}

TEST_F(WatchableTest, DoubleSubscriptionReceivesTwiceAndLeavesAtOnce) {
    RecordingMonitor monitor;
    node.subscribe(&monitor);
    node.subscribe(&monitor);
    monitor.events.clear();
    node.notify(Events::Message("x", &node));
    EXPECT_EQ(monitor.events.size(), 2u);
    node.unsubscribe(&monitor);
    EXPECT_TRUE(node.subscribers().empty());
    EXPECT_EQ(node.ticker(), nullptr);
    EXPECT_EQ(node.calls.back(), "unmonitored");
}

TEST_F(WatchableTest, TagSubscribersAndNotify) {
    RecordingMonitor plain("plain"), red("red"), blue("blue");
    Tag redTag(std::string("red")), blueTag(std::string("blue"));
    red.subscribe(&node, redTag, false);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"connected red", "monitored"}));
    EXPECT_TRUE(node.monitored(true));
    EXPECT_FALSE(node.monitored(false)) << "tag subscribers count only when asked";
    blue.subscribe(&node, blueTag, false);
    plain.subscribe(&node, false);
    for (auto* monitor : {&plain, &red, &blue}) monitor->events.clear();

    node.notify(Events::Message("all", &node));
    node.notify(redTag, Events::Message("red", &node));
    EXPECT_EQ(plain.events.size(), 2u);
    EXPECT_EQ(red.events.size(), 2u);
    EXPECT_EQ(blue.events, std::vector<std::string>{json(R"({"event":"all","node":"node"})")});

    plain.subscribe(&node, false);  // leaves and joins again
    node.unsubscribe(&plain);
    EXPECT_TRUE(node.monitored(true));
    EXPECT_NE(node.ticker(), nullptr) << "the tag subscribers keep the ticker";
}

TEST_F(WatchableTest, UnsubscribingFromAnUnwatchedNodeStillReportsUnmonitored) {
    RecordingMonitor monitor;
    node.unsubscribe(&monitor);
    node.unsubscribe(&monitor);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"unmonitored", "unmonitored"}));
}

TEST_F(WatchableTest, TicksReachLiveMonitorsOnlyAndTagsSeparately) {
    RecordingMonitor live("live"), replaying("replaying"), red("red");
    Tag redTag(std::string("red"));
    live.subscribe(&node, false);
    replaying.subscribe(&node, true);
    red.subscribe(&node, redTag, false);
    EXPECT_EQ(replaying.position(), now() - 1 - 60);
    for (auto* monitor : {&live, &replaying, &red}) monitor->events.clear();

    node.onTick(now() - 1);
    EXPECT_EQ(live.events, std::vector<std::string>{counters(now() - 1)});
    EXPECT_TRUE(replaying.events.empty()) << "a replaying monitor gets no live counters";
    EXPECT_EQ(red.events, std::vector<std::string>{counters(now() - 1, false, "red")});

    // state changes reach the replaying monitor all the same
    node.notify(Events::Message("x", &node));
    EXPECT_EQ(replaying.events.size(), 1u);
}

TEST_F(WatchableTest, OnlyTagSubscribersSkipThePlainTick) {
    RecordingMonitor red;
    red.subscribe(&node, Tag(std::string("red")), false);
    red.events.clear();
    node.onTick(now() - 1);
    EXPECT_EQ(red.events, std::vector<std::string>{counters(now() - 1, false, "red")});
}

// The timer fires at once: the second before is reported on the next idle pass, and
// the current second never is.
TEST_F(WatchableTest, TickerReportsEachEndedSecondOnce) {
    RecordingMonitor monitor;
    monitor.subscribe(&node, false);
    monitor.events.clear();
    auto* ticker = node.ticker();
    int64_t first = now() - 1;
    ticker->onExpired();
    EXPECT_TRUE(ticker->waiting());
    ticker->onIdle();
    ticker->onIdle();
    EXPECT_FALSE(ticker->waiting());
    clock.advance(1);
    ticker->onExpired();
    ticker->onIdle();
    ticker->onIdle();
    EXPECT_EQ(monitor.events, (std::vector<std::string>{counters(first), counters(first + 1)}));
}

TEST_F(WatchableTest, StallsAreReportedInOneHandlerOrOneSecondPerIdlePass) {
    RecordingMonitor monitor;
    monitor.subscribe(&node, false);
    auto* ticker = node.ticker();
    ticker->onExpired();
    ticker->onIdle();
    ticker->onIdle();
    ASSERT_EQ(ticker->next(), now());
    monitor.events.clear();

    // a 10-second stall: all ten seconds, in order, from the timer handler itself
    int64_t from = now();
    clock.advance(10);
    ticker->onExpired();
    std::vector<std::string> ten;
    for (int64_t s = from; s < from + 10; ++s) ten.push_back(counters(s));
    EXPECT_EQ(monitor.events, ten);
    EXPECT_EQ(ticker->next(), now());
    monitor.events.clear();

    // a 3-second stall: one second per idle pass
    from = now();
    clock.advance(3);
    ticker->onExpired();
    EXPECT_TRUE(monitor.events.empty());
    EXPECT_TRUE(ticker->waiting());
    for (int i = 1; i <= 3; ++i) {
        ticker->onIdle();
        EXPECT_EQ(monitor.events.size(), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(monitor.events.back(), counters(from + 2));
    ticker->onIdle();
    EXPECT_FALSE(ticker->waiting());
    EXPECT_EQ(monitor.events.size(), 3u);

    // the boundary: 4 seconds behind still go one per idle pass, 5 go at once
    clock.advance(4);
    ticker->onExpired();
    EXPECT_EQ(monitor.events.size(), 3u);
    for (int i = 0; i < 4; ++i) ticker->onIdle();
    clock.advance(5);
    ticker->onExpired();
    EXPECT_EQ(monitor.events.size(), 12u);
}

// The same on a loop that runs (without waiting): the timer fires at once, the idle
// watcher reports the ended second and stops; the current second is not reported.
TEST_F(WatchableTest, TickerWatchersRunOnTheClocksLoop) {
    RecordingMonitor monitor;
    monitor.subscribe(&node, false);
    monitor.events.clear();
    for (int i = 0; i < 5; ++i) ev_run(loop.loop(), EVRUN_NOWAIT);
    EXPECT_EQ(monitor.events, std::vector<std::string>{counters(now() - 1)});
    EXPECT_FALSE(node.ticker()->waiting());
}

// Following, the clock counts on the monotonic clock (one reading per loop iteration)
// and its wall time is the loop's; set, both are the set value.
TEST(ClockTest, FollowsTheMonotonicClockUnlessSet) {
    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock(&loop);
    double first = clock.now();
    EXPECT_NEAR(first, Status::Clock::steady(), 0.5);
    EXPECT_EQ(clock.now(), first);
    EXPECT_EQ(clock.wall(), loop.now());
    clock.set(100.75);
    EXPECT_EQ(clock.second(), 100);
    EXPECT_EQ(clock.wall(), 100.75);
    clock.advance(-0.5);
    EXPECT_EQ(clock.now(), 100.25);
    EXPECT_EQ(clock.date(90.25), 90.25);
    clock.follow();
    ev_sleep(0.01);
    ev_now_update(loop.loop());
    EXPECT_GT(clock.now(), first);
    EXPECT_NEAR(clock.date(clock.now() - 10), loop.now() - 10, 0.5);
}

// A node that drops its last subscriber while a stall is reported stops cleanly.
TEST_F(WatchableTest, TickerSurvivesItsNodeUnsubscribingDuringAFlush) {
    struct Leaving : TestNode {
        using TestNode::TestNode;
        void onOutdated(Status::Watcher* watcher, int64_t second, bool history) override {
            TestNode::onOutdated(watcher, second, history);
            if (monitor) monitor->node()->unsubscribe(monitor);
        }
        RecordingMonitor* monitor = nullptr;
    } leaving(&clock);
    RecordingMonitor monitor;
    monitor.subscribe(&leaving, false);
    leaving.monitor = &monitor;
    monitor.events.clear();
    clock.advance(10);
    leaving.ticker()->onExpired();
    EXPECT_EQ(monitor.events.size(), 1u);
    EXPECT_EQ(leaving.ticker(), nullptr);
}

TEST_F(WatchableTest, TransferMovesEveryMonitorWithoutHistory) {
    TestNode other(&clock, "other");
    RecordingMonitor plain("plain"), red("red");
    plain.subscribe(&node, true);
    red.subscribe(&node, Tag(std::string("red")), false);

    node.transfer(&node);
    EXPECT_EQ(node.subscribers().size(), 1u);
    EXPECT_NE(node.ticker(), nullptr);

    plain.events.clear();
    red.events.clear();
    node.calls.clear();
    node.transfer(&other);
    EXPECT_TRUE(node.subscribers().empty());
    EXPECT_TRUE(node.tagSubscribers().empty());
    EXPECT_EQ(node.ticker(), nullptr);
    EXPECT_EQ(node.calls.back(), "unmonitored");
    EXPECT_EQ(other.subscribers(), std::vector<Web::Monitor*>{&plain});
    EXPECT_EQ(other.tagSubscribers().count(Tag(std::string("red"))), 1u);
    EXPECT_NE(other.ticker(), nullptr);
    EXPECT_EQ(plain.node(), &other);
    EXPECT_EQ(plain.position(), 0) << "moved without history";
    EXPECT_EQ(plain.events, std::vector<std::string>{state("other")});
    EXPECT_EQ(red.events, std::vector<std::string>{
                              json(R"({"event":"state","node":"other","tag":"red"})")});
}
