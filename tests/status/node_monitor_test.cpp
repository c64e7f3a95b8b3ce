// What a monitor of a sending-address node sees: the catch-up of a new monitor (routes,
// capacity with a flood reduction, own state, the levels above), the "counters" event of
// a second (live, replayed, one tag), and where the node's state events go (the root
// and every related node; nobody while the group has no member domain or while no
// monitor is connected anywhere). The node's neighbours are recording doubles.
#include <gtest/gtest.h>
#include "events/sender.h"
#include "golden.h"
#include "nodedoubles.h"
#include "recording.h"

using namespace NodeTest;
using Status::MtaDomainGroup;
using Tavolen::JSON::Value;

namespace {

class NodeMonitor : public ::testing::Test {
protected:
    NodeMonitor() {
        group.hasMembers = true;
        tree.root = &root;
    }
    MtaDomainGroup* make() {
        tree.load(db);
        sender = std::make_unique<Sender>(&tree, "192.0.2.1");
        return sender->domaingroup(&group, true);
    }
    // each event as its name, [" " ip], [" #" tag]
    static std::vector<std::string> names(std::vector<std::string> const& events) {
        std::vector<std::string> result;
        for (auto const& text : events) {
            Value event = Tavolen::JSON::parse(text.c_str(), 0);
            std::string name = event["event"].c_str();
            if (event.contains("ip")) name += std::string(" ") + event["ip"].c_str();
            if (event.contains("tag")) name += std::string(" #") + event["tag"].c_str();
            result.push_back(name);
        }
        return result;
    }
    static std::vector<std::string> only(std::vector<std::string> const& events, char const* name) {
        std::vector<std::string> result;
        for (auto const& text : events)
            if (text.find(std::string(R"("event": ")") + name + "\"") != std::string::npos) result.push_back(text);
        return result;
    }

    StatusTest::ConfigDb db;
    Root root;
    Tree tree;
    Group group;
    std::unique_ptr<Sender> sender;
};

TEST_F(NodeMonitor, CatchUpVisitsEachRouteOnceThenCapacityOwnStateAndTheLevelsAbove) {
    group.ips = {{20, IpAddress("198.51.100.1")}, {10, IpAddress("198.51.100.2")}};
    group.expires["198.51.100.2"] = 1700000600.5;  // .1 is no longer in the group's data: 0
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(5, 1, '192.0.2.1', 'example.com', 'promo', 0), (6, 1, '192.0.2.1', 'example.com', 'news', 0), "
           "(7, 1, '192.0.2.1', 'example.com', '', 0)");
    MtaDomainGroup* node = make();

    StatusTest::RecordingMonitor plain;
    plain.subscribe(node, false);
    EXPECT_EQ(names(plain.events),
              (std::vector<std::string>{"ip 198.51.100.2", "route-catchup 198.51.100.2", "remote-catchup 198.51.100.2",
                                        "ip 198.51.100.1", "route-catchup 198.51.100.1", "remote-catchup 198.51.100.1",
                                        "capacity", "paused", "paused #news", "paused #promo", "group-catchup",
                                        "mta-catchup", "root-catchup"}));
    // a tag monitor: the node-wide pause and its own tag's; the same "ip" and
    // "capacity" events, without tag
    StatusTest::RecordingMonitor tagged;
    tagged.subscribe(node, Status::Tag(std::string("news")), false);
    EXPECT_EQ(names(tagged.events),
              (std::vector<std::string>{"ip 198.51.100.2", "route-catchup 198.51.100.2 #news",
                                        "remote-catchup 198.51.100.2 #news", "ip 198.51.100.1",
                                        "route-catchup 198.51.100.1 #news", "remote-catchup 198.51.100.1 #news",
                                        "capacity", "paused", "paused #news", "group-catchup #news",
                                        "mta-catchup #news", "root-catchup #news"}));
    EventsTest::expectGolden("node_catchup", only(plain.events, "ip"));
}

TEST_F(NodeMonitor, ANodeWithoutRoutesSaysNoip) {
    MtaDomainGroup* node = make();
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(node, false);
    // without routes the node is offline too
    EXPECT_EQ(names(monitor.events), (std::vector<std::string>{"issue", "capacity", "offlinegroup", "group-catchup",
                                                               "mta-catchup", "root-catchup"}));
    EXPECT_EQ(monitor.events[0], R"({ "event": "issue", "from": "192.0.2.1", "mta": "192.0.2.1", "to": "example.com", )"
                                 R"("domain": "example.com", "type": "noip" })");
    // no routes: no "ips" in the counters either
    monitor.events.clear();
    node->onOutdated(&monitor, tree.clock().second() - 1, false);
    EXPECT_EQ(monitor.events, std::vector<std::string>{R"({ "event": "counters", "from": "192.0.2.1", )"
                                                       R"("mta": "192.0.2.1", "to": "example.com", )"
                                                       R"("domain": "example.com" })"});
}

