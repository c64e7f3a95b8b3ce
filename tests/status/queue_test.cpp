// The queue of a node: marks that follow the measured throughput, where appended and
// prepended messages go, the idle pass with its skip keys, which removals count, the
// flush rules, the hand-over to another queue, and the messages' fate at destruction.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/toolbox/datetime.h"
#include "queues.h"
#include "status/core/tag.h"

namespace {

using namespace StatusTest;
using Numbers = std::vector<long long>;
using Status::Queue;

struct Fixture {
    explicit Fixture(uint64_t limit = 100) : queue(&tree, &owner, &group, limit) {}
    MemoryOverflow& overflow() { return *tree.overflows.at("to:example.org"); }
    void take(int n) {
        for (int i = 0; i < n; ++i) queue.append(messages.make(900 + i));
        for (int i = 0; i < n; ++i) queue.extract_back();
    }

    Messages messages;
    Tree tree;
    Group group;
    Owner owner;
    Queue queue;
};

// A new queue keeps everything in memory for its first second, whether it was made with
// its limit or given it right after (as a domain group does with its capacity's limit).
TEST(Queue, FirstTickWithoutThroughputKeepsOneAndParksTheRestFromTheBack) {
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "limit set after" : "made with the limit");
        Fixture f(later ? 0 : 100);
        if (later) f.queue.limit(100);
        EXPECT_EQ(f.queue.high(), 100u);
        EXPECT_EQ(f.queue.low(), 0u);
        for (int i = 1; i <= 50; ++i) f.queue.append(f.messages.make(i));
        EXPECT_EQ(f.queue.size(), 50u);
        EXPECT_TRUE(f.overflow().parked.empty());

        f.tree.clock().advance(1);
        f.queue.onExpired();
        EXPECT_EQ(f.queue.high(), 1u);
        EXPECT_EQ(f.queue.low(), 1u);
        EXPECT_EQ(f.queue.size(), 1u);
        EXPECT_EQ(Messages::number(f.queue.messages().front()), 1);
        ASSERT_EQ(f.overflow().parked.size(), 49u);
        EXPECT_EQ(Messages::number(f.overflow().parked.front()), 50);
        EXPECT_EQ(Messages::number(f.overflow().parked.back()), 2);
        EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"overflow"}));
        EXPECT_EQ(f.overflow().prefetch, 1u);
        // parked messages are handed on: acknowledged when they go
        EXPECT_TRUE(f.overflow().parked.front()->isProcessed());
    }
}

// Messages taken out in the first second are the measure of the first tick: at 100 a
// second the in-memory limit becomes ten seconds' worth and nothing is parked.
TEST(Queue, ThroughputOfTheFirstSecondSetsTheFirstMarks) {
    Fixture f(0);
    f.queue.limit(5000);
    f.take(101);
    for (int i = 1; i <= 300; ++i) f.queue.append(f.messages.make(i));
    f.tree.clock().advance(1);
    f.queue.onExpired();
    EXPECT_EQ(f.queue.high(), 1000u);
    EXPECT_EQ(f.queue.low(), 800u);
    EXPECT_EQ(f.queue.size(), 300u);
    EXPECT_TRUE(f.overflow().parked.empty());
}

// Steps of (seconds to advance, messages taken out), then one size step.
struct ThroughputCase {
    char const* name;
    uint64_t limit;
    std::vector<std::pair<double, int>> steps;
    uint64_t high, low;
    float rate;
};

TEST(Queue, MarksFollowTheMeasuredThroughput) {
    // the first message taken out folds the empty first second (rate 0) and is lost
    std::vector<ThroughputCase> cases = {
        {"age 0: rate x 10 + count", 100, {{0, 3}}, 20, 16, 0.0f},
        {"age 5: rate / 0.5 + count / 10", 100, {{0, 5}, {5, 0}}, 40, 32, 2.0f},
        {"age 10: the rate alone", 1000, {{0, 11}, {10, 1}}, 110, 88, 11.0f},
        {"capped by the limit", 100, {{0, 11}, {10, 1}}, 100, 80, 11.0f},
        {"nothing measured", 100, {{0, 1}}, 1, 1, 0.0f},
        {"gap of more than 10 s", 1000, {{0, 11}, {10, 1}, {11, 0}}, 1, 1, 0.0f},
        {"clock going back", 1000, {{0, 11}, {10, 1}, {-1, 0}}, 1, 1, 0.0f},
        // a rate measured before the queue's start gives a negative estimate: nothing
        {"clock behind the start", 100, {{-20, 5}, {5, 1}}, 1, 1, 2.5f},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.limit);
        for (auto const& [advance, taken] : c.steps) {
            f.tree.clock().advance(advance);
            f.take(taken);
        }
        f.queue.onExpired();
        EXPECT_EQ(f.queue.high(), c.high);
        EXPECT_EQ(f.queue.low(), c.low);
        EXPECT_FLOAT_EQ(f.queue.throughput().rate, c.rate);
        EXPECT_EQ(f.overflow().prefetch, c.high);
    }
}

