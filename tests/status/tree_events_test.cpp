// The root of the wired tree (tests/status/tree_harness.h, no connection is opened):
// its own pauses and blocks in a new monitor's catch-up, their changes through the
// root's fan-out to the monitors of every node (nothing while nobody watches), its
// report of each second, the parking queues of tags paused at root level, a rule for a
// sending address and a domain that keeps the pair's node (made at once, or once the
// domain has joined a group), the cleanup of unused domain groups and remote IPs and of
// no watched node, a replaced group handing its monitors on, and the fan-outs of a
// route, a sending address and a domain group.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <functional>
#include "network/localips/localips.h"
#include "groupdoubles.h"
#include "recording.h"
#include "status/mtas/mta.h"
#include "status/node/mtadomaingroup.h"
#include "status/groups/ips.h"
#include "status/pools/pools.h"
#include "status/wiring/rootsides.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredtick.h"
#include "tree_harness.h"

namespace {

using StatusTest::RecordingMonitor;

// the events a monitor received that name no node (the root's), as "kind" or "tag:kind"
// with the id
std::vector<std::string> rootEvents(RecordingMonitor const& monitor) {
    std::vector<std::string> found;
    for (auto const& text : monitor.events) {
        auto event = Tavolen::JSON::Parsed(text.c_str()).value();
        if (event.contains("from") || event.contains("to")) continue;
        std::string kind = event["event"].c_str();
        if (event.contains("tag")) kind = std::string(event["tag"].c_str()) + ":" + kind;
        if (event.contains("id")) kind += " " + std::to_string(event["id"].numeric());
        found.push_back(kind);
    }
    return found;
}

class TreeEvents : public ::testing::Test {
protected:
    // a pause of all traffic of one tag on this server
    void pause(int id, std::string const& tag) {
        db.run("insert into paused (id, server, localip, target, tag, expire) values (" + std::to_string(id) +
               ", 1, '', '', '" + tag + "', 0)");
    }
    // an error rule of all traffic (of one tag), or of a sending address and a domain
    void block(int id, std::string const& tag, std::string const& local = "", std::string const& domain = "") {
        db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, "
               "occurrences, enabled) values (" +
               std::to_string(id) + ", 1, -1, '" + local + "', '" + domain + "', '" + tag +
               "', 550, '5.7.1', 'no', 0, 1)");
    }

    StatusTest::ConfigDb db;
};

} // namespace

TEST_F(TreeEvents, RootRulesReachTheCatchUpAndTheMonitorsOfEveryNode) {
    pause(1, "news");
    block(2, "");
    // a rule for a sending address and a domain keeps the domain and the pair's node
    db.override("kept.test", "127.0.72.40");
    block(3, "", "127.0.0.1", "kept.test");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();

    Status::Domain* kept = root.domains().find(Tavolen::Dns::Hostname("kept.test", false), false);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->configured());
    ASSERT_NE(kept->domaingroup(), nullptr);
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    auto* pair = dynamic_cast<Status::MtaDomainGroup*>(mta->domaingroup(kept->domaingroup()));
    ASSERT_NE(pair, nullptr);

    // a monitor of the whole tree first gets the root's own rules
    RecordingMonitor whole("root"), address("address"), node("pair"), pool("pool");
    whole.subscribe(&root, false);
    EXPECT_EQ(rootEvents(whole), (std::vector<std::string>{"news:paused 1", "blocked 2"}));
    Tavolen::JSON::Value blocked = Tavolen::JSON::Parsed(whole.events[1].c_str()).value();
    EXPECT_EQ(blocked.str(), R"({ "event": "blocked", "id": 2, "code": 550, "extended": "5.7.1", )"
                             R"("description": "no", "cluster": false })");
    address.subscribe(mta, false);
    node.subscribe(pair, false);
    // a monitor of another tag on the default pool
    pool.subscribe(tree.registries().pooltree()->get(), Status::Tag(std::string("promo")), false);
    for (auto* monitor : {&whole, &address, &node, &pool}) monitor->events.clear();

    // nobody counted in: the changes are made, nothing is sent
    pause(4, "promo");
    root.install(db.snapshot());
    EXPECT_TRUE(root.own().paused(Status::Tag(std::string("promo"))));
    EXPECT_TRUE(whole.events.empty());
    EXPECT_TRUE(address.events.empty());

    // the web monitors count themselves in: every node's monitors hear the root's changes
    root.monitors() += 4;
    db.run("delete from paused where id = 1");
    db.run("delete from errors where id = 2");
    block(5, "news");
    root.install(db.snapshot());
    std::vector<std::string> const changes{"news:resumed 1", "unblocked 2", "news:blocked 5"};
    EXPECT_EQ(rootEvents(whole), changes);
    EXPECT_EQ(rootEvents(address), changes);
    EXPECT_EQ(rootEvents(node), changes);
    // the pool's monitor of "promo" hears the untagged change only
    EXPECT_EQ(rootEvents(pool), (std::vector<std::string>{"unblocked 2"}));
    EXPECT_EQ(root.blocks().nodewide().size(), 0u);
    EXPECT_EQ(root.blocks().tagged().size(), 1u);
    root.monitors() -= 4;
}