// A flood reduction (pause 30 s, then 600 s reduced) as monitors that come later see it.
TEST_F(NodeMonitor, ReductionCaughtUpWithTheClock) {
    capacity(db, "flood_responses", 70, "domain_maxconnections = 1, pause = 30, duration = 600");
    group.ips = {{10, IpAddress("198.51.100.1")}};
    MtaDomainGroup* node = make();
    node->reduce(70, 421, Value("421 slow down"));

    std::vector<std::string> seen;
    for (double at : {10.0, 30.0}) {
        tree.clock().advance(at - (tree.clock().now() - node->reduced().since));
        StatusTest::RecordingMonitor monitor;
        monitor.subscribe(node, false);
        for (auto const& event : only(monitor.events, "reduced")) seen.push_back(event);
        for (auto const& event : only(monitor.events, "capacity")) seen.push_back(event);
    }
    // at +10: pause {10, 20, 30}, duration {-20, 620, 600}; the capacity event carries the
    // reduction and the flood response as the last source
    EventsTest::expectGolden("node_reduced", seen);
    Value paused = Tavolen::JSON::parse(seen[0].c_str(), 0);
    EXPECT_STREQ(paused["state"].c_str(), "paused");
    EXPECT_EQ(paused["pause"].str(), Events::Reduced::Times(30, 20).str());
    EXPECT_EQ(paused["duration"].str(), Events::Reduced::Times(600, 620).str());
    EXPECT_DOUBLE_EQ(paused["duration"]["elapsed"].numeric(), -20);

    // at +631 the reduction is over: no "reduced" event, no "reduced" key
    tree.clock().advance(631 - (tree.clock().now() - node->reduced().since));
    StatusTest::RecordingMonitor late;
    late.subscribe(node, false);
    EXPECT_TRUE(only(late.events, "reduced").empty());
    auto capacities = only(late.events, "capacity");
    ASSERT_EQ(capacities.size(), 1u);
    EXPECT_FALSE(Tavolen::JSON::parse(capacities[0].c_str(), 0).contains("reduced"));
}

TEST_F(NodeMonitor, CountersOfOneSecondLiveReplayedAndForOneTag) {
    group.ips = {{10, IpAddress("198.51.100.1")}, {20, IpAddress("198.51.100.2")}};
    MtaDomainGroup* node = make();
    Route* busy = sender->routeTo("198.51.100.1");
    busy->counted.bytes = 100;
    busy->counted.deliveries = 2;
    busy->tagBytes["news"] = 100;
    busy->tagBytes["quiet"] = 0;
    busy->live.connections = 1;
    busy->live.idle = 1;
    // only connections being set up: no "data" for the route
    Route* starting = sender->routeTo("198.51.100.2");
    starting->live.connecting = 2;
    node->counter(0).increment(Status::Tags(Tavolen::JSON::Parsed(R"(["news"])").value()));

    std::int64_t second = tree.clock().second();
    StatusTest::RecordingMonitor monitor;
    node->onOutdated(&monitor, second, false);
    node->onOutdated(&monitor, second, true);
    node->onOutdated(&monitor, Status::Tag(std::string("news")), second, false);
    ASSERT_EQ(monitor.events.size(), 3u);
    // the rows of "tags" follow a hash map: checked apart, then left out of the file
    Value live = Tavolen::JSON::parse(monitor.events[0].c_str(), 0);
    ASSERT_EQ(live["tags"].size(), 2u);
    std::string rows = live["tags"].get(0).str() + live["tags"].get(1).str();
    EXPECT_NE(rows.find(R"({ "name": "quiet" })"), std::string::npos) << rows;
    EXPECT_NE(rows.find(R"("name": "news", "data": [ 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,)"),
              std::string::npos)
        << rows;
    live.unset("tags");
    Value replayed = Tavolen::JSON::parse(monitor.events[1].c_str(), 0);
    replayed.unset("tags");
    EventsTest::expectGolden("node_counters", {live.str(), replayed.str(), monitor.events[2]});

    // a second in which only connections were being set up: no "data" at all
    busy->counted = busy->live = Status::Totals();
    busy->tagBytes.clear();
    monitor.events.clear();
    node->onOutdated(&monitor, second + 61, false);
    ASSERT_EQ(monitor.events.size(), 1u);
    EXPECT_EQ(monitor.events[0].find("\"data\""), std::string::npos) << monitor.events[0];
}

