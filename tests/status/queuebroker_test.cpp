// A node queue against the private broker of the rabbitmq fixture: what it parks sits in
// the temporary queue named after the node, comes back one prefetch at a time and
// re-enters through the tree; a paused queue parks everything and takes nothing back.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include "../rabbit/support.h"
#include "brokertools.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "queues.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "status/queue/overflow.h"

namespace {

using namespace RabbitTest;
using namespace BrokerTools;
using StatusTest::Group;
using StatusTest::Owner;
using Lines = std::vector<std::string>;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// the source of outbox messages: notes settlements from any thread
struct Source : Email::Handler {
    void ack(unsigned long tag) override { note("ack " + std::to_string(tag)); }
    void reject(unsigned long tag) override { note("reject " + std::to_string(tag)); }
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
    void note(std::string const& text) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(text);
    }
    std::size_t acks() {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t n = 0;
        for (auto const& call : calls) n += call.rfind("ack ", 0) == 0;
        return n;
    }
    std::mutex lock;
    Lines calls;
};

// the manager on a loop of the test thread, with its outbox and delay queues
struct Broker {
    Broker() : outbox(unique("outbox")), settings(options(outbox)) {
        for (size_t i = 0; i < Rabbit::Outboxes::count; ++i)
            tool("declare '" + (i == 0 ? outbox : Rabbit::Outboxes::name(outbox, 1ul << (i - 1))) +
                 "' '{\"durable\": true}'");
        connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                          settings.email());
    }
    ~Broker() {
        connection.reset();
        std::string queues = "'" + outbox + "'";
        for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
            queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
        tool("delete " + queues);
    }
    static std::map<std::string, std::string> options(std::string const& outbox) {
        return {{"rabbitmq-address", plainAddress()}, {"rabbitmq-outbox", outbox}};
    }
    // runs the loop until the predicate holds or the time is up
    template <typename Predicate>
    bool until(Predicate predicate, double seconds = 30) {
        struct Stop : Tavolen::Event::TimerHandler {
            explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
            void onExpired() override { loop.stop(); }
            Tavolen::Event::Loop& loop;
        } stop(loop);
        for (double waited = 0; waited < seconds; waited += 0.1) {
            if (predicate()) return true;
            Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.1);
            loop.run();
        }
        return predicate();
    }

    struct Application : Rabbit::ExtendedHandler {
        void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
        void onError(Rabbit::Connection*, char const*) override {}
        void onClosed(Rabbit::Connection*) override {}
    } application;
    Tavolen::Event::ThreadLoop loop;
    std::string outbox;
    EmailTest::Settings settings;
    std::unique_ptr<Rabbit::Connection> connection;
};

// The tree: broker overflow queues, a set clock (the test drives the queue's timer),
// and a root that files returning messages into the queue again.
struct Tree : Status::QueueTree {
    explicit Tree(Rabbit::Connection* connection) : connection(connection) { clock_.set(double(std::time(nullptr))); }
    Status::Clock const* clock() const override { return &clock_; }
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        return std::make_unique<Status::BrokerOverflow>(connection, handler, name);
    }
    Status::Mta* mta(Tavolen::Dns::IpAddress const&) override { return nullptr; }
    Status::Ip* ip(Tavolen::Dns::IpAddress const&) override { return nullptr; }
    bool decide(Email::Deliverable const&, Status::Mta*, Status::Ip*) override { return false; }
    bool add(std::shared_ptr<Email::Message> const& message) override {
        added.push_back(message->handler()->type());
        if (queue) queue->append(Email::Deliverable(message, &domain));
        return true;
    }

    Rabbit::Connection* connection;
    Status::Queue* queue = nullptr;
    Email::InFlight domain;
    // the source types of the messages filed again
    std::vector<int> added;
    Status::Clock clock_{nullptr};
};

class QueueBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        Rabbit::Publisher::flushInterval = 0.5;
    }
};

std::shared_ptr<Email::Message> make(Broker& broker, Source& source, int n) {
    std::string json = R"({"recipient": "a@example.org", "n": )" + std::to_string(n) + "}";
    return std::make_shared<Email::Message>(&source, broker.settings.rabbit(), broker.settings.email(),
                                            double(std::time(nullptr)), Tavolen::JSON::Parsed(json.c_str()).value(),
                                            n, 0);
}