TEST_F(TreeEvents, APausedTagParksAtTheRootUntilItsPauseEnds) {
    pause(1, "news");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::Tags other, both;
    other.push_back(Status::Tag(std::string("promo")));
    both.push_back(Status::Tag(std::string("promo")));
    both.push_back(Status::Tag(std::string("news")));
    EXPECT_EQ(root.parking(other), nullptr);
    Status::Overflow* queue = root.parking(both);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(root.parking(Status::Tag(std::string("news"))), queue);
    EXPECT_EQ(root.parked(Status::Tag(std::string("news"))), 0u);
    EXPECT_EQ(root.parked(Status::Tag(std::string("promo"))), 0u);
    ASSERT_EQ(root.parkings().size(), 1u);

    // a pause replaced by another on the same tag keeps the queue
    db.run("update paused set id = 2 where id = 1");
    root.install(db.snapshot());
    EXPECT_EQ(root.parkings().size(), 1u);
    // the tag no longer paused: its queue goes in the same refresh
    db.run("delete from paused");
    root.install(db.snapshot());
    EXPECT_TRUE(root.parkings().empty());
    EXPECT_EQ(root.parking(both), nullptr);
}

// Each second a monitor of the root gets the whole tree's counters, the resolver's
// figures and (live) the run-time figures: every pool and active sending address is
// listed even without traffic, groups only with member domains; a domain whose lookup
// is still running is listed under its own name with its waiting messages; a message
// without a route here counts as unassignable, overall and for its tag. The past-second
// form has no current figures, no "active" and no "runtime"; the tag form only counters.
TEST_F(TreeEvents, TheRootReportsTheWholeTreeEachSecond) {
    db.override("members.test", "127.0.72.41");
    db.capacity(1, "members.test", 10);
    db.run("insert into pools (id, name) values (4, 'p4')");
    db.run("insert into pool_ips (pool_id, localip) values (4, '127.0.0.1')");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    // no sending address has that IP: unassignable
    ASSERT_TRUE(root.add(tree.message("to@members.test", R"(,"ips":["198.51.100.7"],"tags":["t1"])")));
    // nobody answers the lookup before the report
    ASSERT_TRUE(root.add(tree.message("to@waiting.test", R"(,"tags":["t1"])")));
    int64_t second = root.clock().second();

    RecordingMonitor monitor;
    // the sending addresses are the machine's own: the loopback ones must be listed,
    // others (a test machine's network interfaces) are left out of the comparison
    auto events = [&monitor] {
        std::string all;
        for (auto const& event : monitor.events) all += event + "\n";
        monitor.events.clear();
        std::string const loopback = R"("mtas": [ { "name": "127.0.0.1" }, { "name": "::1" } ])";
        std::size_t at = 0;
        while ((at = all.find(R"("mtas": [ )", at)) != std::string::npos) {
            std::size_t end = all.find(" ]", at);
            if (end == std::string::npos) break;
            std::string list = all.substr(at, end + 2 - at);
            EXPECT_NE(list.find(R"({ "name": "127.0.0.1" })"), std::string::npos) << list;
            EXPECT_NE(list.find(R"({ "name": "::1" })"), std::string::npos) << list;
            all.replace(at, list.size(), loopback);
            at += loopback.size();
        }
        return all;
    };
    root.onOutdated(&monitor, second, false);
    EXPECT_EQ(events(), R"({ "event": "counters", "data": [ 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 ], "tags": [ { "name": "t1", "data": [ 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 ] } ], "pools": [ { "name": 4 }, { "name": 0 } ], "mtas": [ { "name": "127.0.0.1" }, { "name": "::1" } ], "domains": [ { "name": "waiting.test", "data": [ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 ] }, { "name": "members.test" } ] }
{ "event": "dns", "started": 2, "completed": 0, "threads": 0, "active": 2 }
{ "event": "runtime", "deliveries": { "minute": [ 0, 0 ], "hour": [ 0, 0 ], "day": [ 0, 0 ], "total": 0 }, "consumed": { "minute": [ 2, 2 ], "hour": [ 2, 2 ], "day": [ 2, 2 ], "total": 2 } }
)");
    root.onOutdated(&monitor, second, true);
    EXPECT_EQ(events(), R"({ "event": "counters", "data": [ 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ], "tags": [ { "name": "t1", "data": [ 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ] } ], "pools": [ { "name": 4 }, { "name": 0 } ], "mtas": [ { "name": "127.0.0.1" }, { "name": "::1" } ], "domains": [ { "name": "members.test" } ] }
{ "event": "dns", "started": 2, "completed": 0, "threads": 0 }
)");
    root.onOutdated(&monitor, Status::Tag(std::string("t1")), second, false);
    EXPECT_EQ(events(), R"({ "event": "counters", "tag": "t1", "data": [ 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 ], "pools": [ { "name": 4 }, { "name": 0 } ], "mtas": [ { "name": "127.0.0.1" }, { "name": "::1" } ], "domains": [ { "name": "waiting.test", "data": [ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0 ] }, { "name": "members.test" } ] }
)");
}

