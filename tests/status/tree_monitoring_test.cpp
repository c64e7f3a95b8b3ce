// Monitors of a sending address and of a domain group on the wired tree
// (tests/status/tree_harness.h): the catch-up a new monitor gets, plain and for one tag,
// against golden files (tests/status/golden; the remote IPs' expiry times, which follow
// the loop's clock, are written as 0), and the "counters" report of a second: the
// figures of routes, pair nodes, pool nodes and the nodes themselves, overall, per tag,
// per group, pool, address and remote IP, live, replayed and for one tag. Route
// counters are counted by the test; a connection slot waits for its connection (to
// 127.0.72.50, where nothing listens) while the report is built. The tree's clock is
// stopped by the tests.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "../events/golden.h"
#include "events/counters.h"
#include "recording.h"
#include "status/groups/domaincounters.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtacounters.h"
#include "status/pools/pool.h"
#include "status/pools/pools.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"

namespace {

using StatusTest::RecordingMonitor;
using Tavolen::Dns::IpAddress;

Status::Tag tag(char const* text) { return Status::Tag(std::string(text)); }

Status::Tags tags(char const* text) {
    Status::Tags list;
    list.push_back(tag(text));
    return list;
}

// the events as text, the remote IPs' expiry times as 0
std::vector<std::string> stable(std::vector<std::string> const& events) {
    std::vector<std::string> out;
    for (auto const& text : events) {
        auto event = Tavolen::JSON::Parsed(text.c_str()).value();
        if (event.contains("expire")) event.set("expire", Tavolen::JSON::Value(0.0));
        out.push_back(event.str());
    }
    return out;
}

// what a monitor received since the last call, one event per line
std::string taken(RecordingMonitor& monitor) {
    std::string all;
    for (auto const& event : monitor.events) all += event + "\n";
    monitor.events.clear();
    return all;
}

class TreeMonitoring : public ::testing::Test {
protected:
    // a pause of a sending address (or none), a target domain (or none), a tag (or none)
    void pause(int id, std::string const& local, std::string const& target, std::string const& tag) {
        db.run("insert into paused (id, server, localip, target, tag, expire) values (" + std::to_string(id) +
               ", 1, '" + local + "', '" + target + "', '" + tag + "', 0)");
    }
    // an error rule of a sending address (or none), a domain (or none), a tag (or none)
    void block(int id, std::string const& local, std::string const& domain, std::string const& tag) {
        db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, "
               "occurrences, enabled) values (" +
               std::to_string(id) + ", 1, -1, '" + local + "', '" + domain + "', '" + tag +
               "', 550, '5.7.1', 'no', 0, 1)");
    }
    // a sending address configured as a relay with a host name: made without a lookup
    void relay(std::string const& ip) {
        db.run("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol) values (1, '" + ip +
               "', '" + ip + "', '', 25, 'nat')");
        db.run("insert into mtanames (ip, name) values ('" + ip + "', 'relay.test')");
    }

    // a plain monitor and a monitor of tag t1 subscribe to the node: what each receives
    // matches the golden file (the tag's with "_t1"), and the node counts them
    static void expectCatchup(Status::Watchable* node, std::string const& golden) {
        RecordingMonitor plain("plain"), tagged("tagged");
        plain.subscribe(node, false);
        tagged.subscribe(node, tag("t1"), false);
        EventsTest::expectGolden(golden, stable(plain.events));
        EventsTest::expectGolden(golden + "_t1", stable(tagged.events));
        EXPECT_TRUE(node->monitored(false));
    }

    static Status::Mta* sender(Harness& tree, char const* ip) {
        return tree.registries().senderstree()->mtas().get(IpAddress(ip));
    }
    static Status::Domain* domain(Harness& tree, char const* name) {
        return tree.root().domains().find(Tavolen::Dns::Hostname(name, false), false);
    }
    static Status::DomainGroup* group(Harness& tree, char const* name) {
        Status::Domain* found = domain(tree, name);
        return found && found->domaingroup() ? const_cast<Status::DomainGroup*>(found->domaingroup()) : nullptr;
    }
    // the pair node of a sending address and a group, made when missing
    static Status::TreeNode* pair(Status::Mta* mta, Status::DomainGroup* group) {
        return dynamic_cast<Status::TreeNode*>(mta->domaingroup(group, true));
    }
    static Status::TreeRoute* route(Status::Mta* mta, char const* remote) {
        return dynamic_cast<Status::TreeRoute*>(mta->route(IpAddress(remote)));
    }
    static Status::MtaIp::Counters& counters(Status::TreeRoute* route) {
        return const_cast<Status::MtaIp::Counters&>(route->counters());
    }

