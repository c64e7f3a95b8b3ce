// What a monitor of a remote server IP sees: its catch-up (pauses, the groups with their
// own expiry, the root, the routes), one "counters" event a second over its routes (per
// sending address and per pool), and where a change of its pauses goes. Routes, groups,
// the root and the sending addresses are recording doubles.
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>
#include "events/tree.h"
#include "golden.h"
#include "groupdoubles.h"
#include "local/pauses.h"
#include "recording.h"
#include "status/groups/ip.h"

using namespace GroupsTest;
using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Value;

namespace {

Events::Message marker(char const* name, Status::Tag const* tag) {
    Events::Message event(name);
    if (tag) event.set("tag", tag->json());
    return event;
}

class Root : public Status::FanRoot {
public:
    uint64_t monitors() const override { return count; }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    bool fan(Status::FanVisit const&) const override { return false; }
    uint64_t count = 1;
    Listeners listeners;
};

class MonitorTree : public Status::Ip::Tree {
public:
    MonitorTree() : clock_(nullptr) { clock_.set(1000000.0); }
    Status::Clock const* clock() const override { return &clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return pauses_; }
    void reverse(IpAddress const&, Tavolen::Dns::Handler*) override {}
    Status::FanRoot const* fanRoot() const override { return &root; }
    Status::ExtWatcher const* senders() const override { return &mtas; }
    void catchup(Status::Watcher* watcher, Status::Tag const* tag) const override {
        watcher->notify(marker("root-catchup", tag));
    }
    // pauses on the remote address (id, tag, cluster-wide)
    void pause(std::vector<std::tuple<uint64_t, std::string, bool>> const& rows, char const* remote) {
        std::vector<Local::Pause> own;
        std::list<Local::Pause> cluster;
        for (auto const& [id, tag, all] : rows) {
            Local::Pause pause(id, Local::Source(), Local::Target(IpAddress(remote)), tag);
            if (all)
                cluster.push_back(pause);
            else
                own.push_back(pause);
        }
        pauses_ = std::make_shared<Local::Pauses>(std::move(own), std::move(cluster));
    }

    Status::Clock clock_;
    std::shared_ptr<Local::Pauses const> pauses_;
    Root root;
    Listeners mtas;
};

// a route from a sending address of a pool, with the figures the test sets
class Route : public Status::Ip::Route {
public:
    Route(char const* from, int64_t pool) : from(from), poolId(pool) {}
    void release() override {}
    void release(Status::Tag const&) override {}
    Status::ExtWatcher const* watchers() const override {
        ++asked;
        return &listeners;
    }
    void catchup(Status::Watcher* watcher, Status::Tag const* tag) const override {
        Events::Message event = marker("route-catchup", tag);
        event.set("mta", Value(from));
        watcher->notify(event);
    }
    Status::Totals figures(Status::Counters& set, int64_t, bool history, Status::Tag const* tag) const override {
        if (tag) return tagged;
        for (auto const& [name, n] : tagBytes) set.updateBytes(Status::Tag(name), n);
        Status::Totals result = counted;
        if (!history) result += live;
        return result;
    }
    Value sendingAddress() const override {
        if (unprintable) throw std::runtime_error("Address family not supported by protocol");
        return Value(from);
    }
    int64_t pool() const override { return poolId; }
    bool nodes(Status::FanVisit const& visit) const override { return visit(&nodeListeners); }