// Rules for a sending address or a pool and a domain whose group is not known yet leave
// an enforcer waiting with the domain, which keeps it; once the domain has joined a group
// (here the group of its failed lookup: no name server answers) the pair nodes are made.
TEST_F(TreeEvents, ARuleForADomainNotYetInAGroupMakesItsNodesOnceItJoinsOne) {
    db.run("insert into pools (id, name) values (4, 'p4')");
    block(3, "", "127.0.0.1", "later.test");
    db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, occurrences, "
           "enabled) values (4, 1, 4, '', 'later.test', '', 550, '5.7.1', 'no', 0, 1)");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::Domain* later = root.domains().find(Tavolen::Dns::Hostname("later.test", false), false);
    ASSERT_NE(later, nullptr);
    EXPECT_TRUE(later->configured());
    EXPECT_TRUE(later->resolving());
    EXPECT_EQ(later->group(), nullptr);
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    Status::Pool* pool = tree.registries().pooltree()->get(uint64_t(4));
    ASSERT_TRUE(mta && pool);
    EXPECT_EQ(mta->nodes(), 0u);
    EXPECT_EQ(pool->domaingroups().size(), 0u);

    ASSERT_TRUE(tree.run([later] { return later->group() != nullptr; }, 60));
    Status::DomainGroup const* group = later->domaingroup();
    ASSERT_NE(group, nullptr);
    EXPECT_NE(mta->domaingroup(group), nullptr);
    ASSERT_EQ(pool->domaingroups().size(), 1u);
    EXPECT_EQ(pool->domaingroups().nodes().begin()->second.group()->domaingroup(), group);
    // the configured domain stays through the cleanup
    Status::WiredTick tick(&root, &tree.registries(), nullptr, nullptr);
    root.clock().advance(3600);
    for (uint64_t stage = 0; stage < Status::Cleaner::stages; ++stage) tick.sweep(stage, Status::RootTick::sweepCap);
    EXPECT_EQ(root.domains().find(Tavolen::Dns::Hostname("later.test", false), false), later);
}