    StatusTest::ConfigDb db;
};

} // namespace

// A new monitor of a sending address: its capacity (the general setting, then its IP's),
// its own pauses and blocks, the state of its pair node and route, then the root's
// rules, the groups' own state and the remote IPs'. The monitor of a tag gets the
// node-wide entries and that tag's.
TEST_F(TreeMonitoring, ASendingAddressCatchesUpANewMonitor) {
    db.override("one.test", "127.0.72.50");
    db.capacity(1, "one.test", 10);
    db.capacity(2, "", 500);
    db.run("insert into capacity (id, name, precedence, maxqueue) values (3, 'c3', 0, 300)");
    db.run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '127.0.0.1', '', 3)");
    pause(11, "127.0.0.1", "", "");
    pause(12, "127.0.0.1", "", "t1");
    pause(13, "127.0.0.1", "", "t2");
    block(14, "127.0.0.1", "", "");
    block(15, "127.0.0.1", "", "t1");
    block(16, "127.0.0.1", "", "t2");
    pause(17, "", "", "news");
    block(18, "", "one.test", "");
    Harness tree(db);
    tree.start();
    Status::Mta* mta = sender(tree, "127.0.0.1");
    ASSERT_NE(mta, nullptr);
    Status::DomainGroup* one = group(tree, "one.test");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(pair(mta, one), nullptr);
    ASSERT_NE(route(mta, "127.0.72.50"), nullptr);

    expectCatchup(mta, "address_catchup");
}

// A new monitor of a domain group: an "ip" event and the IP's state per remote IP, the
// capacity, the group's names, pauses and blocks, the root's rules, then its pair node's
// and pool node's state.
TEST_F(TreeMonitoring, ADomainGroupCatchesUpANewMonitor) {
    db.override("one.test", "127.0.72.50");
    db.override("one.test", "127.0.72.51");
    db.capacity(1, "one.test", 10);
    pause(11, "", "one.test", "");
    pause(12, "", "one.test", "t1");
    pause(13, "", "one.test", "t2");
    block(14, "", "one.test", "");
    block(15, "", "one.test", "t1");
    block(16, "", "one.test", "t2");
    pause(17, "", "", "news");
    block(18, "", "", "t1");
    pause(19, "127.0.0.1", "one.test", "");
    Harness tree(db);
    tree.start();
    Status::Mta* mta = sender(tree, "127.0.0.1");
    ASSERT_NE(mta, nullptr);
    Status::DomainGroup* one = group(tree, "one.test");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(pair(mta, one), nullptr);
    Status::TreeGroup* wired = tree.registries().group(one);
    ASSERT_NE(wired, nullptr);
    ASSERT_NE(tree.registries().pooltree()->get()->domaingroup(wired), nullptr);

    expectCatchup(one, "group_catchup");
}

// A new monitor of a pair node: the route's "ip" event with the route's and the remote
// IP's pauses, the capacity, the node's own pauses, the group's names and pauses, the
// sending address's own pauses (once, without the node again), then the root's rules.
// A new monitor of its route: the route's pauses, a "domain" event for the node followed
// by the node's and the group's own pauses, the remote IP's, the sending address's own
// and the root's. The monitor of a tag gets the node-wide entries and that tag's.
TEST_F(TreeMonitoring, APairNodeAndItsRouteCatchUpANewMonitor) {
    db.override("one.test", "127.0.72.50");
    pause(11, "127.0.0.1", "", "");
    pause(12, "127.0.0.1", "", "t1");
    pause(13, "", "one.test", "");
    pause(17, "", "", "news");
    pause(19, "127.0.0.1", "one.test", "");
    pause(20, "127.0.0.1", "one.test", "t2");
    pause(21, "127.0.0.1", "127.0.72.50", "");
    pause(22, "", "127.0.72.50", "t1");
    Harness tree(db);
    tree.start();
    Status::Mta* mta = sender(tree, "127.0.0.1");
    ASSERT_NE(mta, nullptr);
    Status::DomainGroup* one = group(tree, "one.test");
    ASSERT_NE(one, nullptr);
    Status::TreeNode* node = pair(mta, one);
    ASSERT_NE(node, nullptr);

    expectCatchup(static_cast<Status::MtaDomainGroup*>(node), "pair_catchup");
    Status::TreeRoute* over = route(mta, "127.0.72.50");
    ASSERT_NE(over, nullptr);
    expectCatchup(static_cast<Status::MtaIp*>(over), "route_catchup");
}