TEST(Queue, AppendParksAtTheMarksAndSparesMessagesComingBack) {
    Fixture f;
    // marks 10 / 8 from a measured 1 message per second
    f.take(1);
    f.tree.clock().advance(10);
    f.take(10);
    f.queue.onExpired();
    ASSERT_EQ(f.queue.high(), 10u);
    ASSERT_EQ(f.queue.low(), 8u);

    // below the low mark nothing parks; without an overflow queue the high mark rules
    for (int i = 1; i <= 10; ++i) f.queue.append(f.messages.make(i));
    EXPECT_EQ(f.queue.size(), 10u);
    // at the high mark the first untouched outbox message makes room
    f.queue.messages().front()->results().add(Tavolen::JSON::Parsed(R"({"code": 451})").value());
    f.queue.append(f.messages.make(11));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{2}));
    EXPECT_EQ(f.queue.size(), 10u);
    EXPECT_EQ(Messages::number(f.queue.messages().back()), 11);
    // the overflow queue exists: an outbox message at the low mark parks at once
    f.queue.append(f.messages.make(12, "", &f.messages.outbox));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{2, 12}));
    // a message back from a temporary queue is never parked in its own place
    f.queue.remove_count([](Email::Deliverable const&) { return true; }, 2);
    ASSERT_EQ(f.queue.size(), 8u);
    f.queue.append(f.messages.make(13, "", &f.messages.temporary));
    f.queue.append(f.messages.make(14, "", &f.messages.temporary));
    EXPECT_EQ(f.queue.size(), 10u);
    // at the high mark it takes the place of a fresh outbox message ...
    f.queue.append(f.messages.make(15, "", &f.messages.temporary));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{2, 12, 4}));
    // ... and goes in anyway when there is none; the next size step parks the excess
    f.queue.remove_if([](Email::Deliverable const& m) { return m->handler()->type() == 0; });
    for (int i = 16; i <= 26; ++i) f.queue.append(f.messages.make(i, "", &f.messages.temporary));
    EXPECT_EQ(f.queue.size(), 14u);
    f.queue.onExpired();
    EXPECT_EQ(f.queue.size(), 10u);
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{2, 12, 4, 26, 25, 24, 23}));
    EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"overflow"}));
}

TEST(Queue, PrependParksFromTheBackAndIgnoresThePause) {
    Fixture f;
    f.queue.onExpired();  // marks 1
    f.queue.append(f.messages.make(1));
    EXPECT_TRUE(f.queue.prepend(f.messages.make(2)));
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{2}));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{1}));

    f.queue.paused(true);
    EXPECT_EQ(f.overflow().prefetch, 0u);
    f.queue.append(f.messages.make(3));
    f.queue.prepend(f.messages.make(4));
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{4}));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{1, 3, 2}));
    // paused: the timer changes nothing, nothing flows back
    f.tree.clock().advance(30);
    f.queue.onExpired();
    EXPECT_EQ(f.overflow().giveBack(), 0u);
    // resumed: the marks are recomputed and the prefetch set again
    f.queue.paused(false);
    EXPECT_EQ(f.overflow().prefetch, 1u);
    EXPECT_EQ(f.overflow().giveBack(), 1u);
}

