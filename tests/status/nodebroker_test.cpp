// A sending-address node's parking queue of a paused tag on the private broker of the
// rabbitmq fixture: named after the node and the tag, it holds the parked message until
// the pause ends; then it is given up and the message goes back to the outbox.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include "../rabbit/support.h"
#include "brokertools.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "nodedoubles.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/publisher.h"
#include "status/queue/overflow.h"

namespace {

using namespace RabbitTest;
using namespace BrokerTools;

// One counter serves all bases and the process id goes in front of it, so neither two calls nor
// two test processes sharing the broker get the same name. In process 4711 the first call with
// "outbox" gives "outbox-4711-1" and the next with "group.example" gives "group.example-4711-2".
std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Each callback does nothing, toOutbox() included, so a message that shows up in the outbox at the
// end did not get there through this handler.
struct Source : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
};

// the node's tree with overflow and parking queues on the broker
struct BrokerQueues : StatusTest::Tree {
    // Reads the connection at the moment of the call, so the test has to set it before a node asks
    // for a queue.
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        return std::make_unique<Status::BrokerOverflow>(connection, handler, name);
    }
    Rabbit::Connection* connection = nullptr;
};

// The base class keeps its own queues_ beside this broker, and clock() still belongs to that one.
struct BrokerTree : NodeTest::Tree {
    Status::QueueTree* queues() override { return &broker; }
    BrokerQueues broker;
};

TEST(NodeBroker, ATagParkingQueueHoldsTheMessageUntilThePauseEnds) {
    if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    Rabbit::Publisher::flushInterval = 0.5;
    std::string outbox = unique("outbox");
    // Index 0 is the plain outbox and each later index stands for one bit: i = 1, 2, 3 give 1, 2,
    // 4. The deletion at the end must build the same names.
    for (size_t i = 0; i < Rabbit::Outboxes::count; ++i)
        tool("declare '" + (i == 0 ? outbox : Rabbit::Outboxes::name(outbox, 1ul << (i - 1))) + "' '{\"durable\": true}'");
    EmailTest::Settings settings(std::map<std::string, std::string>{{"rabbitmq-address", plainAddress()},
                                                                    {"rabbitmq-outbox", outbox}});
    Application application;
    Tavolen::Event::ThreadLoop loop;
    auto connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                           settings.email());
    StatusTest::ConfigDb db;
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(5, 0, '192.0.2.1', 'a.example', 'promo', 0)");
    BrokerTree tree;
    // Set before domaingroup() makes the node, because the overflow queues take this pointer when
    // they are made.
    tree.broker.connection = connection.get();
    tree.load(db);
    std::string group = unique("group.example");
    NodeTest::Group target(group, {"a.example"});
    // The group's unique label stands in the queue name, while the pause row matches its host
    // a.example. Of the message's two tags just the paused one, promo, appears.
    std::string name = "from:192.0.2.1 to:" + group + " tag:promo";
    Source source;
    {
        // The inner block ends the sender and its node before connection.reset() below, as the
        // queues hold a plain pointer to the connection.
        NodeTest::Sender sender(&tree, "192.0.2.1");
        Status::MtaDomainGroup* node = sender.domaingroup(&target, true);
        auto message = std::make_shared<Email::Message>(
            &source, settings.rabbit(), settings.email(), double(std::time(nullptr)),
            Tavolen::JSON::Parsed(R"({"recipient": "x@a.example", "tags": ["news", "promo"]})").value(), 1, 0);
        Status::Overflow* parking = node->parking(Status::Tags::of(message->document()));
        ASSERT_NE(parking, nullptr);
        ASSERT_TRUE(parking->park(message));
        message.reset();
        connection->resume();
        struct Stop : Tavolen::Event::TimerHandler {
            explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
            void onExpired() override { loop.stop(); }
            Tavolen::Event::Loop& loop;
        } stop(loop);
        // The connection works on this loop, so run() has to turn for anything to happen; the
        // timer hands control back every 0.1 seconds. 400 rounds make about 40 seconds, then the
        // predicate is asked one last time.
        auto spin = [&](auto predicate) {
            for (int i = 0; i < 400 && !predicate(); ++i) {
                Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.1);
                loop.run();
            }
            return predicate();
        };
        // in the queue, which keeps a consumer while the node takes none
        EXPECT_TRUE(spin([&] { return state(name) == "1 1"; })) << state(name);
        EXPECT_EQ(node->parked(), 1u);

        // the pause ends: the parking queue is given up and its message returns
        db.clear("paused");
        // The order matters: load() replaces the tree's pauses but tells no node, and refresh()
        // then hands the node the new ones.
        tree.load(db);
        node->refresh(tree.pauses());
        EXPECT_TRUE(node->temporaries().empty());
        EXPECT_TRUE(spin([&] { return state(name) == "(none)"; })) << state(name);
    }
    connection.reset();
    EXPECT_TRUE(eventually([&] { return state(outbox) == "1 0"; })) << state(outbox);
    std::string queues = "'" + outbox + "'";
    for (size_t i = 1; i < Rabbit::Outboxes::count; ++i) queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
    tool("delete " + queues);
}

} // namespace