// Every kind of node a live monitor can watch stays while it is watched, however unused
// it is otherwise (an address no longer on the host, a pool without addresses, groups,
// nodes and remote IPs that nothing links), and goes in the first pass after its monitor
// has left.
TEST_F(TreeEvents, WatchedNodesOutliveTheCleanup) {
    db.override("watched.test", "127.0.72.43");
    db.run("insert into pools (id, name) values (4, 'p4')");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::WiredRegistries& wiring = tree.registries();
    Status::WiredTick tick(&root, &wiring, nullptr, nullptr);
    Tavolen::Dns::IpAddress const remote("127.0.72.43"), lone("127.0.72.44"), pooled("127.0.72.45");

    Status::Domain& domain = root.domains().get(Tavolen::Dns::Hostname("watched.test", false), false);
    auto* group = dynamic_cast<Status::TreeGroup*>(domain.group());
    ASSERT_NE(group, nullptr);
    Status::Mtas& mtas = wiring.senderstree()->mtas();
    Status::Mta* mta = mtas.get(Tavolen::Dns::IpAddress("127.0.0.1"));
    Status::Pool* pool = wiring.pooltree()->get(uint64_t(4));
    ASSERT_TRUE(mta && pool);
    Status::Ip* ip = root.remote(lone);
    Status::Ip* poolip = root.remote(pooled);
    Status::Ip* groupip = wiring.remotetree()->find(remote);
    ASSERT_TRUE(ip && poolip && groupip);
    auto* route = dynamic_cast<Status::Watchable*>(mta->ip(remote));
    auto* pair = dynamic_cast<Status::Watchable*>(mta->domaingroup(&group->group(), true));
    Status::Watchable* poolnode = pool->domaingroup(group);
    Status::Watchable* poolipnode = pool->ip(poolip);
    ASSERT_TRUE(route && pair && poolnode && poolipnode);
    // the remote IPs' name lookups end (no name server answers here)
    ASSERT_TRUE(tree.run([&] { return !ip->resolving() && !poolip->resolving() && !groupip->resolving(); }, 60));

    std::vector<std::pair<char const*, Status::Watchable*>> const watched{
        {"sending address", mta}, {"pool", pool},           {"remote IP", ip},
        {"route", route},         {"pair node", pair},      {"group", &group->group()},
        {"pool node", poolnode},  {"pool IP node", poolipnode}};
    std::vector<std::unique_ptr<RecordingMonitor>> monitors;
    for (auto const& [name, node] : watched) {
        monitors.push_back(std::make_unique<RecordingMonitor>(name));
        // a monitor of one tag keeps its node as well
        if (monitors.size() % 2) monitors.back()->subscribe(node, false);
        else monitors.back()->subscribe(node, Status::Tag(std::string("news")), false);
    }

    // the loopback addresses leave the host; an hour passes
    root.install(LocalIps(LocalIps(), false));
    std::size_t const active = mtas([](Status::Mta&) {});
    root.clock().advance(3600);
    auto pass = [&tick] {
        for (int round = 0; round < 10; ++round) {
            bool removed = false;
            for (uint64_t stage = 0; stage < Status::Cleaner::stages; ++stage)
                removed = tick.sweep(stage, Status::RootTick::sweepCap) || removed;
            if (!removed) return;
        }
    };
    pass();
    // nothing else holds them: the domain went, the watched nodes are all still there
    EXPECT_EQ(root.domains().size(), 0u);
    EXPECT_EQ(mtas.size(), active + 1);
    EXPECT_EQ(wiring.pooltree()->get(uint64_t(4)), pool);
    EXPECT_EQ(wiring.remotetree()->find(lone), ip);
    EXPECT_EQ(dynamic_cast<Status::Watchable*>(mta->route(remote)), route);
    EXPECT_NE(mta->domaingroup(static_cast<Status::DomainGroup const*>(&group->group())), nullptr);
    EXPECT_EQ(pool->domaingroups().size(), 1u);
    EXPECT_EQ(pool->ips().size(), 1u);
    std::size_t groups = (*wiring.grouptree())([](Status::GroupNode const&) {});
    EXPECT_EQ(groups, 1u);
    for (auto const& monitor : monitors) {
        EXPECT_TRUE(monitor->node()->monitored(true)) << monitor->name();
        EXPECT_NE(monitor->node()->ticker(), nullptr) << monitor->name();
    }

    // the monitors leave: the next pass takes every one of them
    monitors.clear();
    pass();
    EXPECT_EQ(mtas.size(), active);
    EXPECT_EQ(wiring.pooltree()->get(uint64_t(4)), nullptr);
    EXPECT_EQ((*wiring.grouptree())([](Status::GroupNode const&) {}), 0u);
    EXPECT_EQ(wiring.remotetree()->size(), 0u);
}