TEST(Queue, WithoutLimitNothingParksForSizeAndLimitZeroFlushes) {
    Fixture f;
    f.queue.onExpired();
    for (int i = 1; i <= 3; ++i) f.queue.append(f.messages.make(i));
    ASSERT_EQ(f.overflow().parked.size(), 2u);
    f.queue.limit(0);
    EXPECT_EQ(f.overflow().flushes, 1);
    EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"overflow", "flushed"}));
    // the marks stay as they were, but nothing is held back for size
    f.tree.clock().advance(20);
    f.queue.onExpired();
    for (int i = 4; i <= 60; ++i) f.queue.append(f.messages.make(i));
    f.queue.prepend(f.messages.make(61));
    EXPECT_EQ(f.queue.size(), 59u);
    EXPECT_FALSE(f.overflow().exists());
}

// A queue without a limit parks only while paused; resumed, it takes those messages back
// (its parking queue goes back to the outbox, whence they come into memory), where its
// parking queue used to stay without a consumer.
TEST(Queue, WithoutLimitTheResumedQueueTakesWhatItParkedWhilePaused) {
    Fixture f(0);
    f.queue.onExpired();
    f.queue.paused(true);
    for (int i = 1; i <= 3; ++i) f.queue.append(f.messages.make(i));
    EXPECT_EQ(Messages::numbers(f.overflow().parked), (Numbers{1, 2, 3}));
    EXPECT_EQ(f.overflow().prefetch, 0u);
    f.queue.paused(false);
    EXPECT_EQ(f.overflow().flushes, 1);
    EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"overflow", "flushed"}));
}

TEST(Queue, APassTakesOneMessageAndAsksOncePerIpSetAndAttempts) {
    Fixture f;
    // 1 and 2 share their IP set and attempts; 3 has other attempts; 4 no IPs
    auto one = f.messages.make(1, R"("ips": ["192.0.2.1", "192.0.2.2"])");
    auto two = f.messages.make(2, R"("ips": ["192.0.2.2", "192.0.2.1"])");
    auto three = f.messages.make(3, R"("ips": ["192.0.2.1", "192.0.2.2"])");
    three->results().attempts().add(Tavolen::Dns::IpAddress("192.0.2.1"), Tavolen::Dns::IpAddress("198.51.100.1"));
    for (auto const& m : {one, two, three, f.messages.make(4)}) f.queue.append(m);
    std::vector<long long> asked;
    f.tree.decision = [&](Email::Deliverable const& m) {
        asked.push_back(Messages::number(m));
        return false;
    };
    EXPECT_TRUE(f.queue.run());
    EXPECT_TRUE(f.queue.running());
    f.queue.onIdle();
    EXPECT_EQ(asked, (Numbers{1, 3, 4}));
    EXPECT_FALSE(f.queue.running());
    EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"stopped"}));

    // taken: removed and counted, the run goes on; one message per pass
    asked.clear();
    f.tree.decision = [&](Email::Deliverable const& m) {
        asked.push_back(Messages::number(m));
        return Messages::number(m) == 3 || Messages::number(m) == 1;
    };
    EXPECT_TRUE(f.queue.run());
    f.queue.onIdle();
    EXPECT_EQ(asked, (Numbers{1}));
    EXPECT_TRUE(f.queue.running());
    f.queue.onIdle();
    EXPECT_EQ(asked, (Numbers{1, 2, 3}));
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{2, 4}));
    f.queue.onIdle();
    EXPECT_FALSE(f.queue.running());
    f.queue.release(false);
    EXPECT_FALSE(f.queue.run());
}

TEST(Queue, RunsOnTheLoopOnePassPerIdleCallUntilAPassTakesNothing) {
    Tavolen::Event::ThreadLoop loop;
    Messages messages;
    Tree tree(&loop);
    Group group;
    struct Stopper : Owner {
        explicit Stopper(Tavolen::Event::Loop& loop) : loop(loop) {}
        void onStopped(Queue* queue) override {
            Owner::onStopped(queue);
            loop.stop();
        }
        Tavolen::Event::Loop& loop;
    } owner(loop);
    Queue queue(&tree, &owner, &group, 100);
    for (int i = 1; i <= 3; ++i) queue.append(messages.make(i));
    Numbers taken;
    tree.decision = [&](Email::Deliverable const& m) {
        taken.push_back(Messages::number(m));
        return true;
    };
    EXPECT_TRUE(queue.run());
    EXPECT_TRUE(queue.run());
    loop.run();
    EXPECT_EQ(taken, (Numbers{1, 2, 3}));
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"stopped"}));
    EXPECT_FALSE(queue.running());
    EXPECT_FALSE(queue.run());
}

