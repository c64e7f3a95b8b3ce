// The fractured queue of a domain group: messages by their IP set, the choice of a
// sub-queue for a sending IP, settings passed to the parts, the group's handler heard
// once for all parts, cleanup, and the hand-over between two fractured queues.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "queues.h"
#include "status/queue/fracturedqueue.h"

namespace {

using namespace StatusTest;
using Numbers = std::vector<long long>;
using Status::FracturedQueue;
using Tavolen::Dns::IpAddress;

class GroupHandler : public FracturedQueue::Handler {
public:
    void onOverflow(FracturedQueue*) override { calls.push_back("overflow"); }
    void onFlushed(FracturedQueue*) override { calls.push_back("flushed"); }
    void onStopped(FracturedQueue*) override { calls.push_back("stopped"); }
    std::vector<std::string> calls;
};

struct Fixture {
    Email::Ips ips(std::string const& json) { return Email::Ips(Tavolen::JSON::Parsed(json.c_str()).value()); }
    Email::Deliverable make(int n, std::string const& ips = "") {
        return messages.make(n, ips.empty() ? "" : "\"ips\": " + ips);
    }
    // the index as "address -> first message number of the queue's set" lines
    std::vector<std::string> index(FracturedQueue const& q) {
        std::vector<std::string> out;
        for (auto const& [address, queue] : q.index()) {
            bool known = false;
            for (auto const& [set, part] : q.subqueues()) known = known || part.get() == queue;
            out.push_back(std::string(DNS::Printable(address).data()) + (known ? "" : " (gone)"));
        }
        return out;
    }