// A domain whose servers' addresses change gets a fresh group (the old group's key moves
// to it); the old group, its sending-address node and its pool node hand their monitors
// to their successors, which the cleanup then leaves alone while the old ones go.
TEST_F(TreeEvents, AReplacedGroupHandsItsMonitorsOn) {
    db.run("insert into pools (id, name) values (4, 'p4')");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::WiredRegistries& wiring = tree.registries();
    Status::Domain& domain = root.domains().get(Tavolen::Dns::Hostname("moved.test", false), false);
    // the real lookup ends first (no name server answers here); the answers come from the test
    ASSERT_TRUE(tree.run([&] { return !domain.resolving(); }, 60));
    auto answer = [&](std::string const& address) {
        domain.onResolved(Identifier::MX(GroupsTest::mxrecords({{10, "mx.moved.test"}})),
                          GroupsTest::ips({address}, root.clock().now(), 300, "mx.moved.test"));
        return dynamic_cast<Status::TreeGroup*>(domain.group());
    };
    Status::TreeGroup* before = answer("127.0.72.46");
    ASSERT_NE(before, nullptr);
    Status::Mta* mta = wiring.senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    Status::Pool* pool = wiring.pooltree()->get(uint64_t(4));
    ASSERT_TRUE(mta && pool);
    RecordingMonitor grouped("group"), paired("pair"), pooled("pool node");
    grouped.subscribe(&before->group(), false);
    paired.subscribe(dynamic_cast<Status::Watchable*>(mta->domaingroup(&before->group(), true)), false);
    pooled.subscribe(pool->domaingroup(before), Status::Tag(std::string("news")), false);

    Status::TreeGroup* after = answer("127.0.72.47");
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after, before);
    EXPECT_EQ(grouped.node(), &after->group());
    EXPECT_EQ(paired.node(), dynamic_cast<Status::Watchable*>(mta->domaingroup(&after->group(), false)));
    EXPECT_EQ(pooled.node(), pool->domaingroup(after));
    EXPECT_FALSE(before->group().monitored(true));
    EXPECT_EQ(pooled.node()->tagSubscribers().size(), 1u);

    Status::WiredTick tick(&root, &wiring, nullptr, nullptr);
    root.clock().advance(120);
    for (int round = 0; round < 3; ++round)
        for (uint64_t stage = 1; stage < Status::Cleaner::stages; ++stage) tick.sweep(stage, Status::RootTick::sweepCap);
    // the old group and its nodes went; the watched ones are the new group's
    std::vector<Status::GroupNode const*> groups;
    (*wiring.grouptree())([&groups](Status::GroupNode const& group) { groups.push_back(&group); });
    EXPECT_EQ(groups, (std::vector<Status::GroupNode const*>{after}));
    EXPECT_EQ(mta->nodes(), 1u);
    EXPECT_EQ(pool->domaingroups().size(), 1u);
    EXPECT_TRUE(paired.node()->monitored(false));
}