// The report of a sending address with pair nodes for two groups that share the route
// to 127.0.72.50: nothing counted lists the group rows by name; the figures of the
// routes count once in the totals and in every group the route serves; a message in a
// slot counts as assigned everywhere; a replayed second has no slots, queued or parked
// messages; a second 60 s back reads 0; a group without member domains is left out.
TEST_F(TreeMonitoring, TheReportOfASendingAddress) {
    db.override("one.test", "127.0.72.50");
    db.override("two.test", "127.0.72.50");
    db.override("two.test", "127.0.72.51");
    db.capacity(1, "one.test", 10);
    db.capacity(2, "two.test", 10);
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    root.clock().set(root.clock().now());
    Status::Mta* mta = sender(tree, "127.0.0.1");
    ASSERT_NE(mta, nullptr);
    Status::DomainGroup* one = group(tree, "one.test");
    Status::DomainGroup* two = group(tree, "two.test");
    ASSERT_TRUE(one && two && one != two);
    Status::TreeNode* first = pair(mta, one);
    Status::TreeNode* second = pair(mta, two);
    ASSERT_TRUE(first && second);
    Status::TreeRoute* shared = route(mta, "127.0.72.50");
    Status::TreeRoute* other = route(mta, "127.0.72.51");
    ASSERT_TRUE(shared && other);
    int64_t now = root.clock().second();
    std::string const head = R"({ "event": "counters", "from": "127.0.0.1", "mta": "127.0.0.1", )";

    RecordingMonitor monitor;
    mta->onOutdated(&monitor, now, false);
    EXPECT_EQ(taken(monitor), head + R"("domains": [ { "name": "one.test" }, { "name": "two.test" } ] })" + "\n");

    counters(shared).bytes.increment({}, 100);
    counters(shared).deliveries.increment(tags("t1"), 2);
    counters(other).errors.increment(tags("t1"));
    mta->counter().increment(tags("t1"));
    first->counter(0).increment({});
    second->counter(1).increment(tags("t1"));
    // a message of "t1" waits in a slot of the shared route, one in the second node's queue
    ASSERT_TRUE(shared->connect(first, Email::Deliverable(tree.message("to@one.test", R"(,"tags":["t1"])"),
                                                          domain(tree, "one.test")),
                                tags("t1"), root.clock().now()));
    second->queue().append(
        Email::Deliverable(tree.message("to@two.test", R"(,"tags":["t1"])"), domain(tree, "two.test")));

    // bytes, connects, deliveries, errors, norecipients, forcederrors, forcedgreylisted;
    // connections, connecting, queue, assigned
    mta->onOutdated(&monitor, now, false);
    EXPECT_EQ(taken(monitor),
              head + R"("data": [ 100, 1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0 ], )"
                     R"("tags": [ { "name": "t1", "data": [ 0, 1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0 ] } ], )"
                     R"("domains": [ )"
                     R"({ "name": "one.test", "data": [ 100, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0 ] }, )"
                     R"({ "name": "two.test", "data": [ 100, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0 ] } ] })"
                     "\n");
    mta->onOutdated(&monitor, now, true);
    EXPECT_EQ(taken(monitor),
              head + R"("data": [ 100, 1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0 ], )"
                     R"("tags": [ { "name": "t1", "data": [ 0, 1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 ] } ], )"
                     R"("domains": [ )"
                     R"({ "name": "one.test", "data": [ 100, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] }, )"
                     R"({ "name": "two.test", "data": [ 100, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 ] } ] })"
                     "\n");
    mta->onOutdated(&monitor, tag("t1"), now, false);
    EXPECT_EQ(taken(monitor),
              R"({ "event": "counters", "from": "127.0.0.1", "mta": "127.0.0.1", "tag": "t1", )"
              R"("data": [ 0, 1, 0, 0, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0 ], )"
              R"("domains": [ )"
              R"({ "name": "one.test", "data": [ 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0 ] }, )"
              R"({ "name": "two.test", "data": [ 0, 1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0 ] } ] })"
              "\n");

    // 59 s later the second still reads; 60 s later only what describes now is left
    root.clock().advance(59);
    Status::MtaCounters late(mta, now, false);
    EXPECT_EQ(late.total.deliveries, 2u);
    EXPECT_EQ(late.total.norecipients, 1u);
    root.clock().advance(1);
    Status::MtaCounters gone(mta, now, false);
    Status::Totals live;
    live.connections = live.connecting = live.assigned = live.queue = 1;
    EXPECT_EQ(Events::Counters::Wrapper(gone.total).str(), Events::Counters::Wrapper(live).str());
    ASSERT_EQ(gone.groups().size(), 2u);
    EXPECT_EQ(gone.groups().at("one.test").deliveries + gone.groups().at("two.test").forcedgreylisted, 0u);

    // a group that lost its member domains is left out, its node's queue with it
    Status::TreeGroup* wired = tree.registries().group(two);
    ASSERT_NE(wired, nullptr);
    wired->remove(domain(tree, "two.test"), true);
    Status::MtaCounters without(mta, root.clock().second(), false);
    ASSERT_EQ(without.groups().size(), 1u);
    EXPECT_EQ(without.groups().begin()->first, "one.test");
    EXPECT_EQ(without.total.queue, 0u);
    EXPECT_EQ(without.total.assigned, 1u);
    wired->add(domain(tree, "two.test"));
}

