// Monitors of a remote IP and of a sending-address node on the wired tree
// (tests/status/tree_harness.h, no connection is opened): a pause of the remote IP
// reaches the monitors of the root and of the pair node that uses a route to it; the
// pair node's catch-up names its route with the group's expiry of the address, and its
// counters list the route.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "recording.h"
#include "status/groups/ips.h"
#include "status/mtas/mta.h"
#include "status/node/mtadomaingroup.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"

namespace {

using StatusTest::RecordingMonitor;

// the events of a monitor as "kind" with their "ip" (when any)
std::vector<std::string> kinds(RecordingMonitor const& monitor, bool remoteOnly) {
    std::vector<std::string> found;
    for (auto const& text : monitor.events) {
        auto event = Tavolen::JSON::Parsed(text.c_str()).value();
        if (remoteOnly && (event.contains("from") || !event.contains("ip"))) continue;
        std::string kind = event["event"].c_str();
        if (event.contains("ip")) kind += std::string(" ") + event["ip"].c_str();
        found.push_back(kind);
    }
    return found;
}

class TreeMonitor : public ::testing::Test {
protected:
    StatusTest::ConfigDb db;
};

} // namespace

TEST_F(TreeMonitor, RemotePauseReachesTheRootAndThePairNodeOfItsRoute) {
    db.override("kept.test", "127.0.72.40");
    // a rule for the sending address and the domain keeps the pair's node
    db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, "
           "occurrences, enabled) values (3, 1, -1, '127.0.0.1', 'kept.test', '', 550, '5.7.1', 'no', 0, 1)");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Tavolen::Dns::IpAddress const remote("127.0.72.40");
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    Status::Domain* kept = root.domains().find(Tavolen::Dns::Hostname("kept.test", false), false);
    ASSERT_TRUE(kept && kept->domaingroup());
    auto* pair = dynamic_cast<Status::MtaDomainGroup*>(mta->domaingroup(kept->domaingroup()));
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->routes().size(), 1u);

    RecordingMonitor whole("root"), node("pair");
    whole.subscribe(&root, false);
    node.subscribe(pair, false);
    // the catch-up of the pair node: its route first, with the group's expiry
    ASSERT_FALSE(node.events.empty());
    auto first = Tavolen::JSON::Parsed(node.events[0].c_str()).value();
    EXPECT_STREQ(first["event"].c_str(), "ip") << node.events[0];
    EXPECT_STREQ(first["ip"].c_str(), "127.0.72.40");
    EXPECT_GT(first["expire"].numeric(), 0) << node.events[0];

    for (auto* monitor : {&whole, &node}) monitor->events.clear();
    root.monitors() += 2;
    db.run("insert into paused (id, server, localip, target, tag, expire) values (11, 1, '', '127.0.72.40', '', 0)");
    root.install(db.snapshot());
    EXPECT_EQ(kinds(whole, true), std::vector<std::string>{"paused 127.0.72.40"})
        << ::testing::PrintToString(whole.events);
    EXPECT_EQ(kinds(node, true), std::vector<std::string>{"paused 127.0.72.40"})
        << ::testing::PrintToString(node.events);

    // the node's counters of a second list its route
    node.events.clear();
    pair->onOutdated(&node, root.clock().second(), false);
    ASSERT_EQ(node.events.size(), 1u);
    auto counters = Tavolen::JSON::Parsed(node.events[0].c_str()).value();
    ASSERT_EQ(counters["ips"].size(), 1u) << node.events[0];
    EXPECT_STREQ(counters["ips"].get(0)["name"].c_str(), "127.0.72.40");
    root.monitors() -= 2;
}

// A pause of a recipient domain this server has not seen (no group holds it yet) is told
// by the root: to its monitors as it comes and goes, and in a new monitor's catch-up,
// with the domain named; one of a tag only to the monitors of that tag.
TEST_F(TreeMonitor, APauseOfADomainNotSeenYetIsToldByTheRoot) {
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    auto of = [](RecordingMonitor const& monitor) {
        std::vector<std::string> found;
        for (auto const& text : monitor.events) {
            auto event = Tavolen::JSON::Parsed(text.c_str()).value();
            std::string kind = event["event"].c_str();
            if (kind != "paused" && kind != "resumed") continue;
            found.push_back(kind + " " + event["domain"].c_str() + " " + std::to_string(event["id"].numeric()));
        }
        return found;
    };
    RecordingMonitor whole("root"), tagged("news");
    whole.subscribe(&root, false);
    tagged.subscribe(&root, Status::Tag(std::string("news")), false);
    root.monitors() += 2;
    db.run("insert into paused (id, server, localip, target, tag, expire) values (21, 1, '', 'unseen.test', '', 0)");
    db.run("insert into paused (id, server, localip, target, tag, expire) values (22, 0, '', 'other.test', 'news', 0)");
    root.install(db.snapshot());
    EXPECT_EQ(of(whole), (std::vector<std::string>{"paused unseen.test 21", "paused other.test 22"}));
    EXPECT_EQ(of(tagged), (std::vector<std::string>{"paused unseen.test 21", "paused other.test 22"}));
    RecordingMonitor later("later"), otherTag("promo");
    later.subscribe(&root, false);
    otherTag.subscribe(&root, Status::Tag(std::string("promo")), false);
    EXPECT_EQ(of(later), (std::vector<std::string>{"paused unseen.test 21", "paused other.test 22"}));
    EXPECT_EQ(of(otherTag), std::vector<std::string>{"paused unseen.test 21"});
    whole.events.clear();
    db.run("delete from paused where id = 21");
    root.install(db.snapshot());
    EXPECT_EQ(of(whole), std::vector<std::string>{"resumed unseen.test 21"});
    root.monitors() -= 2;
}
