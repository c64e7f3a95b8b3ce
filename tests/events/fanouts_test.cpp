// The fan-outs over a small tree of recording nodes: which monitors an event reaches, in
// which order, with and without a tag, and what `monitored` answers.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "events/message.h"
#include "recording.h"
#include "status/core/clock.h"
#include "status/core/fanouts.h"

namespace {

using StatusTest::RecordingMonitor;
using StatusTest::TestNode;

// a monitor that writes its name into a shared log for each event it receives
class LoggingMonitor : public RecordingMonitor {
public:
    LoggingMonitor(std::string name, std::vector<std::string>* log) : RecordingMonitor(std::move(name)), log_(log) {}
    void notify(Events::Message const& event) const override {
        RecordingMonitor::notify(event);
        if (std::string(event.json().get("event").c_str()) != "state") log_->push_back(name());
    }

private:
    std::vector<std::string>* log_;
};

// a list of nodes as a fan-out walk sees them; counts the nodes it visits
struct NodeList {
    std::vector<TestNode*> nodes;
    mutable int visits = 0;
    bool walk(Status::FanVisit const& visit) const {
        for (TestNode* node : nodes) {
            ++visits;
            if (visit(node)) return true;
        }
        return false;
    }
};

class Root : public Status::FanRoot {
public:
    explicit Root(Status::Clock const* clock) : self(clock, "root") {}
    uint64_t monitors() const override {
        uint64_t count = self.subscribers().size() + self.tagSubscribers().size();
        for (TestNode* node : all.nodes) count += node->subscribers().size() + node->tagSubscribers().size();
        return count;
    }
    Status::ExtWatcher const* watchers() const override { return &self; }
    bool fan(Status::FanVisit const& visit) const override { return all.walk(visit); }

    TestNode self;
    NodeList all;
};

class Node : public Status::FanGroup {
public:
    explicit Node(TestNode* self) : self(self) {}
    Status::ExtWatcher const* watchers() const override { return self; }
    bool fan(Status::FanVisit const& visit) const override { return related.walk(visit); }
    bool members() const override { return hasMembers; }

    TestNode* self;
    NodeList related;
    bool hasMembers = true;
};

// A tree with one node of each kind: a group, a remote IP, a pool with a pool x group
// and a pool x IP node, an address with a pair node and a route.
class FanOuts : public ::testing::Test {
protected:
    FanOuts() : root(&clock) {
        clock.set(1000.0);
        for (char const* name : {"group", "ip", "pool", "poolgroup", "poolip", "mta", "pair", "route"})
            nodes.push_back(std::make_unique<TestNode>(&clock, name));
        for (auto& node : nodes) root.all.nodes.push_back(node.get());
        // a route: pool x IP, pool, address, remote IP, the pair node, its group
        route.related.nodes = {at("poolip"), at("pool"), at("mta"), at("ip"), at("pair"), at("group")};
        // a group: every address, its remote IP, its pair node, the pair node's route
        group.related.nodes = {at("mta"), at("ip"), at("pair"), at("route")};
    }

    TestNode* at(std::string const& name) {
        for (auto& node : nodes)
            if (nodeName(node.get()) == name) return node.get();
        return nullptr;
    }
    static std::string nodeName(TestNode* node) {
        Events::Message event("x", node);
        return event.json().get("node").c_str();
    }
    // a monitor on every node (and one on the root), plainly
    void watchEverything() {
        monitors.push_back(std::make_unique<LoggingMonitor>("root", &log));
        monitors.back()->subscribe(&root.self, false);
        for (auto& node : nodes) {
            monitors.push_back(std::make_unique<LoggingMonitor>(nodeName(node.get()), &log));
            monitors.back()->subscribe(node.get(), false);
        }
    }