// The report of a domain group that two sending addresses of pool 4 reach over the same
// remote IP: one pool entry, one remote-IP entry, two address entries; pool 5's node
// adds its entry only to a live report.
TEST_F(TreeMonitoring, TheReportOfADomainGroup) {
    relay("198.18.0.1");
    relay("198.18.0.2");
    db.run("insert into pools (id, name) values (4, 'p4')");
    db.run("insert into pool_ips (pool_id, localip) values (4, '198.18.0.1')");
    db.run("insert into pool_ips (pool_id, localip) values (4, '198.18.0.2')");
    db.run("insert into pools (id, name) values (5, 'p5')");
    db.override("one.test", "127.0.72.50");
    db.capacity(1, "one.test", 10);
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    root.clock().set(root.clock().now());
    Status::DomainGroup* one = group(tree, "one.test");
    ASSERT_NE(one, nullptr);
    Status::Mta* a = sender(tree, "198.18.0.1");
    Status::Mta* b = sender(tree, "198.18.0.2");
    ASSERT_TRUE(a && b);
    Status::TreeNode* first = pair(a, one);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(pair(b, one), nullptr);
    Status::TreeRoute* left = route(a, "127.0.72.50");
    Status::TreeRoute* right = route(b, "127.0.72.50");
    ASSERT_TRUE(left && right);
    Status::Pool* p5 = tree.registries().pooltree()->get(uint64_t(5));
    ASSERT_NE(p5, nullptr);
    ASSERT_NE(p5->domaingroup(tree.registries().group(one)), nullptr);

    counters(left).deliveries.increment(tags("t1"));
    counters(right).deliveries.increment({}, 2);
    first->counter(0).increment({});
    const_cast<Status::TaggedCounter&>(one->expired()).increment(tags("t1"));
    int64_t now = root.clock().second();

    // deliveries, expired, forcederrors
    std::string const expected =
        R"({ "event": "counters", "to": "one.test", "domain": "one.test", )"
        R"("data": [ 0, 0, 0, 0, 0, 3, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 ], )"
        R"("tags": [ { "name": "t1", "data": [ 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] } ], )"
        R"("pools": [ { "name": 4, "data": [ 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] }POOL5 ], )"
        R"("mtas": [ { "name": "198.18.0.1", "data": [ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] }, )"
        R"({ "name": "198.18.0.2", "data": [ 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] } ], )"
        R"("ips": [ { "name": "127.0.72.50", "data": [ 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] } ] })"
        "\n";
    auto with = [&expected](std::string const& pool5) {
        std::string text = expected;
        return text.replace(text.find("POOL5"), 5, pool5);
    };
    RecordingMonitor monitor;
    one->onOutdated(&monitor, now, false);
    EXPECT_EQ(taken(monitor), with(R"(, { "name": 5 })"));
    one->onOutdated(&monitor, now, true);
    EXPECT_EQ(taken(monitor), with(""));
    one->onOutdated(&monitor, tag("t1"), now, false);
    EXPECT_EQ(taken(monitor),
              R"({ "event": "counters", "to": "one.test", "domain": "one.test", "tag": "t1", )"
              R"("data": [ 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ], )"
              R"("pools": [ { "name": 4, "data": [ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] }, { "name": 5 } ], )"
              R"("mtas": [ { "name": "198.18.0.1", "data": [ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] }, )"
              R"({ "name": "198.18.0.2" } ], )"
              R"("ips": [ { "name": "127.0.72.50", "data": [ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] } ] })"
              "\n");

}
