// The wired tree parking on the private broker of the rabbitmq fixture
// (tests/status/tree_harness.h with a broker connection): a pause row for a sending
// address and a domain holds the pair's node, and the route decision parks the message
// in the node's queue on the broker instead of opening a connection; a tag paused at the
// root parks in the root's queue of the tag until its pause ends; a monitor of the root
// puts the root on the connection's list of status watchers.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <string>
#include <vector>
#include "../rabbit/support.h"
#include "brokertools.h"
#include "events/message.h"
#include "rabbit/common/watchers.h"
#include "recording.h"
#include "rabbit/clients/connection.h"
#include "rabbit/common/outboxes.h"
#include "tree_harness.h"

namespace {

using namespace RabbitTest;
using namespace BrokerTools;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// An outbox of the test's own (with its delay queues) on the fixture's broker and the
// settings of a connection that publishes to it; the queues named go at the end.
struct Outbox {
    Outbox()
        : name(named()),
          settings(std::map<std::string, std::string>{{"rabbitmq-address", plainAddress()}, {"rabbitmq-outbox", name}}) {
        for (size_t i = 0; i < Rabbit::Outboxes::count; ++i) {
            queues.push_back(i == 0 ? name : Rabbit::Outboxes::name(name, 1ul << (i - 1)));
            tool("declare '" + queues.back() + "' '{\"durable\": true}'");
        }
    }
    ~Outbox() {
        std::string list;
        for (auto const& queue : queues) list += " '" + queue + "'";
        tool("delete" + list);
    }
    // the settings read the build directory
    static std::string named() {
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        return unique("outbox-");
    }

    std::string name;
    EmailTest::Settings settings;
    std::vector<std::string> queues;
};

// The harness's tree with a connection to that broker; the tree goes before the
// connection.
struct BrokerTree {
    BrokerTree(StatusTest::ConfigDb& db, Outbox const& outbox) : tree(db) {
        connection = std::make_unique<Rabbit::Connection>(&tree.loop, &application, nullptr, nullptr,
                                                          outbox.settings.rabbit(), outbox.settings.email());
        tree.rabbit = connection.get();
        tree.start();
    }
    ~BrokerTree() {
        tree.stop();
        connection.reset();
    }
    // until the queue's state is the one wanted (the broker is asked every half second)
    bool until(std::string const& queue, std::string const& wanted) {
        int polls = 0;
        seen.clear();
        return tree.run([&] {
            if (++polls % 25 == 0) seen = state(queue);
            return seen == wanted;
        }, 60);
    }

    Application application;
    Harness tree;
    std::unique_ptr<Rabbit::Connection> connection;
    std::string seen;
};

} // namespace

TEST(TreeBroker, APauseRowParksTheMessageInTheNodesQueue) {
    if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    Outbox outbox;
    std::string domain = unique("paused") + ".test";
    StatusTest::ConfigDb db;
    db.override(domain, "127.0.72.35");
    db.run("insert into paused (id, server, localip, target, tag, expire) values (5, 0, '127.0.0.1', '" + domain +
           "', '', 0)");
    std::string parking = "from:127.0.0.1 to:" + domain;
    outbox.queues.push_back(parking);
    BrokerTree wired(db, outbox);
    // two addresses, one of them no sending address: the message waits in the group's
    // queue, and its decision finds the pair's node paused
    ASSERT_TRUE(wired.tree.root().add(wired.tree.message("to@" + domain, R"(,"ips":["127.0.0.1","198.51.100.7"])")));
    EXPECT_TRUE(wired.until(parking, "1 1")) << wired.seen;
    EXPECT_EQ(wired.tree.connections.outgoing(), 0u);
}

// A tag paused for all traffic parks its messages in the root's queue " tag:" + tag; the
// refresh in which the tag stops being paused destroys that queue, and its message goes
// back to the outbox (into the flow again, not lost).
TEST(TreeBroker, ATagNoLongerPausedGivesItsRootQueueBack) {
    if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    Outbox outbox;
    std::string const tag = unique("news");
    std::string const parking = " tag:" + tag;
    outbox.queues.push_back(parking);
    StatusTest::ConfigDb db;
    db.override("tagged.test", "127.0.72.36");
    db.run("insert into paused (id, server, localip, target, tag, expire) values (6, 1, '', '', '" + tag + "', 0)");
    BrokerTree wired(db, outbox);
    Status::Root& root = wired.tree.root();
    ASSERT_TRUE(root.add(wired.tree.message("to@tagged.test", R"(,"tags":[")" + tag + R"("])")));
    EXPECT_TRUE(wired.until(parking, "1 1")) << wired.seen;
    EXPECT_EQ(root.parked(Status::Tag(tag)), 1u);
    EXPECT_EQ(wired.tree.connections.outgoing(), 0u);

    // the pause ends: the queue goes in the same refresh and the message is published again
    db.run("delete from paused");
    root.install(db.snapshot());
    EXPECT_TRUE(root.parkings().empty());
    EXPECT_TRUE(wired.until(outbox.name, "1 0")) << wired.seen;
    EXPECT_TRUE(wired.until(parking, "(none)")) << wired.seen;
}

// The root is on the broker connection's list of status watchers exactly while somebody
// watches it (plainly or for a tag) and passes the clients' events to its monitors.
TEST(TreeBroker, AWatchedRootListensToTheBrokerClients) {
    if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    Outbox outbox;
    StatusTest::ConfigDb db;
    BrokerTree wired(db, outbox);
    Status::Root& root = wired.tree.root();
    Rabbit::Watchers& watchers = wired.connection->watchers();
    EXPECT_EQ(watchers.count(), 0u);
    auto heard = [](StatusTest::RecordingMonitor const& monitor) {
        for (auto const& text : monitor.events)
            if (std::string(Tavolen::JSON::Parsed(text.c_str()).value()["event"].c_str()) == "publisher") return true;
        return false;
    };
    {
        StatusTest::RecordingMonitor plain("plain"), tagged("tagged");
        plain.subscribe(&root, false);
        EXPECT_EQ(watchers.count(), 1u);
        tagged.subscribe(&root, Status::Tag(std::string("news")), false);
        EXPECT_EQ(watchers.count(), 1u);
        // each publisher reports once a second while anybody listens
        EXPECT_TRUE(wired.tree.run([&] { return heard(plain) && heard(tagged); }, 30));
        root.unsubscribe(&plain);
        EXPECT_EQ(watchers.count(), 1u);
    }
    EXPECT_EQ(watchers.count(), 0u);
    // nobody watches: a repeated "not monitored" changes nothing
    root.onMonitored(false);
    EXPECT_EQ(watchers.count(), 0u);
    StatusTest::RecordingMonitor again("again");
    again.subscribe(&root, false);
    EXPECT_EQ(watchers.count(), 1u);
    root.unsubscribe(&again);
    EXPECT_EQ(watchers.count(), 0u);
}