    Messages messages;
    Tree tree;
    Group group;
    GroupHandler handler;
    FracturedQueue queue{&tree, &group, &handler, 100};
};

TEST(FracturedQueue, MessagesGoByTheirIpSet) {
    Fixture f;
    f.queue.append(f.make(1));
    f.queue.append(f.make(2, R"(["192.0.2.1", "192.0.2.2"])"));
    f.queue.prepend(f.make(3, R"(["192.0.2.2", "192.0.2.1"])"));
    f.queue.append(f.make(4, R"(["192.0.2.2"])"));
    EXPECT_EQ(Messages::numbers(f.queue.main().messages()), (Numbers{1}));
    ASSERT_EQ(f.queue.subqueues().size(), 2u);
    auto* shared = f.queue.subqueue(f.ips(R"(["192.0.2.1", "192.0.2.2"])"));
    EXPECT_EQ(Messages::numbers(shared->messages()), (Numbers{3, 2}));
    EXPECT_EQ(f.index(f.queue), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.2"}));
    // the second entry of 192.0.2.2 is the later sub-queue
    EXPECT_EQ(std::next(f.queue.index().find(IpAddress("192.0.2.2")))->second,
              f.queue.subqueue(f.ips(R"(["192.0.2.2"])")));
    EXPECT_TRUE(f.tree.overflows.count("from:" + f.ips(R"(["192.0.2.1","192.0.2.2"])").json().str() +
                                       " to:example.org"));
    EXPECT_EQ(f.queue.inmemory(), 4u);
    EXPECT_FALSE(f.queue.empty());
    EXPECT_FALSE(f.queue.empty(IpAddress("203.0.113.1")));  // message 1 may go from anywhere
    f.queue.main().release(false);
    EXPECT_TRUE(f.queue.empty(IpAddress("203.0.113.1")));
    EXPECT_FALSE(f.queue.empty(IpAddress("192.0.2.1")));
}

TEST(FracturedQueue, ASendingIpTakesFromItsSetsInRandomOrderThenTheMainQueue) {
    auto all = [](Email::Deliverable const&) { return true; };
    // an address that no set holds takes from the main queue only
    {
        Fixture f;
        f.queue.append(f.make(1, R"(["192.0.2.1"])"));
        f.queue.append(f.make(2));
        EXPECT_EQ(Messages::number(f.queue.extract_one(IpAddress("192.0.2.9"), all)), 2);
        EXPECT_FALSE(f.queue.extract_one(IpAddress("192.0.2.9"), all));
    }
    // an address of two sets starts at either, then falls back to the other and main
    std::set<long long> first;
    for (int round = 0; round < 200 && first.size() < 2; ++round) {
        Fixture f;
        f.queue.append(f.make(1, R"(["192.0.2.1"])"));
        f.queue.append(f.make(2, R"(["192.0.2.1", "192.0.2.2"])"));
        f.queue.append(f.make(3));
        auto a = f.queue.extract_one(IpAddress("192.0.2.1"), all);
        auto b = f.queue.extract_one(IpAddress("192.0.2.1"), all);
        first.insert(Messages::number(a));
        EXPECT_EQ(std::set<long long>({Messages::number(a), Messages::number(b)}), (std::set<long long>{1, 2}));
        EXPECT_EQ(Messages::number(f.queue.extract_one(IpAddress("192.0.2.1"), all)), 3);
    }
    EXPECT_EQ(first, (std::set<long long>{1, 2}));
}

TEST(FracturedQueue, SettingsReachEveryPartOnlyWhenTheyChange) {
    Fixture f;
    f.queue.append(f.make(1, R"(["192.0.2.1"])"));
    f.queue.paused(true);
    f.queue.limit(50);
    EXPECT_TRUE(f.queue.main().paused());
    EXPECT_EQ(f.queue.subqueue(f.ips(R"(["192.0.2.1"])"))->limit(), 50u);
    // a new part starts unpaused with the current limit, and an unchanged value does
    // not reach it
    auto* late = f.queue.subqueue(f.ips(R"(["192.0.2.2"])"));
    EXPECT_FALSE(late->paused());
    EXPECT_EQ(late->limit(), 50u);
    late->limit(7);
    f.queue.paused(true);
    f.queue.limit(50);
    EXPECT_FALSE(late->paused());
    EXPECT_EQ(late->limit(), 7u);
    f.queue.paused(false);
    EXPECT_FALSE(f.queue.main().paused());
}

TEST(FracturedQueue, TheGroupHearsOnceForAllParts) {
    Fixture f;
    f.queue.append(f.make(1, R"(["192.0.2.1"])"));
    f.queue.append(f.make(2));
    EXPECT_TRUE(f.queue.run());
    EXPECT_EQ(f.queue.running(), 2u);
    f.queue.main().onIdle();
    f.queue.subqueue(f.ips(R"(["192.0.2.1"])"))->onIdle();
    EXPECT_EQ(f.handler.calls, (std::vector<std::string>{"stopped"}));

    // both parts overflow (paused parts park everything), then both give up
    f.handler.calls.clear();
    f.queue.paused(true);
    f.queue.append(f.make(3, R"(["192.0.2.1"])"));
    f.queue.append(f.make(4));
    EXPECT_EQ(f.queue.overflowing(), 2u);
    EXPECT_EQ(f.queue.inrabbit(), 2u);
    EXPECT_EQ(f.queue.total(), 4u);
    f.queue.release(false);
    for (auto* overflow : {f.tree.overflows.at("to:example.org"), f.tree.overflows.begin()->second})
        overflow->parked.clear();
    f.queue.cleanup();
    EXPECT_EQ(f.queue.overflowing(), 0u);
    EXPECT_EQ(f.handler.calls, (std::vector<std::string>{"overflow", "flushed"}));

    // a part run on its own (not counted) cannot take the count below zero
    f.handler.calls.clear();
    f.queue.paused(false);
    auto* part = f.queue.subqueue(f.ips(R"(["192.0.2.1"])"));
    part->append(f.make(5, R"(["192.0.2.1"])"));
    ASSERT_TRUE(part->run());
    part->onIdle();
    EXPECT_EQ(f.queue.running(), 0u);
    EXPECT_TRUE(f.handler.calls.empty());
}

TEST(FracturedQueue, ReleasingEverythingGivesUpTheOverflowQueuesAndSaysSo) {
    Fixture f;
    f.queue.subqueue(f.ips(R"(["192.0.2.1"])"));
    f.queue.paused(true);
    f.queue.append(f.make(1, R"(["192.0.2.1"])"));
    f.queue.append(f.make(2));
    ASSERT_EQ(f.queue.overflowing(), 2u);
    f.queue.release(true);
    EXPECT_TRUE(f.queue.subqueues().empty());
    EXPECT_TRUE(f.queue.index().empty());
    EXPECT_EQ(f.queue.overflowing(), 0u);
    EXPECT_EQ(f.handler.calls, (std::vector<std::string>{"overflow", "flushed"}));
    EXPECT_EQ(f.tree.overflows.at("to:example.org")->flushes, 1);
}

TEST(FracturedQueue, CleanupKeepsSubQueuesWhoseOverflowIsInUse) {
    Fixture f;
    for (char const* ips : {R"(["192.0.2.1"])", R"(["192.0.2.2"])", R"(["192.0.2.3"])"}) f.queue.subqueue(f.ips(ips));
    f.queue.paused(true);
    f.queue.append(f.make(1, R"(["192.0.2.1"])"));
    f.queue.append(f.make(2, R"(["192.0.2.2"])"));
    f.queue.append(f.make(3, R"(["192.0.2.2"])"));
    f.queue.paused(false);
    auto name = [&](char const* ips) { return "from:" + f.ips(ips).json().str() + " to:example.org"; };
    auto& holding = *f.tree.overflows.at(name(R"(["192.0.2.1"])"));
    auto& lending = *f.tree.overflows.at(name(R"(["192.0.2.2"])"));
    lending.prefetch = 1;
    lending.giveBack();  // one handed out, one still held
    f.queue.cleanup();
    EXPECT_EQ(f.index(f.queue), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    lending.settle();
    lending.parked.clear();
    holding.parked.clear();
    f.queue.cleanup();
    EXPECT_TRUE(f.queue.subqueues().empty());
    EXPECT_TRUE(f.queue.index().empty());
}

TEST(FracturedQueue, TransferLeavesOneSubQueuePerSet) {
    Messages messages;
    Tree tree;
    Group mine("old.example"), theirs("new.example");
    GroupHandler mineHeard, theirsHeard;
    {
        FracturedQueue from(&tree, &mine, &mineHeard, 100);
        FracturedQueue to(&tree, &theirs, &theirsHeard, 100);
        auto set = [&](char const* json) { return Email::Ips(Tavolen::JSON::Parsed(json).value()); };
        // a shared set: this side has an overflow queue, the other messages in memory
        from.subqueue(set(R"(["192.0.2.1"])"));
        from.paused(true);
        from.append(messages.make(1, R"("ips": ["192.0.2.1"])"));
        from.paused(false);
        from.append(messages.make(2, R"("ips": ["192.0.2.1"])"));
        to.append(messages.make(3, R"("ips": ["192.0.2.1"])"));
        // a set only this side has, running
        from.append(messages.make(4, R"("ips": ["192.0.2.2", "192.0.2.3"])"));
        from.append(messages.make(5));
        EXPECT_TRUE(from.run());
        ASSERT_EQ(from.overflowing(), 1u);

        from.transfer(to);
        ASSERT_EQ(to.subqueues().size(), 2u);
        auto* shared = to.subqueue(set(R"(["192.0.2.1"])"));
        EXPECT_EQ(Messages::numbers(shared->messages()), (Numbers{3}));
        EXPECT_TRUE(shared->overflow().exists());
        EXPECT_EQ(shared->overflow().size(), 1u);
        auto* moved = to.subqueue(set(R"(["192.0.2.2", "192.0.2.3"])"));
        EXPECT_EQ(Messages::numbers(moved->messages()), (Numbers{4}));
        EXPECT_EQ(moved->group(), &theirs);
        std::vector<std::string> index;
        for (auto const& [address, queue] : to.index()) {
            bool known = false;
            for (auto const& [s, part] : to.subqueues()) known = known || part.get() == queue;
            EXPECT_TRUE(known);
            index.push_back(DNS::Printable(address).data());
        }
        EXPECT_EQ(index, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
        EXPECT_EQ(to.overflowing(), 1u);
        EXPECT_EQ(to.running(), 1u);
        // this side is empty and has told its group
        EXPECT_TRUE(from.subqueues().empty());
        EXPECT_TRUE(from.index().empty());
        EXPECT_TRUE(from.empty());
        EXPECT_EQ(from.overflowing(), 0u);
        EXPECT_EQ(mineHeard.calls, (std::vector<std::string>{"overflow", "flushed"}));
        // its main queue's run was still going: its next pass ends it
        EXPECT_EQ(from.running(), 1u);
        from.main().onIdle();
        EXPECT_EQ(mineHeard.calls, (std::vector<std::string>{"overflow", "flushed", "stopped"}));
        // the moved part now reports to the other side
        moved->onIdle();
        EXPECT_EQ(theirsHeard.calls, (std::vector<std::string>{"stopped"}));
    }
}

} // namespace