// A snapshot that gives a domain other configured addresses moves it to another group;
// when it was the old group's last member, the monitors of the old group, of its
// sending-address node and of its pool node move to the new group and its nodes (made
// for them), and the old ones are left to the cleanup.
TEST_F(TreeEvents, ASnapshotThatMovesTheLastDomainMovesItsGroupsMonitors) {
    db.override("switched.test", "127.0.72.48");
    db.run("insert into pools (id, name) values (4, 'p4')");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::WiredRegistries& wiring = tree.registries();
    Status::Domain& domain = root.domains().get(Tavolen::Dns::Hostname("switched.test", false), false);
    auto* before = dynamic_cast<Status::TreeGroup*>(domain.group());
    ASSERT_NE(before, nullptr);
    Status::Mta* mta = wiring.senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    Status::Pool* pool = wiring.pooltree()->get(uint64_t(4));
    ASSERT_TRUE(mta && pool);
    RecordingMonitor grouped("group"), paired("pair"), pooled("pool node");
    grouped.subscribe(&before->group(), false);
    paired.subscribe(dynamic_cast<Status::Watchable*>(mta->domaingroup(&before->group(), true)), false);
    pooled.subscribe(pool->domaingroup(before), Status::Tag(std::string("news")), false);
    for (auto* monitor : {&grouped, &paired, &pooled}) monitor->events.clear();

    db.run("update dns set ip = '127.0.72.49' where hostname = 'switched.test'");
    root.install(db.snapshot());
    auto* after = dynamic_cast<Status::TreeGroup*>(domain.group());
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after, before);
    EXPECT_EQ(grouped.node(), &after->group());
    EXPECT_EQ(paired.node(), dynamic_cast<Status::Watchable*>(mta->domaingroup(&after->group(), false)));
    EXPECT_EQ(pooled.node(), pool->domaingroup(after));
    EXPECT_FALSE(before->group().monitored(true));
    EXPECT_EQ(pooled.node()->tagSubscribers().size(), 1u);

    // the old group goes with its nodes; the new ones stay
    Status::WiredTick tick(&root, &wiring, nullptr, nullptr);
    root.clock().advance(120);
    for (int round = 0; round < 3; ++round)
        for (uint64_t stage = 1; stage < Status::Cleaner::stages; ++stage) tick.sweep(stage, Status::RootTick::sweepCap);
    std::vector<Status::GroupNode const*> groups;
    (*wiring.grouptree())([&groups](Status::GroupNode const& group) { groups.push_back(&group); });
    EXPECT_EQ(groups, (std::vector<Status::GroupNode const*>{after}));
    EXPECT_EQ(mta->nodes(), 1u);
    EXPECT_EQ(pool->domaingroups().size(), 1u);
}

// Once nothing uses them, a recipient domain goes in stage 0, its domain group in stage 3
// and the group's remote IP in stage 4, with the IP's group side: the address met again
// later gets a fresh node and side.
TEST_F(TreeEvents, UnusedGroupsAndRemoteIpsGoWithTheirSides) {
    db.override("gone.test", "127.0.72.42");
    db.capacity(1, "gone.test", 10);
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::WiredRegistries& wiring = tree.registries();
    Tavolen::Dns::IpAddress const address("127.0.72.42");
    ASSERT_NE(wiring.remotetree()->find(address), nullptr);
    Status::WiredTick tick(&root, &wiring, nullptr, nullptr);
    // the remote IP's name lookup ends (no name server answers here)
    Status::Ip* ip = wiring.remotetree()->find(address);
    ASSERT_TRUE(tree.run([ip] { return !ip->resolving(); }, 60));
    auto sweeps = [&tick] {
        std::string removed;
        for (uint64_t stage = 0; stage < Status::Cleaner::stages; ++stage)
            removed += tick.sweep(stage, Status::RootTick::sweepCap) ? "1" : "0";
        return removed;
    };
    // the configured domain keeps its group, the group its remote IP
    root.clock().advance(600);
    EXPECT_EQ(sweeps(), "00000");
    EXPECT_NE(wiring.remotetree()->find(address), nullptr);

    db.clear("capacity_rules");
    root.install(db.snapshot());
    root.clock().advance(600);
    EXPECT_EQ(sweeps(), "10011");
    EXPECT_EQ(root.domains().size(), 0u);
    EXPECT_EQ(wiring.remotetree()->find(address), nullptr);
    EXPECT_EQ(sweeps(), "00000");

    // met again: a fresh node behind a fresh side
    auto* side = dynamic_cast<Status::RemoteSide*>(wiring.remote(address));
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->ip(), wiring.remotetree()->find(address));
}