TEST(Queue, ADecisionThatChangesTheQueueRemovesTheMessageItTook) {
    Fixture f;
    // distinct IP sets: no message is skipped for another
    for (int i = 1; i <= 3; ++i) f.queue.append(f.messages.make(i, R"("ips": ["192.0.2.)" + std::to_string(i) + "\"]"));
    // the decision puts another message in front and takes message 2
    f.tree.decision = [&](Email::Deliverable const& m) {
        if (Messages::number(m) != 2) return false;
        f.queue.prepend(f.messages.make(9));
        return true;
    };
    f.queue.run();
    f.queue.onIdle();
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{9, 1, 3}));
    // one that releases the queue while taking a message leaves nothing to remove
    f.tree.decision = [&](Email::Deliverable const&) {
        f.queue.release(false);
        return true;
    };
    f.queue.onIdle();
    EXPECT_EQ(f.queue.size(), 0u);
    EXPECT_TRUE(f.queue.running());
    f.queue.onIdle();
    EXPECT_FALSE(f.queue.running());
}

TEST(Queue, DecisionGetsTheGreylistedAddressesOnlyWhereTheyApply) {
    struct Case {
        char const* name;
        std::string extra;
        std::vector<std::string> asked;
        std::pair<bool, bool> passed;
    };
    std::string from = R"("nextattempt": {"from": "192.0.2.1", "to": "198.51.100.7"})";
    std::vector<Case> cases = {
        {"unset", "", {}, {false, false}},
        {"both apply", from, {"mta 192.0.2.1", "ip 198.51.100.7"}, {true, true}},
        {"sending IP in the required set", from + R"(, "ips": ["192.0.2.1"])", {"mta 192.0.2.1", "ip 198.51.100.7"},
         {true, true}},
        {"sending IP outside the required set", from + R"(, "ips": ["192.0.2.9"])", {"ip 198.51.100.7"},
         {false, true}},
        {"remote IP not the group's", R"("nextattempt": {"from": "192.0.2.1", "to": "203.0.113.1"})",
         {"mta 192.0.2.1"}, {true, false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.group.remotes = {"198.51.100.7"};
        EXPECT_FALSE(f.queue.process(f.messages.make(1, c.extra)));
        EXPECT_EQ(f.tree.asked, c.asked);
        ASSERT_EQ(f.tree.greylisted.size(), 1u);
        EXPECT_EQ(f.tree.greylisted[0], c.passed);
    }
}

TEST(Queue, OnlyTakingOutCounts) {
    using Op = std::function<void(Queue&)>;
    auto all = [](Email::Deliverable const&) { return true; };
    std::vector<std::tuple<char const*, Op, uint64_t>> cases = {
        {"extract_one", [&](Queue& q) { q.extract_one(all); }, 1},
        {"extract_front", [&](Queue& q) { q.extract_front(); }, 1},
        {"extract_back", [&](Queue& q) { q.extract_back(); }, 1},
        {"remove_one", [&](Queue& q) { q.remove_one(all); }, 1},
        {"remove_until", [&](Queue& q) { q.remove_until(all); }, 3},
        {"remove_if", [&](Queue& q) { q.remove_if(all); }, 0},
        {"remove_count", [&](Queue& q) { q.remove_count(all, 2); }, 0},
        {"release", [&](Queue& q) { q.release(false); }, 0},
        {"parked by the size step", [&](Queue& q) { q.onExpired(); }, 0},
    };
    for (auto const& [name, op, counted] : cases) {
        SCOPED_TRACE(name);
        Fixture f;
        f.take(1);  // starts the current second
        for (int i = 1; i <= 3; ++i) f.queue.append(f.messages.make(i));
        op(f.queue);
        EXPECT_EQ(f.queue.throughput().count, counted);
    }
}

// A paused node parks its backlog; once it resumes, the messages come back from the
// overflow queue and are filed elsewhere (the group's queue). Each one that comes back
// counts as taken out of this queue, so the prefetch grows with the pace at which they
// leave instead of staying at one message at a time; one filed back into this very
// queue counts once, when it is taken from memory.
TEST(Queue, MessagesBackFromTheOverflowQueueCountWhereTheyLeave) {
    Fixture f;
    f.queue.paused(true);
    for (int i = 1; i <= 200; ++i) f.queue.append(f.messages.make(i));
    ASSERT_EQ(f.overflow().parked.size(), 200u);
    f.tree.clock().advance(20);
    f.queue.paused(false);
    ASSERT_EQ(f.overflow().prefetch, 1u);
    // each second every message handed back is delivered (settled) twice over
    std::vector<unsigned long> prefetch;
    for (int second = 0; second < 6; ++second) {
        for (int round = 0; round < 2; ++round) {
            f.overflow().giveBack();
            f.overflow().settle();
        }
        f.tree.clock().advance(1);
        f.queue.onExpired();
        prefetch.push_back(f.overflow().prefetch);
    }
    EXPECT_EQ(prefetch, (std::vector<unsigned long>{2, 6, 17, 49, 100, 100}));
    EXPECT_TRUE(f.queue.messages().empty());

    // filed back into this queue: counted when it leaves memory, not twice
    Fixture g;
    g.tree.filing = [&g](std::shared_ptr<Email::Message> const& message) {
        g.queue.append(Email::Deliverable(message, &g.messages.domain));
    };
    g.take(1);
    g.queue.paused(true);
    g.queue.append(g.messages.make(1));
    g.queue.paused(false);
    g.overflow().giveBack();
    ASSERT_EQ(g.queue.size(), 1u);
    EXPECT_EQ(g.queue.throughput().count, 0u);
    g.queue.extract_front();
    EXPECT_EQ(g.queue.throughput().count, 1u);
    // a message the tree does not take is not counted either
    g.tree.accept = false;
    g.queue.onReceived(nullptr, g.messages.make(2, "", &g.messages.temporary).message());
    EXPECT_EQ(g.queue.throughput().count, 1u);
}

TEST(Queue, FlushesOnlyWhenMemoryAndOverflowAreEmpty) {
    Source source;
    Fixture f;
    f.queue.onExpired();
    f.queue.append(f.messages.make(1));
    f.queue.append(f.messages.make(2));
    ASSERT_TRUE(f.overflow().exists());
    // the overflow queue still holds a message: nothing is given up
    f.queue.remove_if([](Email::Deliverable const&) { return true; });
    f.queue.cleanup();
    EXPECT_EQ(f.overflow().flushes, 0);
    // the last one comes back to an empty queue: the overflow queue is given up first,
    // then the message re-enters through the tree
    f.overflow().giveBack();
    EXPECT_EQ(f.tree.added.size(), 1u);
    EXPECT_EQ(f.overflow().flushes, 1);
    EXPECT_EQ(f.owner.calls, (std::vector<std::string>{"overflow", "flushed"}));
    f.queue.cleanup();
    EXPECT_EQ(f.overflow().flushes, 1);

    // a message the tree does not take goes back to the outbox
    f.tree.accept = false;
    auto message = f.messages.make(3, "", &source).message();
    f.queue.onReceived(nullptr, message);
    EXPECT_EQ(source.count("outbox"), 1);
    EXPECT_TRUE(message->isProcessed());

    // a scan that finds nothing in an empty queue flushes, one in a full queue does not
    Fixture g;
    g.queue.onExpired();
    g.queue.append(g.messages.make(1));
    g.queue.append(g.messages.make(2));
    g.overflow().parked.clear();
    EXPECT_FALSE(g.queue.remove_one([](Email::Deliverable const&) { return false; }));
    EXPECT_EQ(g.overflow().flushes, 0);
    EXPECT_TRUE(g.queue.extract_back());
    EXPECT_EQ(g.overflow().flushes, 1);
}

TEST(Queue, TransferMergesThroughputAndHandsOverTheOverflowQueue) {
    struct Case {
        char const* name;
        double mine, theirs;  // seconds after the start at which each history last folded
        float rate;
        int64_t second;
    };
    // each side folded 10 messages over 10 s (rate 10) at its own second
    std::vector<Case> cases = {
        {"older", 10, 12, 10 + 2 * 10 / 10.0f, 12},
        {"same second", 10, 10, 20, 10},
        {"newer", 12, 10, 10 * 2 / 10.0f + 10, 12},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Messages messages;
        Tree tree;
        Group group;
        Owner mine, theirs;
        double start = tree.clock().now();
        Queue a(&tree, &mine, &group, 100);
        Queue b(&tree, &theirs, Tavolen::Dns::IpAddress("192.0.2.1"), &group, 100);
        // 10 messages taken out in one second, folded 10 s later at start + at
        auto measure = [&](Queue& q, double at) {
            tree.clock().set(start + at - 10);
            q.append(messages.make(1));
            q.extract_back();
            for (int i = 0; i < 10; ++i) q.append(messages.make(1));
            for (int i = 0; i < 10; ++i) q.extract_back();
            tree.clock().set(start + at);
            q.onExpired();
        };
        measure(a, c.mine);
        a.paused(true);
        a.append(messages.make(8));
        a.paused(false);
        measure(b, c.theirs);
        ASSERT_TRUE(a.overflow().exists());
        a.transfer(b);
        EXPECT_FLOAT_EQ(b.throughput().rate, c.rate);
        EXPECT_EQ(b.throughput().second - int64_t(start), c.second);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_TRUE(b.overflow().exists());
        EXPECT_FALSE(a.overflow().exists());
        EXPECT_EQ(mine.calls, (std::vector<std::string>{"overflow", "flushed"}));
    }

    // the other has an overflow queue already: this one's is flushed by the release
    Messages messages;
    Tree tree;
    Group group;
    Owner mine;
    Queue a(&tree, &mine, &group, 100), b(&tree, nullptr, std::string("pool"), &group, 100);
    a.onExpired();
    b.onExpired();
    for (int i = 1; i <= 2; ++i) a.append(messages.make(i)), b.append(messages.make(i));
    a.transfer(b);
    EXPECT_EQ(tree.overflows.at("to:example.org")->flushes, 1);
    EXPECT_EQ(tree.overflows.at("from:pool to:example.org")->parked.size(), 1u);
}

TEST(Queue, NamesEmptinessForAnAddressAndTags) {
    Messages messages;
    Tree tree;
    Group group("g.example");
    Email::Ips ips(Tavolen::JSON::Parsed(R"(["192.0.2.2", "2001:db8::1", "192.0.2.1"])").value());
    Queue main(&tree, nullptr, &group, 10);
    Queue mta(&tree, nullptr, Tavolen::Dns::IpAddress("2001:db8::5"), &group, 10);
    Queue sub(&tree, nullptr, ips, &group, 10);
    Queue pool(&tree, nullptr, std::string("bulk"), &group, 10);
    EXPECT_EQ(tree.names, (std::vector<std::string>{"to:g.example", "from:2001:db8::5 to:g.example",
                                                    "from:" + ips.json().str() + " to:g.example",
                                                    "from:bulk to:g.example"}));
    EXPECT_NE(tree.names[2].find("192.0.2.1"), std::string::npos);

    Tavolen::Dns::IpAddress a("192.0.2.1"), b("192.0.2.9");
    EXPECT_TRUE(main.empty(a));
    main.append(messages.make(1, R"("ips": ["192.0.2.1"], "tags": ["x", "y"])"));
    EXPECT_FALSE(main.empty(a));
    EXPECT_TRUE(main.empty(b));
    main.append(messages.make(2, R"("tags": ["y"])"));
    EXPECT_FALSE(main.empty(b));

    std::map<std::string, unsigned long> tags;
    EXPECT_EQ(main.inmemory([&](Status::Tag const& tag, unsigned long n) { tags[tag.text()] += n; }), 2u);
    EXPECT_EQ(tags, (std::map<std::string, unsigned long>{{"x", 1}, {"y", 2}}));
    EXPECT_EQ(main.inmemory(Status::Tag(std::string("y"))), 2u);
    main.release(Status::Tag(std::string("x")));
    EXPECT_EQ(Messages::numbers(main.messages()), (Numbers{2}));
}

TEST(Queue, NothingIsDroppedSilently) {
    Messages messages;
    Source source;
    {
        Tree tree;
        Group group;
        Queue queue(&tree, nullptr, &group, 100);
        queue.onExpired();
        for (int i = 1; i <= 3; ++i) queue.append(messages.make(i, "", &source));
        EXPECT_EQ(messages.domain.inflight(), 1u);
        // a park the overflow queue refuses leaves the message unacknowledged
        tree.overflows.at("to:example.org")->refuse = true;
        queue.append(messages.make(4, "", &source));
        EXPECT_EQ(source.calls, (std::vector<std::string>{"reject 4"}));
        // parked ones were handed on
        tree.overflows.at("to:example.org")->parked.clear();
        EXPECT_EQ(source.calls, (std::vector<std::string>{"reject 4", "ack 1", "ack 3"}));
    }
    // the one in memory goes back to its source with the queue
    EXPECT_EQ(source.calls.back(), "reject 2");
    EXPECT_EQ(messages.domain.inflight(), 0u);
}

} // namespace

// Every second the queue ends the messages in memory whose deadline has passed, however
// long the route they wait for stays offline (the queue need not run), and keeps the
// others; a tree that cannot end one leaves it in the queue.
TEST(Queue, MessagesPastTheirDeadlineEndThenAndNoLater) {
    auto at = [](double seconds) {
        return std::string(R"("maxdelivertime": ")") + Tavolen::Toolbox::DateTime(1700000000.0 + seconds).sql() + "\"";
    };
    // without a limit: nothing is parked for size meanwhile
    Fixture f(0);
    f.queue.append(f.messages.make(1, at(10)));
    f.queue.append(f.messages.make(2, at(30)));
    f.queue.append(f.messages.make(3));
    f.queue.prepend(f.messages.make(4, at(20)));
    struct Step {
        double now;
        Numbers expired, left;
    } const steps[] = {
        {1700000005, {}, {4, 1, 2, 3}},
        {1700000011, {1}, {4, 2, 3}},
        {1700000025, {1, 4}, {2, 3}},
        {1700000031, {1, 4, 2}, {3}},
    };
    for (auto const& step : steps) {
        f.tree.clock().set(step.now);
        f.queue.onExpired();
        EXPECT_EQ(f.tree.expired, step.expired) << step.now;
        EXPECT_EQ(Messages::numbers(f.queue.messages()), step.left) << step.now;
    }
    // kept while the tree cannot end it
    f.tree.expiring = false;
    f.queue.append(f.messages.make(5, at(40)));
    f.tree.clock().set(1700000041);
    f.queue.onExpired();
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{3, 5}));
}