    char const* from;
    int64_t poolId;
    Status::Totals counted, live, tagged;
    std::map<std::string, uint64_t> tagBytes;
    bool unprintable = false;
    mutable int asked = 0;
    Listeners listeners, nodeListeners;
};

class PoolNode : public Status::Ip::PoolNode {
public:
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    Listeners listeners;
};

std::vector<std::string> names(std::vector<std::string> const& events) {
    std::vector<std::string> result;
    for (auto const& text : events) {
        Value event = Tavolen::JSON::parse(text.c_str(), 0);
        std::string name = event["event"].c_str();
        if (event.contains("domain")) name += std::string(" ") + event["domain"].c_str();
        if (event.contains("mta")) name += std::string(" ") + event["mta"].c_str();
        if (event.contains("tag")) name += std::string(" #") + event["tag"].c_str();
        result.push_back(name);
    }
    return result;
}

class IpMonitor : public ::testing::Test {
protected:
    Group* group(char const* name, char const* remote, std::uint32_t ttl) {
        Identifier::ExpirableDomain domain;
        domain.ips.update(host("mx.example"), IpAddress(remote), 0, 0, ttl, tree.clock_.now());
        made.push_back(std::make_unique<Group>(&tree.clock_, name, domain, nullptr));
        return made.back().get();
    }
    MonitorTree tree;
    std::vector<std::unique_ptr<Group>> made;
};

// two routes from addresses of one pool: a row each under "mtas", their sum under
// "pools" and in "data"; a replayed second without the live values; one tag
TEST_F(IpMonitor, CountersSumTheRoutesPerAddressAndPool) {
    Status::Ip ip(&tree, IpAddress("198.51.100.7"));
    Route a("192.0.2.1", 3), b("192.0.2.2", 3);
    a.counted.bytes = 100;
    a.counted.deliveries = 1;
    a.live.connections = 1;
    a.tagBytes["news"] = 100;
    a.tagged.bytes = 100;
    b.counted.bytes = 50;
    b.counted.errors = 1;
    b.live.connecting = 1;
    ip.add(&a);
    ip.add(&b);
    StatusTest::RecordingMonitor monitor;
    ip.onOutdated(&monitor, 999999, false);
    ip.onOutdated(&monitor, 999999, true);
    ip.onOutdated(&monitor, Status::Tag(std::string("news")), 999999, false);
    EventsTest::expectGolden("ip_counters", monitor.events);
    Value live = Tavolen::JSON::parse(monitor.events[0].c_str(), 0);
    ASSERT_EQ(live["mtas"].size(), 2u);
    ASSERT_EQ(live["pools"].size(), 1u);
    EXPECT_EQ(live["pools"].get(0)["data"].str(), live["data"].str());
}

// without routes the event carries nothing but is still sent every second
TEST_F(IpMonitor, WithoutRoutesCountersStillEverySecond) {
    Status::Ip ip(&tree, IpAddress("2001:db8::25"));
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(&ip, false);
    monitor.events.clear();
    ip.onTick(999998);
    ip.onTick(999999);
    std::string const empty = R"({ "event": "counters", "to": "2001:db8::25", "ip": "2001:db8::25" })";
    EXPECT_EQ(monitor.events, (std::vector<std::string>{empty, empty}));
}

TEST_F(IpMonitor, CatchUpPausesGroupsRootAndRoutes) {
    tree.pause({{4, "", false}, {5, "news", false}, {6, "promo", true}}, "198.51.100.7");
    Status::Ip ip(&tree, IpAddress("198.51.100.7"));
    ip.add(group("one.example", "198.51.100.7", 600));
    ip.add(group("two.example", "198.51.100.7", 60));
    ip.add(group("gone.example", "198.51.100.8", 60));
    Route a("192.0.2.1", 0), b("192.0.2.2", 0);
    ip.add(&a);
    ip.add(&b);
    StatusTest::RecordingMonitor plain;
    plain.subscribe(&ip, false);
    EXPECT_EQ(names(plain.events),
              (std::vector<std::string>{"paused", "paused #news", "paused #promo", "domain one.example",
                                        "domain two.example", "domain gone.example", "root-catchup",
                                        "route-catchup 192.0.2.1", "route-catchup 192.0.2.2"}));
    StatusTest::RecordingMonitor tagged;
    tagged.subscribe(&ip, Status::Tag(std::string("news")), false);
    EXPECT_EQ(names(tagged.events),
              (std::vector<std::string>{"paused", "paused #news", "domain one.example", "domain two.example",
                                        "domain gone.example", "root-catchup #news", "route-catchup 192.0.2.1 #news",
                                        "route-catchup 192.0.2.2 #news"}));
    // each group with its own expiry of the address; 0 when it no longer has it
    std::vector<std::string> domains(plain.events.begin() + 3, plain.events.begin() + 6);
    EventsTest::expectGolden("ip_catchup", domains);
}

// A new pause on the address reaches a monitor of the root, of a sending address, of a
// group of the address, of a route to it or of a route's node, not one of a pool node.
TEST_F(IpMonitor, PauseChangeReachesEveryRelatedNodeButPoolNodes) {
    struct Case {
        char const* watching;
        bool seen;
    } cases[] = {{"root", true}, {"mtas", true}, {"group", true}, {"route", true}, {"node", true}, {"pool", false},
                 {"nobody", false}};
    for (auto const& c : cases) {
        MonitorTree local;
        Status::Ip ip(&local, IpAddress("198.51.100.7"));
        Group* g = group("one.example", "198.51.100.7", 600);
        Route route("192.0.2.1", 0);
        PoolNode pool;
        ip.add(g);
        ip.add(&route);
        ip.add(&pool);
        std::string watching = c.watching;
        Listeners* listening = watching == "root"    ? &local.root.listeners
                               : watching == "mtas"  ? &local.mtas
                               : watching == "group" ? &g->listeners
                               : watching == "route" ? &route.listeners
                               : watching == "node"  ? &route.nodeListeners
                               : watching == "pool"  ? &pool.listeners
                                                     : nullptr;
        if (listening) listening->plain = true;
        g->listeners.events.clear();
        local.pause({{4, "", false}}, "198.51.100.7");
        ip.refresh(*local.pauses_);
        // all of them hear it once anybody listens (the pool node never does)
        EXPECT_EQ(local.root.listeners.events.size(), c.seen ? 1u : 0u) << c.watching;
        EXPECT_EQ(route.nodeListeners.events.size(), c.seen ? 1u : 0u) << c.watching;
        EXPECT_TRUE(pool.listeners.events.empty()) << c.watching;
    }
}

// with no monitor connected anywhere no node is asked and no event is built
TEST_F(IpMonitor, NobodyConnectedAsksNoNode) {
    tree.root.count = 0;
    Status::Ip ip(&tree, IpAddress("198.51.100.7"));
    Route route("192.0.2.1", 0);
    route.listeners.plain = true;
    ip.add(&route);
    tree.pause({{4, "", false}}, "198.51.100.7");
    ip.refresh(*tree.pauses_);
    EXPECT_EQ(route.asked, 0);
    EXPECT_TRUE(route.listeners.events.empty());
    EXPECT_TRUE(ip.paused().stops());
}

// an address that cannot be printed skips that one event; the tick goes on
TEST_F(IpMonitor, AnUnprintableRowSkipsTheEventNotTheTick) {
    Status::Ip ip(&tree, IpAddress("198.51.100.7"));
    Route route("192.0.2.1", 0);
    route.unprintable = true;
    ip.add(&route);
    StatusTest::RecordingMonitor monitor;
    uint64_t before = Events::skipped();
    EXPECT_NO_THROW(ip.onOutdated(&monitor, 999999, false));
    EXPECT_EQ(Events::skipped(), before + 1);
    EXPECT_TRUE(monitor.events.empty());
    route.unprintable = false;
    ip.onOutdated(&monitor, 999999, false);
    EXPECT_EQ(monitor.events.size(), 1u);
}

} // namespace