// The root's blocks hand their hits to the saver and keep them as occurrences.
TEST_F(TreeEvents, RootBlocksSaveTheirHits) {
    block(2, "");
    block(3, "news");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    struct Saver : Status::MtaSaver {
        void error(unsigned long id, unsigned long count) override {
            calls.push_back(std::to_string(id) + ":" + std::to_string(count));
        }
        void ip(Tavolen::Dns::IpAddress const&) override {}
        std::vector<std::string> calls;
    } saver;
    ASSERT_EQ(root.blocks().owned().size(), 2u);
    root.blocks().nodewide().front()->hits = 3;
    root.blocks().tagged().begin()->second->hits = 1;
    root.save(&saver);
    root.save(&saver);
    EXPECT_EQ(saver.calls, (std::vector<std::string>{"2:3", "3:1", "2:0", "3:0"}));
    EXPECT_EQ(root.blocks().nodewide().front()->occurrences, 3u);
    EXPECT_EQ(root.blocks().nodewide().front()->hits, 0u);
}

// A route's events reach the root, the sending address, the remote IP and the pair
// node's group; a refused connection (nothing listens on 127.0.72.24) takes the route
// offline.
TEST_F(TreeEvents, ARouteGoingOfflineTellsItsWholeFanOut) {
    db.override("refused.test", "127.0.72.24");
    db.capacity(1, "refused.test", 10);
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Tavolen::Dns::IpAddress const remote("127.0.72.24");
    Status::Ip* ip = tree.registries().remotetree()->find(remote);
    ASSERT_NE(ip, nullptr);
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    Status::Domain* domain = root.domains().find(Tavolen::Dns::Hostname("refused.test", false), false);
    ASSERT_TRUE(domain && domain->domaingroup());
    auto* group = const_cast<Status::DomainGroup*>(domain->domaingroup());

    RecordingMonitor whole("root"), address("address"), remoteip("ip"), grouped("group");
    whole.subscribe(&root, false);
    address.subscribe(mta, false);
    remoteip.subscribe(ip, false);
    grouped.subscribe(group, false);
    root.monitors() += 4;
    auto offline = [](RecordingMonitor const& monitor) {
        for (auto const& text : monitor.events) {
            auto event = Tavolen::JSON::Parsed(text.c_str()).value();
            if (std::string(event["event"].c_str()) == "offline") return event;
        }
        return Tavolen::JSON::Value();
    };
    ASSERT_TRUE(root.add(tree.message("to@refused.test", R"(,"ips":["127.0.0.1"])")));
    ASSERT_TRUE(tree.run([&] { return offline(grouped).type() == fjson_type_object; }))
        << ::testing::PrintToString(grouped.events);
    for (auto* monitor : {&whole, &address, &remoteip, &grouped}) {
        auto event = offline(*monitor);
        ASSERT_EQ(event.type(), fjson_type_object) << monitor->name();
        EXPECT_STREQ(event["mta"].c_str(), "127.0.0.1") << monitor->name();
        EXPECT_STREQ(event["ip"].c_str(), "127.0.72.24") << monitor->name();
        EXPECT_STREQ(event["domains"].get(0)["name"].c_str(), "refused.test") << event.str();
    }
    root.monitors() -= 4;
    root.release(true);
}

// A sending address's pause reaches its pool's monitors and those of its pair nodes.
TEST_F(TreeEvents, ASendingAddressPauseTellsItsPoolAndItsPairNodes) {
    db.override("kept.test", "127.0.72.40");
    block(3, "", "127.0.0.1", "kept.test");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    Status::Domain* kept = root.domains().find(Tavolen::Dns::Hostname("kept.test", false), false);
    ASSERT_TRUE(kept && kept->domaingroup());
    auto* pair = dynamic_cast<Status::MtaDomainGroup*>(mta->domaingroup(kept->domaingroup()));
    ASSERT_NE(pair, nullptr);
    RecordingMonitor pool("pool"), node("pair");
    pool.subscribe(tree.registries().pooltree()->get(), false);
    node.subscribe(pair, false);
    for (auto* monitor : {&pool, &node}) monitor->events.clear();
    root.monitors() += 2;
    db.run("insert into paused (id, server, localip, target, tag, expire) values (9, 1, '127.0.0.1', '', '', 0)");
    root.install(db.snapshot());
    // the address's own event: its keys, no "to"
    auto addressEvents = [](RecordingMonitor const& monitor) {
        std::vector<std::string> found;
        for (auto const& text : monitor.events) {
            auto event = Tavolen::JSON::Parsed(text.c_str()).value();
            if (event.contains("mta") && !event.contains("to") && !event.contains("pool"))
                found.push_back(std::string(event["event"].c_str()) + " " + std::to_string(event["id"].numeric()));
        }
        return found;
    };
    EXPECT_EQ(addressEvents(pool), (std::vector<std::string>{"paused 9"})) << ::testing::PrintToString(pool.events);
    EXPECT_EQ(addressEvents(node), (std::vector<std::string>{"paused 9"})) << ::testing::PrintToString(node.events);
    root.monitors() -= 2;
}