namespace {

// a "maxdelivertime" that many seconds after 1700000000
std::string deadlineAt(double seconds) {
    return std::string(R"("maxdelivertime": ")") + Tavolen::Toolbox::DateTime(1700000000.0 + seconds).sql() + "\"";
}

// the tree files what comes back from the overflow queue into the queue again, as one of
// the parking queue's own messages
void fileBackAsParked(Fixture& f, Source& parking) {
    f.tree.filing = [&f, &parking](std::shared_ptr<Email::Message> const& message) {
        auto back = std::make_shared<Email::Message>(&parking, f.messages.settings.rabbit(), f.messages.settings.email(),
                                                     1700000000.0, message->document(), message->tag(), 0);
        f.queue.append(Email::Deliverable(back, &f.messages.domain));
    };
}

} // namespace

// Parked messages whose deadline comes within two seconds come back then, with those
// parked before them, and end at it (one back is never parked again); the others are
// filed as before. So too while the queue is paused, when nothing else flows back. One
// whose deadline is that near is not parked at all.
TEST(Queue, ParkedMessagesComeBackToEndAtTheirDeadline) {
    auto at = deadlineAt;
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        // filed back like a message the parking queue hands back: one of its own
        Source parking(1);
        Fixture f(100);
        fileBackAsParked(f, parking);
        for (int n = 1; n <= 6; ++n) f.queue.append(f.messages.make(n, at(n == 2 || n == 4 ? 5 : 100)));
        f.queue.append(f.messages.make(7, at(3)));
        // no throughput: one stays in memory (and the one due soon), the others are
        // parked from the back
        f.tree.clock().advance(1);
        f.queue.onExpired();
        ASSERT_EQ(Messages::numbers(f.overflow().parked), (Numbers{6, 5, 4, 3, 2}));
        EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{1, 7}));
        f.queue.paused(paused);
        EXPECT_EQ(f.overflow().prefetch, paused ? 0u : 1u);
        // two seconds before the deadline of 2 and 4: all five come back for the last
        f.tree.clock().set(1700000003.5);
        f.queue.onExpired();
        EXPECT_EQ(f.tree.expired, (Numbers{7}));
        EXPECT_EQ(f.overflow().prefetch, 5u);
        EXPECT_EQ(f.overflow().giveBack(), 5u);
        f.overflow().settle();
        // in memory until their deadline, then ended
        EXPECT_EQ(f.tree.expired, (Numbers{7}));
        f.queue.onExpired();
        // the three not due are parked again (the one in memory stays)
        EXPECT_EQ(f.overflow().parked.size(), 3u);
        f.tree.clock().set(1700000005.5);
        f.queue.onExpired();
        EXPECT_EQ(f.tree.expired, (Numbers{7, 4, 2}));
        // none is due any more: the prefetch is the queue's own again
        EXPECT_EQ(f.overflow().prefetch, paused ? 0u : f.queue.high());
        f.overflow().giveBack();
        EXPECT_EQ(f.tree.expired, (Numbers{7, 4, 2}));
    }
}

