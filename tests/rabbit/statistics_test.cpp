// The delay-queue statistics: the per-second ring, and the "rabbit-statistics" event
// built by the statistics thread while a watcher is registered.
#include <gtest/gtest.h>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "events/message.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/statistics.h"

namespace {

using Rabbit::Counter;

TEST(Counter, CountsAheadAndForgetsThePast) {
    Counter counter(nullptr, 1000);
    counter.increment(1005, 1000);
    counter.increment(1005, 1000);
    counter.increment(999, 1000);  // already past: not counted
    counter.increment(1000 + 1024, 1000);  // the longest delay stays out of the current slot
    EXPECT_EQ(counter.at(1005), 2);
    EXPECT_EQ(counter.at(1000), 0);
    EXPECT_EQ(counter.at(2024), 1);
    EXPECT_EQ(counter.total(1000), 3);
    // one second later the ring moves on; the entries keep their seconds
    EXPECT_EQ(counter.total(1001), 3);
    EXPECT_EQ(counter.at(1005), 2);
    // past their second they no longer count
    EXPECT_EQ(counter.total(1006), 1);
    EXPECT_EQ(counter.at(1005), 0);
    EXPECT_EQ(counter.at(2024), 1);
    // idle for longer than the ring: emptied in one step
    EXPECT_EQ(counter.total(5000), 0);
    EXPECT_EQ(counter.time(), 5000);
    // a clock that steps back changes nothing
    counter.increment(5003, 5000);
    EXPECT_EQ(counter.total(4000), 1);
}

struct Recorder : Rabbit::Watcher {
    void send(Events::Message const& event) override { events.push_back(event.json()); }
    std::vector<Tavolen::JSON::Value> events;
};

void spin(Tavolen::Event::Loop& loop, double seconds) {
    struct Stop : Tavolen::Event::TimerHandler {
        explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
        void onExpired() override { loop.stop(); }
        Tavolen::Event::Loop& loop;
    } stop(loop);
    Tavolen::Event::TimerWatcher timer(&loop, &stop, seconds);
    loop.run();
}

// the index of the one non-zero element of "totals", -1 when none
int position(Tavolen::JSON::Value const& event) {
    auto totals = event.get("totals");
    EXPECT_EQ(totals.size(), 1024u);
    int found = -1;
    for (int i = 0; i < int(totals.size()); ++i)
        if (totals.get(i).numeric() != 0) found = i;
    return found;
}

TEST(Statistics, EventsShowWaitingMessagesBySecondDomainAndTag) {
    Tavolen::Event::ThreadLoop main;
    Rabbit::Watchers watchers(&main);
    Rabbit::Outboxes outboxes("outbox");
    Rabbit::Statistics statistics(outboxes, watchers);
    Recorder recorder;

    double now = std::floor(double(std::time(nullptr)));
    Status::Tags tags(Tavolen::JSON::Parsed(R"(["news", "vip"])").value());
    statistics.add(Tavolen::Dns::Hostname("Example.ORG", false), tags, now + 5);
    statistics.add(Tavolen::Dns::Hostname("example.org", false), Status::Tags(), now + 5);
    statistics.add(Tavolen::Dns::Hostname("bücher.example", false), Status::Tags(), now + 6);
    statistics.add(Tavolen::Dns::Hostname("late.example", false), tags, now - 3);

    // without a watcher nothing reaches the main loop
    spin(main, 1.2);
    EXPECT_TRUE(recorder.events.empty());

    watchers.add(&recorder);
    for (int i = 0; i < 30 && recorder.events.empty(); ++i) spin(main, 0.25);
    ASSERT_FALSE(recorder.events.empty());
    double received = double(std::time(nullptr));
    auto first = recorder.events.front();
    // a later second's event (on a loaded machine the per-second timer may run late:
    // waited for up to 10 s rather than assumed after 1.5 s)
    spin(main, 1.5);
    for (int i = 0; i < 34 && position(recorder.events.back()) >= position(first); ++i) spin(main, 0.25);
    watchers.remove(&recorder);
    auto last = recorder.events.back();
    EXPECT_EQ(first.get("event").str(), "rabbit-statistics");
    auto totals = first.get("totals");
    long sum = 0;
    for (int i = 0; i < 1024; ++i) sum += long(totals.get(i).numeric());
    EXPECT_EQ(sum, 3);
    // case-insensitive domains share one entry named as the first record had it; the
    // international one is shown in Unicode; the past record counts nowhere
    auto domains = first.get("domains");
    EXPECT_EQ(domains.size(), 2u) << domains.str();
    EXPECT_EQ(domains.get("Example.ORG").numeric(), 2);
    EXPECT_EQ(domains.get("bücher.example").numeric(), 1);
    EXPECT_EQ(first.get("tags").str(), R"({ "news": 1, "vip": 1 })");
    // the entries move towards element 0 as the seconds pass: due now+5 (and one at
    // now+6) is at element 6 - (seconds since), give or take the second it was built in
    int a = position(first), b = position(last);
    EXPECT_NEAR(a, 6 - (received - now), 1.0);
    EXPECT_LT(b, a);
    EXPECT_GE(b, a - 3);
}

} // namespace