// A domain group's pause and block changes reach the root, the group, its sending
// addresses, its remote IPs and its pair nodes with their routes; a node outside the
// group's fan-out hears nothing.
TEST_F(TreeEvents, ADomainGroupPauseTellsItsRelatedNodes) {
    db.override("kept.test", "127.0.72.40");
    block(3, "", "127.0.0.1", "kept.test");
    Harness tree(db);
    tree.start();
    Status::Root& root = tree.root();
    Tavolen::Dns::IpAddress const remote("127.0.72.40");
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    Status::Ip* ip = tree.registries().remotetree()->find(remote);
    ASSERT_NE(ip, nullptr);
    Status::Domain* kept = root.domains().find(Tavolen::Dns::Hostname("kept.test", false), false);
    ASSERT_TRUE(kept && kept->domaingroup());
    auto* group = const_cast<Status::DomainGroup*>(kept->domaingroup());
    auto* pair = dynamic_cast<Status::MtaDomainGroup*>(mta->domaingroup(group));
    ASSERT_NE(pair, nullptr);

    RecordingMonitor whole("root"), grouped("group"), address("address"), remoteip("ip"), node("pair"),
        outside("pool");
    std::vector<RecordingMonitor*> related{&whole, &grouped, &address, &remoteip, &node};
    whole.subscribe(&root, false);
    grouped.subscribe(group, false);
    address.subscribe(mta, false);
    remoteip.subscribe(ip, false);
    node.subscribe(pair, false);
    outside.subscribe(tree.registries().pooltree()->get(), false);
    // the pair node's route towards the group's remote IP
    RecordingMonitor route("route");
    auto found = mta->routeMap().find(remote);
    ASSERT_NE(found, mta->routeMap().end());
    auto* routed = dynamic_cast<Status::Watchable*>(found->second.get());
    ASSERT_NE(routed, nullptr);
    route.subscribe(routed, false);
    related.push_back(&route);
    for (auto* monitor : related) monitor->events.clear();
    outside.events.clear();
    root.monitors() += 7;
    // a pause of the domain (all senders, one tag) and a block of it
    db.run("insert into paused (id, server, localip, target, tag, expire) values (9, 1, '', 'kept.test', 'news', 0)");
    db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, occurrences, "
           "enabled) values (10, 1, -1, '', 'kept.test', '', 451, '4.7.1', 'later', 0, 1)");
    root.install(db.snapshot());
    // the group's own events: "to" and "domain", no sending side
    auto groupEvents = [](RecordingMonitor const& monitor) {
        std::vector<std::string> found;
        for (auto const& text : monitor.events) {
            auto event = Tavolen::JSON::Parsed(text.c_str()).value();
            if (!event.contains("domain") || event.contains("from")) continue;
            std::string kind = event["event"].c_str();
            if (event.contains("tag")) kind = std::string(event["tag"].c_str()) + ":" + kind;
            found.push_back(kind + " " + std::to_string(event["id"].numeric()));
        }
        return found;
    };
    std::vector<std::string> const expected{"news:paused 9", "blocked 10"};
    for (auto* monitor : related)
        EXPECT_EQ(groupEvents(*monitor), expected) << monitor->name() << ::testing::PrintToString(monitor->events);
    EXPECT_TRUE(groupEvents(outside).empty()) << ::testing::PrintToString(outside.events);
    root.monitors() -= 7;
}