TEST_F(QueueBroker, OverflowSitsUnderTheNodesNameAndFlowsBackAtThePrefetch) {
    Source source;
    Broker broker;
    Tree tree(broker.connection.get());
    Group group(unique("group.example"));
    Owner owner;
    std::string name = "to:" + group.name;
    {
        Status::Queue queue(&tree, &owner, &group, 100);
        tree.queue = &queue;
        for (int i = 1; i <= 6; ++i) queue.append(Email::Deliverable(make(broker, source, i), &tree.domain));
        // the first tick without throughput keeps one message in memory
        tree.clock_.advance(1);
        queue.onExpired();
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(owner.calls, (Lines{"overflow"}));
        // parked under the node's name; the first one is handed out at once (prefetch 1)
        EXPECT_TRUE(eventually([&] { return counts(name) == "4 1"; })) << counts(name);
        EXPECT_TRUE(eventually([&] { return source.acks() == 5; }));
        // the one in memory is delivered
        queue.extract_front()->processed();

        // one at a time: each comes back as a message of the temporary queue, is filed
        // through the tree into the queue, and the next follows once it is settled
        broker.connection->resume();
        for (std::size_t back = 1; back <= 5; ++back) {
            ASSERT_TRUE(broker.until([&] { return tree.added.size() == back; })) << back;
            EXPECT_EQ(tree.added.back(), 1);
            EXPECT_EQ(queue.size(), 1u);
            if (back == 2) {
                // one handed out while the tree holds it, the rest wait on the broker
                EXPECT_EQ(counts(name), "3 1");
                broker.until([] { return false; }, 1);
                EXPECT_EQ(tree.added.size(), back);
            }
            auto message = queue.extract_front();
            message->processed();
        }
        // the last one found the node empty: the overflow queue was given up
        EXPECT_EQ(owner.calls, (Lines{"overflow", "flushed"}));
        EXPECT_FALSE(queue.overflow().exists());
        EXPECT_TRUE(eventually([&] { return state(name) == "(none)"; }, 40)) << state(name);
        tree.queue = nullptr;
    }
    broker.connection.reset();
    EXPECT_EQ(state(broker.outbox), "0 0");
}

TEST_F(QueueBroker, APausedQueueParksEverythingAndTakesNothingBack) {
    Source source;
    Broker broker;
    Tree tree(broker.connection.get());
    Group group(unique("paused.example"));
    std::string name = "to:" + group.name;
    {
        Status::Queue queue(&tree, nullptr, &group, 100);
        tree.queue = &queue;
        queue.paused(true);
        for (int i = 1; i <= 3; ++i) queue.append(Email::Deliverable(make(broker, source, i), &tree.domain));
        EXPECT_EQ(queue.size(), 0u);
        broker.connection->resume();
        // all three in the queue, which keeps a consumer while the node takes none
        EXPECT_TRUE(eventually([&] { return state(name) == "3 1"; })) << state(name);
        broker.until([] { return false; }, 2);
        // none taken: the consumer (prefetch 1, not the node's) holds one back, still
        // counted in the queue and not handed to the tree
        EXPECT_TRUE(tree.added.empty());
        EXPECT_EQ(counts(name), "2 1");
        EXPECT_EQ(prefetches(name), "1 ");
        EXPECT_EQ(queue.overflow().size(), 3u);
        EXPECT_EQ(queue.overflow().loaded(), 0u);
        tree.queue = nullptr;
    }
    // the node goes: its overflow queue is flushed back to the outbox
    EXPECT_TRUE(eventually([&] { return state(name) == "(none)"; }, 40)) << state(name);
    broker.connection.reset();
    EXPECT_EQ(state(broker.outbox), "3 0");
}

// The delivery the kept consumer held back is the first to come back when the pause
// ends, and each parked message comes back once.
TEST_F(QueueBroker, APausedQueueTakesItsMessagesBackInOrderWhenThePauseEnds) {
    Source source;
    Broker broker;
    Tree tree(broker.connection.get());
    Group group(unique("resumed.example"));
    Owner owner;
    std::string name = "to:" + group.name;
    {
        Status::Queue queue(&tree, &owner, &group, 100);
        tree.queue = &queue;
        queue.paused(true);
        for (int i = 1; i <= 3; ++i) queue.append(Email::Deliverable(make(broker, source, i), &tree.domain));
        broker.connection->resume();
        ASSERT_TRUE(eventually([&] { return counts(name) == "2 1"; })) << counts(name);
        queue.paused(false);
        std::vector<long long> back;
        for (std::size_t n = 1; n <= 3; ++n) {
            ASSERT_TRUE(broker.until([&] { return tree.added.size() == n; })) << n;
            auto message = queue.extract_front();
            ASSERT_TRUE(message) << n;
            back.push_back(message->document().get("n").numeric());
            message->processed();
        }
        EXPECT_EQ(back, (std::vector<long long>{1, 2, 3}));
        broker.until([] { return false; }, 1);
        EXPECT_EQ(tree.added.size(), 3u);
        EXPECT_TRUE(eventually([&] { return state(name) == "(none)"; }, 40)) << state(name);
        tree.queue = nullptr;
    }
    broker.connection.reset();
    EXPECT_EQ(state(broker.outbox), "0 0");
}

} // namespace