// The node's own state events reach the root's monitors and every related node's; the
// cheap questions come first.
TEST_F(NodeMonitor, StateEventsGoToTheRootAndEveryLevelOrToNobody) {
    group.ips = {{10, IpAddress("198.51.100.1")}, {20, IpAddress("198.51.100.2")}};
    MtaDomainGroup* node = make();
    Route* first = sender->routeTo("198.51.100.1");
    Route* second = sender->routeTo("198.51.100.2");
    first->down = second->down = true;
    first->retry = 1700000100;
    second->retry = 1700000050;

    node->blocked(second);
    std::vector<std::string> expected{"offlinegroup"};
    for (Listeners* listeners : {&root.listeners, &sender->listeners, &sender->poolListeners, &group.listeners,
                                 &first->listeners, &second->listeners})
        EXPECT_EQ(listeners->events, expected);
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(node, false);
    auto offline = only(monitor.events, "offlinegroup");
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_NE(offline[0].find(R"("until": "2023-11-14 22:14:10")"), std::string::npos) << offline[0];

    // a group without member domains: nobody hears, not even the node's own monitors
    group.hasMembers = false;
    monitor.events.clear();
    first->down = false;
    node->unblocked(first);
    EXPECT_TRUE(monitor.events.empty());
    EXPECT_EQ(root.listeners.events, expected);

    // nobody connected anywhere: the root's count answers before any node is asked
    group.hasMembers = true;
    root.count = 0;
    root.asked = 0;
    sender->listeners.listening = true;
    Status::MtaDomainWatchers watchers(node);
    EXPECT_FALSE(watchers.monitored(true));
    EXPECT_EQ(root.asked, 1);
    // plain monitors only: the root's count is not asked, the walk finds the address's
    EXPECT_TRUE(watchers.monitored(false));
}

// "until" of "offlinegroup": over the routes in order, a route without a wait starts
// again from 0
TEST_F(NodeMonitor, OfflineUntilOverTheRoutes) {
    group.ips = {{10, IpAddress("198.51.100.1")}, {20, IpAddress("198.51.100.2")}};
    MtaDomainGroup* node = make();
    Route* a = sender->routeTo("198.51.100.1");
    Route* b = sender->routeTo("198.51.100.2");
    struct Case {
        double a, b, until;
    } cases[] = {{0, 0, 0}, {100, 50, 50}, {50, 100, 50}, {100, 0, 0}, {0, 100, 100}};
    for (auto const& c : cases) {
        a->retry = c.a;
        b->retry = c.b;
        EXPECT_EQ(node->until(), c.until) << c.a << " " << c.b;
    }
    // no "until" key without a time
    EXPECT_EQ(Events::OfflineGroup(node, 0).json().str(),
              R"({ "event": "offlinegroup", "from": "192.0.2.1", "mta": "192.0.2.1", "to": "example.com", )"
              R"("domain": "example.com" })");
}

// Pause changes of the node: a node-wide pause replaced by another sends nothing; a tag's
// pause that moves from all servers to this one is paused (new) and resumed (old).
TEST_F(NodeMonitor, PauseChanges) {
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(7, 1, '192.0.2.1', 'example.com', '', 0), (8, 0, '192.0.2.1', 'example.com', 'promo', 0)");
    MtaDomainGroup* node = make();
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(node, false);
    monitor.events.clear();
    db.clear("paused");
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(9, 1, '192.0.2.1', 'example.com', '', 0), (10, 1, '192.0.2.1', 'example.com', 'promo', 0)");
    tree.load(db);
    node->refresh(tree.pauses());
    EventsTest::expectGolden("node_pausechanges", monitor.events);
    EXPECT_EQ(names(monitor.events), (std::vector<std::string>{"paused #promo", "resumed #promo"}));
    // and every pause ends: "resumed" with the node-wide pause's id, then the tag's
    monitor.events.clear();
    db.clear("paused");
    tree.load(db);
    node->refresh(tree.pauses());
    ASSERT_EQ(names(monitor.events), (std::vector<std::string>{"resumed", "resumed #promo"}));
    EXPECT_NE(monitor.events[0].find(R"("event": "resumed", )"), std::string::npos);
    EXPECT_NE(monitor.events[0].find(R"("id": 9, "cluster": false })"), std::string::npos) << monitor.events[0];
}

// The header of the node: a group without a name is JSON null
TEST_F(NodeMonitor, HeaderOfAnUnnamedGroup) {
    group.label = "";
    MtaDomainGroup* node = make();
    EXPECT_EQ(Events::Normalized(node).json().str(), R"({ "event": "normalized", "from": "192.0.2.1", )"
                                                     R"("mta": "192.0.2.1", "to": null, "domain": null })");
}

} // namespace