// A message that the decision passes over for its deadline, less than a second away (no
// new connection for it), says nothing of the messages of its kind behind it: they are
// decided in the same pass (the skip of its kind held them until the queue ran again).
TEST(Queue, OneNearItsDeadlineHoldsNoneOfItsKind) {
    auto at = [](double seconds) {
        return std::string(R"("maxdelivertime": ")") + Tavolen::Toolbox::DateTime(1700000000.0 + seconds).sql() + "\"";
    };
    Fixture f(0);
    f.tree.clock().set(1700000059.5);
    Numbers asked;
    // the decision takes the one whose deadline is later, as the route decision does
    f.tree.decision = [&](Email::Deliverable const& m) {
        asked.push_back(Messages::number(m));
        return m->expires() - f.tree.clock().now() >= 1.0;
    };
    f.queue.append(f.messages.make(1, at(60)));
    f.queue.append(f.messages.make(2, at(120)));
    EXPECT_TRUE(f.queue.run());
    f.queue.onIdle();
    EXPECT_EQ(asked, (Numbers{1, 2}));
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{1}));
}

// A message whose deadline has passed is never given to the decision (which would open a
// new connection for it): handed back at once by a slot (`process`) or met by a run
// before the next sweep, it gets its final result then; the others are decided as before.
TEST(Queue, MessagesPastTheirDeadlineAreEndedNotDecided) {
    auto at = [](double seconds) {
        return std::string(R"("maxdelivertime": ")") + Tavolen::Toolbox::DateTime(1700000000.0 + seconds).sql() + "\"";
    };
    Fixture f(0);
    Numbers asked;
    f.tree.decision = [&](Email::Deliverable const& m) {
        asked.push_back(Messages::number(m));
        return false;
    };
    f.tree.clock().set(1700000060);
    // handed back by a slot that ended: past its deadline, at it, before it, none
    struct Case {
        int n;
        std::string deadline;
        bool decided;
    } const cases[] = {{1, at(59), false}, {2, at(60), false}, {3, at(61), true}, {4, "", true}};
    for (auto const& c : cases) {
        asked.clear();
        std::size_t before = f.tree.expired.size();
        EXPECT_EQ(f.queue.process(f.messages.make(c.n, c.deadline)), !c.decided) << c.n;
        EXPECT_EQ(asked, c.decided ? Numbers{c.n} : Numbers{}) << c.n;
        EXPECT_EQ(f.tree.expired.size(), before + (c.decided ? 0 : 1)) << c.n;
    }
    // in the queue, its deadline passed after the last sweep: the run ends it, decides
    // the rest and counts only what the decision took
    asked.clear();
    f.tree.expired.clear();
    f.queue.append(f.messages.make(5, at(70)));
    f.queue.append(f.messages.make(6, at(100)));
    f.queue.onExpired();
    f.tree.clock().set(1700000075);
    EXPECT_TRUE(f.queue.run());
    f.queue.onIdle();
    EXPECT_EQ(f.tree.expired, (Numbers{5}));
    EXPECT_EQ(asked, (Numbers{6}));
    EXPECT_EQ(Messages::numbers(f.queue.messages()), (Numbers{6}));
    // a tree that cannot end it decides it as before
    f.tree.expiring = false;
    asked.clear();
    f.queue.process(f.messages.make(7, at(10)));
    EXPECT_EQ(asked, (Numbers{7}));
}