    Status::Clock clock{nullptr};
    Root root;
    std::vector<std::unique_ptr<TestNode>> nodes;
    Node route{nullptr};
    Node group{nullptr};
    std::vector<std::unique_ptr<LoggingMonitor>> monitors;
    std::vector<std::string> log;
};

TEST_F(FanOuts, RootEventReachesEveryNode) {
    watchEverything();
    Status::RootWatchers(&root).notify(Events::Message("paused"));
    EXPECT_EQ((std::vector<std::string>{"root", "group", "ip", "pool", "poolgroup", "poolip", "mta", "pair", "route"}),
              log);
}

TEST_F(FanOuts, RouteAndGroupEventsInOrder) {
    watchEverything();
    route.self = at("route");
    Status::MtaIpWatchers(&root, &route).notify(Events::Message("online"));
    EXPECT_EQ((std::vector<std::string>{"root", "route", "poolip", "pool", "mta", "ip", "pair", "group"}), log);
    log.clear();
    group.self = at("group");
    Status::DomainWatchers(&root, &group).notify(Events::Message("overflown"));
    EXPECT_EQ((std::vector<std::string>{"root", "group", "mta", "ip", "pair", "route"}), log);
    log.clear();
    Status::MtaWatchers watchers(&root);
    for (char const* name : {"pool", "mta", "poolgroup", "pair", "poolip", "route"}) EXPECT_TRUE(watchers.add(at(name)));
    EXPECT_FALSE(watchers.add(at("ip")));  // at most six entries
    watchers.notify(Events::Message("issue"));
    EXPECT_EQ((std::vector<std::string>{"root", "pool", "mta", "poolgroup", "pair", "poolip", "route"}), log);
}

// a tagged event reaches a monitor of another tag not at all, an untagged one once
TEST_F(FanOuts, TaggedEventReachesThatTagOnly) {
    route.self = at("route");
    Status::Tag news(std::string("news")), ads(std::string("ads"));
    LoggingMonitor other("other", &log), plain("plain", &log);
    other.subscribe(at("pool"), ads, false);
    plain.subscribe(at("pool"), false);
    LoggingMonitor sameTag("sametag", &log);
    sameTag.subscribe(at("mta"), news, false);
    Status::MtaIpWatchers(&root, &route).notify(news, Events::Message("paused"));
    EXPECT_EQ((std::vector<std::string>{"plain", "sametag"}), log);
}

TEST_F(FanOuts, MonitoredTables) {
    route.self = at("route");
    group.self = at("group");
    Status::RootWatchers rootFan(&root);
    Status::MtaIpWatchers routeFan(&root, &route);
    Status::DomainWatchers groupFan(&root, &group);
    Status::MtaWatchers mtaFan(&root);
    mtaFan.add(at("pool"));
    mtaFan.add(at("mta"));

    // nobody anywhere: false at once, without walking (with tags; a group's plain
    // question has no count test and walks)
    EXPECT_FALSE(rootFan.monitored(true));
    EXPECT_FALSE(routeFan.monitored(true));
    EXPECT_FALSE(groupFan.monitored(true));
    EXPECT_FALSE(mtaFan.monitored(true));
    EXPECT_FALSE(rootFan.monitored(false));
    EXPECT_FALSE(routeFan.monitored(false));
    EXPECT_EQ(0, root.all.visits + route.related.visits + group.related.visits);
    EXPECT_FALSE(groupFan.monitored(false));
    EXPECT_FALSE(mtaFan.monitored(false));

    struct Case {
        char const* node;  // watched node
        bool tagged;       // watched for a tag only
        bool root, rootPlain, route, routePlain, group, groupPlain, mta, mtaPlain;
    };
    // the root answers with tags from its count alone; the others from their nodes
    Case const cases[] = {
        {"root", false, true, true, true, true, true, true, true, true},
        {"mta", false, true, true, true, true, true, true, true, true},
        {"pool", false, true, true, true, true, false, false, true, true},
        {"ip", false, true, true, true, true, true, true, false, false},
        {"poolgroup", false, true, true, false, false, false, false, false, false},
        {"pool", true, true, false, true, false, false, false, true, false},
        {"route", true, true, false, true, false, true, false, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.node) + (c.tagged ? " tagged" : ""));
        Status::Watchable* node = std::string(c.node) == "root" ? &root.self : at(c.node);
        RecordingMonitor monitor;
        if (c.tagged)
            monitor.subscribe(node, Status::Tag(std::string("news")), false);
        else
            monitor.subscribe(node, false);
        EXPECT_EQ(c.root, rootFan.monitored(true));
        EXPECT_EQ(c.rootPlain, rootFan.monitored(false));
        EXPECT_EQ(c.route, routeFan.monitored(true));
        EXPECT_EQ(c.routePlain, routeFan.monitored(false));
        EXPECT_EQ(c.group, groupFan.monitored(true));
        EXPECT_EQ(c.groupPlain, groupFan.monitored(false));
        EXPECT_EQ(c.mta, mtaFan.monitored(true));
        EXPECT_EQ(c.mtaPlain, mtaFan.monitored(false));
        // a group without member domains is never watched
        group.hasMembers = false;
        EXPECT_FALSE(groupFan.monitored(true));
        EXPECT_FALSE(groupFan.monitored(false));
        group.hasMembers = true;
    }
}

// the walks stop at the first watched node
TEST_F(FanOuts, WalksStopAtFirstWatchedNode) {
    RecordingMonitor monitor;
    monitor.subscribe(at("group"), false);
    EXPECT_TRUE(Status::RootWatchers(&root).monitored(false));
    EXPECT_EQ(1, root.all.visits);
}

} // namespace
