// The wired tree parking on the private broker of the rabbitmq fixture
// (tests/status/tree_harness.h with a broker connection): a pause row for a sending
// address and a domain holds the pair's node, and the route decision parks the message
// in the node's queue on the broker instead of opening a connection.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include "../rabbit/support.h"
#include "rabbit/connection.h"
#include "rabbit/outboxes.h"
#include "tree_harness.h"

namespace {

using namespace RabbitTest;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TOOLS) + "/queues.py' '" + plainAddress() +
                            "' " + arguments + " 2>&1");
}

// "ready-messages consumers" of a queue, "(none)" when it does not exist
std::string state(std::string const& queue) {
    std::string out = tool("state '" + queue + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Application : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

} // namespace

TEST(TreeBroker, APauseRowParksTheMessageInTheNodesQueue) {
    if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    std::string outbox = unique("outbox-");
    for (size_t i = 0; i < Rabbit::Outboxes::count; ++i)
        tool("declare '" + (i == 0 ? outbox : Rabbit::Outboxes::name(outbox, 1ul << (i - 1))) + "' '{\"durable\": true}'");
    EmailTest::Settings settings(std::map<std::string, std::string>{{"rabbitmq-address", plainAddress()},
                                                                    {"rabbitmq-outbox", outbox}});
    Application application;
    std::string domain = unique("paused") + ".test";
    StatusTest::ConfigDb db;
    db.override(domain, "127.0.72.35");
    db.run("insert into paused (id, server, localip, target, tag, expire) values (5, 0, '127.0.0.1', '" + domain +
           "', '', 0)");
    std::string parking = "from:127.0.0.1 to:" + domain;
    {
        Harness tree(db);
        auto connection = std::make_unique<Rabbit::Connection>(&tree.loop, &application, nullptr, nullptr,
                                                               settings.rabbit(), settings.email());
        tree.rabbit = connection.get();
        tree.start();
        // two addresses, one of them no sending address: the message waits in the group's
        // queue, and its decision finds the pair's node paused
        ASSERT_TRUE(tree.root().add(tree.message("to@" + domain, R"(,"ips":["127.0.0.1","198.51.100.7"])")));
        int polls = 0;
        std::string seen;
        // the broker is asked every half second
        EXPECT_TRUE(tree.run([&] {
            if (++polls % 25 == 0) seen = state(parking);
            return seen == "1 0";
        }, 60)) << seen;
        EXPECT_EQ(tree.connections.outgoing(), 0u);
        tree.stop();
        connection.reset();
    }
    std::string queues = "'" + outbox + "' '" + parking + "'";
    for (size_t i = 1; i < Rabbit::Outboxes::count; ++i) queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
    tool("delete " + queues);
}
