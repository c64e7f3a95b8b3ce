// Live monitoring of a pool, of a pool towards a remote IP and of a pool towards a domain
// group on the wired tree (tests/status/tree_harness.h; no connection is made): the
// catch-up of a new monitor against golden files (tests/status/golden, one event per
// line, rewritten when POSTVANE_GOLDEN_UPDATE is set), the counters of one second with
// the tree's clock (live, replayed, one tag), and the state changes that reach the
// monitors of the related nodes, none while no live monitor is counted in.
//
// Pool 4 holds 127.0.0.1 and ::1; kept.test goes to 127.0.72.40, where nothing listens.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "../events/golden.h"
#include "recording.h"
#include "status/groups/ips.h"
#include "status/mtas/mta.h"
#include "status/node/mtadomaingroup.h"
#include "status/route/mtaip.h"
#include "status/pools/pools.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"

namespace {

using StatusTest::RecordingMonitor;
using Tavolen::Dns::IpAddress;

Status::Tag tag(char const* text) { return Status::Tag(std::string(text)); }

Status::Tags tags(std::vector<char const*> const& texts) {
    Status::Tags list;
    for (auto const* text : texts) list.push_back(tag(text));
    return list;
}

// the numbers of a "data" array, e.g. "5:1 22:1" (index:count of the non-zero ones)
std::string figures(Tavolen::JSON::Value const& data) {
    std::string found;
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto n = data.get(i).numeric();
        if (n == 0) continue;
        if (!found.empty()) found += " ";
        found += std::to_string(i) + ":" + std::to_string(n);
    }
    return found;
}

// a counters event as "data=…; tags: name=…; mtas: name=…; …" with the lists in the
// event's order (rows without data "name="; the rows of "tags" sorted, their order being
// the hash map's)
std::string summary(std::string const& text) {
    auto event = Tavolen::JSON::Parsed(text.c_str()).value();
    std::string out = "data=" + (event.contains("data") ? figures(event["data"]) : std::string());
    std::vector<std::pair<std::size_t, std::string>> lists;
    for (char const* key : {"tags", "mtas", "domains", "ips"}) {
        if (!event.contains(key)) continue;
        std::vector<std::string> rows;
        auto list = event[key];
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto row = list.get(i);
            rows.push_back(std::string(row["name"].type() == fjson_type_null ? "null" : row["name"].c_str()) + "=" +
                           (row.contains("data") ? figures(row["data"]) : std::string()));
        }
        if (std::string(key) == "tags") std::sort(rows.begin(), rows.end());
        std::string line = std::string("; ") + key + ":";
        for (auto const& row : rows) line += " " + row;
        lists.emplace_back(text.find("\"" + std::string(key) + "\": ["), line);
    }
    std::sort(lists.begin(), lists.end());
    for (auto const& [at, line] : lists) out += line;
    return out;
}

class PoolEvents : public ::testing::Test {
protected:
    PoolEvents() {
        db.run("insert into pools (id, name) values (4, 'p4')");
        db.run("insert into pool_ips (pool_id, localip) values (4, '127.0.0.1')");
        db.run("insert into pool_ips (pool_id, localip) values (4, '::1')");
        db.override("kept.test", "127.0.72.40");
        db.capacity(1, "kept.test", 10);
    }

    // a pause of this server: source (pool id or local IP), target, tag
    void pause(int id, std::string const& source, std::string const& target, std::string const& tag = "") {
        db.run("insert into paused (id, server, localip, target, tag, expire) values (" + std::to_string(id) +
               ", 1, '" + source + "', '" + target + "', '" + tag + "', 0)");
    }
    // an error rule of a pool (-1: none) towards a domain (empty: all), of one tag
    void block(int id, int pool, std::string const& domain, std::string const& tag = "") {
        db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, "
               "occurrences, enabled) values (" +
               std::to_string(id) + ", 1, " + std::to_string(pool) + ", '', '" + domain + "', '" + tag +
               "', 550, '5.7.1', 'no', 0, 1)");
    }

    // the tree with pool 4's nodes towards kept.test's group (unless left out) and
    // 127.0.72.40, and the pair node of 127.0.0.1 for the group (with its route)
    void start(bool groupNode = true) {
        tree.start();
        pool = tree.registries().pooltree()->get(uint64_t(4));
        ASSERT_NE(pool, nullptr);
        domain = tree.root().domains().find(Tavolen::Dns::Hostname("kept.test", false), false);
        ASSERT_TRUE(domain && domain->domaingroup());
        group = const_cast<Status::DomainGroup*>(domain->domaingroup());
        mta = tree.registries().senderstree()->mtas().get(IpAddress("127.0.0.1"));
        ASSERT_NE(mta, nullptr);
        pair = dynamic_cast<Status::MtaDomainGroup*>(mta->domaingroup(group, true));
        ASSERT_NE(pair, nullptr);
        route = dynamic_cast<Status::MtaIp*>(mta->route(remote));
        ASSERT_NE(route, nullptr);
        poolip = pool->ip(remote);
        ASSERT_NE(poolip, nullptr);
        if (!groupNode) return;
        poolgroup = pool->domaingroup(tree.registries().group(group));
        ASSERT_NE(poolgroup, nullptr);
    }

    // a message of kept.test tagged "a" waiting in a new slot of the route that connects
    // only in an hour (it stays there while the test runs)
    void waiting() {
        auto* node = dynamic_cast<Status::MtaIp::Node*>(static_cast<Status::MtaNode*>(pair));
        ASSERT_NE(node, nullptr);
        Email::Deliverable parcel(tree.message("to@kept.test", R"(,"tags":["a"])"), domain);
        route->connect(node, parcel, tags({"a"}), tree.root().clock().now() + 3600);
    }

    // a delivery of the route in the current second (as a slot's report counts it)
    void delivered(Status::Tags const& list) {
        const_cast<Status::MtaIp::Counters&>(route->counters()).deliveries.increment(list);
    }

    StatusTest::ConfigDb db;
    Harness tree{db};
    IpAddress const remote{"127.0.72.40"};
    Status::Pool* pool = nullptr;
    Status::Domain* domain = nullptr;
    Status::DomainGroup* group = nullptr;
    Status::Mta* mta = nullptr;
    Status::MtaDomainGroup* pair = nullptr;
    Status::MtaIp* route = nullptr;
    Status::PoolIp* poolip = nullptr;
    Status::PoolDomainGroup* poolgroup = nullptr;
};

} // namespace

// A new monitor of each node gets the node's state and that of the nodes around it, in
// the order of the golden files; the monitor of tag "a" gets the node-wide entries and
// those of "a" only.
TEST_F(PoolEvents, CatchUpOfEachNodePlainAndForOneTag) {
    pause(1, "", "", "a");             // the root, tag a
    pause(10, "4", "");                // the pool
    pause(11, "4", "", "a");           // the pool, tag a
    pause(12, "4", "", "b");           // the pool, tag b
    pause(13, "4", "kept.test", "b");  // the pool towards the group, tag b
    pause(14, "4", "127.0.72.40");     // the pool towards the remote IP
    pause(15, "127.0.0.1", "");        // the sending address
    block(20, 4, "");
    block(21, 4, "", "a");
    block(22, 4, "kept.test");
    // the pool's capacity rule
    db.run("insert into capacity (id, name, precedence, maxqueue, domain_maxconnections) values (2, 'pool4', 0, 40, 3)");
    db.run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (4, '', '', 2)");
    start();

    struct Case {
        char const* golden;
        Status::Watchable* node;
        char const* tag;
    } const cases[] = {
        {"pool", pool, nullptr},          {"pool_a", pool, "a"},
        {"poolip", poolip, nullptr},      {"poolip_a", poolip, "a"},
        {"poolgroup", poolgroup, nullptr}, {"poolgroup_a", poolgroup, "a"},
    };
    for (auto const& c : cases) {
        RecordingMonitor monitor(c.golden);
        if (c.tag)
            monitor.subscribe(c.node, tag(c.tag), false);
        else
            monitor.subscribe(c.node, false);
        EventsTest::expectGolden(c.golden, monitor.events);
    }
}

// A pool none of whose sending addresses is available: "issue" "noip" right after the
// blocks, no "mtas" in its counters; the connection catch-up still covers every address.
TEST_F(PoolEvents, APoolWithoutAvailableAddress) {
    pause(15, "127.0.0.1", "");
    pause(16, "::1", "");
    block(20, 4, "");
    start();
    for (auto* member : pool->members()) member->available(false);
    RecordingMonitor monitor;
    monitor.subscribe(pool, false);
    std::vector<std::string> kinds;
    for (auto const& text : monitor.events) {
        auto event = Tavolen::JSON::Parsed(text.c_str()).value();
        std::string kind = event["event"].c_str();
        if (event.contains("mta")) kind += " " + std::string(event["mta"].c_str());
        else if (event.contains("domain")) kind += " node";
        if (event.contains("type")) kind += " " + std::string(event["type"].c_str());
        kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"blocked", "issue noip", "paused 127.0.0.1", "paused ::1", "capacity"}))
        << ::testing::PrintToString(monitor.events);
    monitor.events.clear();
    pool->onOutdated(&monitor, tree.root().clock().second(), false);
    ASSERT_EQ(monitor.events.size(), 1u);
    // the pool's own node towards the group still has its (empty) row
    EXPECT_EQ(monitor.events[0], R"({ "event": "counters", "from": 4, "pool": 4, "domains": [ { "name": "kept.test" } ] })");
}

// The default pool names itself with id 0; a pool x IP node towards an address that no
// sending address of the pool has a route to sends its header alone.
TEST_F(PoolEvents, HeadersWithoutRows) {
    db.override("far.test", "127.0.72.42");
    db.capacity(2, "far.test", 10);
    start();
    int64_t const second = tree.root().clock().second();
    RecordingMonitor monitor;
    tree.registries().pooltree()->get()->onOutdated(&monitor, second, false);
    Status::PoolIp* far = pool->ip(IpAddress("127.0.72.42"));
    ASSERT_NE(far, nullptr);
    far->onOutdated(&monitor, second, false);
    far->onOutdated(&monitor, tag("a"), second, false);
    ASSERT_EQ(monitor.events.size(), 3u);
    // (outside a network namespace the machine's other addresses join the default pool)
    EXPECT_EQ(monitor.events[0].rfind(R"({ "event": "counters", "from": 0, "pool": 0)", 0), 0u) << monitor.events[0];
    EXPECT_EQ(monitor.events[1], R"({ "event": "counters", "from": 4, "pool": 4, "to": "127.0.72.42", "ip": "127.0.72.42" })");
    EXPECT_EQ(monitor.events[2],
              R"({ "event": "counters", "from": 4, "pool": 4, "to": "127.0.72.42", "ip": "127.0.72.42", "tag": "a" })");
}

// A pool x group node lists one row per route: two sending addresses of the pool towards
// one remote IP give two rows of that IP's name (the second address is a relay named in
// the configuration).
TEST_F(PoolEvents, TwoAddressesTowardsOneRemoteIp) {
    db.run("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol) values "
           "(1, '203.0.113.1', '203.0.113.1', '', 25, 'nat')");
    db.run("insert into mtanames (ip, name) values ('203.0.113.1', 'relay.test')");
    db.run("insert into pool_ips (pool_id, localip) values (4, '203.0.113.1')");
    start();
    Status::Mta* relay = tree.registries().senderstree()->mtas().get(IpAddress("203.0.113.1"));
    ASSERT_NE(relay, nullptr);
    ASSERT_NE(relay->domaingroup(group, true), nullptr);
    RecordingMonitor monitor;
    poolgroup->onOutdated(&monitor, tree.root().clock().second(), false);
    ASSERT_EQ(monitor.events.size(), 1u);
    EXPECT_EQ(summary(monitor.events[0]), "data=; ips: 127.0.72.40= 127.0.72.40=; mtas: 127.0.0.1= ::1= 203.0.113.1=");
}

// With the tree's clock: a delivery tagged "a" adds 1 at index 5 in "data", in its sending
// address's row, in the row of "a" and (its route serving the group) in the group's
// rows; a message waiting at a connection counts as assigned (22) wherever it belongs,
// with the connection (18, 19: connecting does not make "data" on its own) and the
// connect (1); a replayed second shows no live figure; a second a minute back is empty.
//
// other.test's group goes to 127.0.72.40 as well (and to .41): the route to .40 counts once
// in the address's row and once in each group's row.
TEST_F(PoolEvents, CountersOfOneSecond) {
    db.override("other.test", "127.0.72.40");
    db.override("other.test", "127.0.72.41");
    db.capacity(2, "other.test", 10);
    start();
    Status::Domain* other = tree.root().domains().find(Tavolen::Dns::Hostname("other.test", false), false);
    ASSERT_TRUE(other && other->domaingroup());
    ASSERT_NE(other->domaingroup(), group);
    ASSERT_NE(mta->domaingroup(const_cast<Status::DomainGroup*>(other->domaingroup()), true), nullptr);
    Status::Clock& clock = tree.root().clock();
    clock.set(1700000000.5);
    int64_t const second = clock.second();
    delivered(tags({"a"}));
    waiting();
    delivered(tags({"b"}));  // "b": a tag of the route's counters
    clock.advance(1);

    auto one = [](Status::Watchable* node, Status::Tag const* only, int64_t at, bool history) {
        RecordingMonitor monitor;
        if (only)
            node->onOutdated(&monitor, *only, at, history);
        else
            node->onOutdated(&monitor, at, history);
        EXPECT_EQ(monitor.events.size(), 1u);
        return monitor.events.empty() ? std::string() : summary(monitor.events[0]);
    };
    Status::Tag const a = tag("a");
    struct Case {
        char const* name;
        Status::Watchable* node;
        Status::Tag const* tag;
        int64_t second;
        bool history;
        char const* expected;
    } const cases[] = {
        {"pool live", pool, nullptr, second, false,
         "data=1:1 5:2 18:1 19:1 22:1; tags: a=1:1 5:1 18:1 19:1 22:1 b=5:1; mtas: 127.0.0.1=1:1 5:2 18:1 19:1 22:1 ::1=; "
         "domains: kept.test=1:1 5:2 18:1 19:1 22:1 other.test=1:1 5:2 18:1 19:1 22:1"},
        {"pool a", pool, &a, second, false,
         "data=1:1 5:1 18:1 19:1 22:1; mtas: 127.0.0.1=1:1 5:1 18:1 19:1 22:1 ::1=; domains: kept.test=1:1 5:1 18:1 19:1 22:1 "
         "other.test=1:1 5:1 18:1 19:1 22:1"},
        {"pool replayed", pool, nullptr, second, true,
         "data=1:1 5:2; tags: a=1:1 5:1 b=5:1; mtas: 127.0.0.1=1:1 5:2 ::1=; domains: kept.test=1:1 5:2 other.test=1:1 5:2"},
        {"pool a minute back", pool, nullptr, second - 60, true,
         "data=; tags: a= b=; mtas: 127.0.0.1= ::1=; domains: kept.test= other.test="},
        {"pool x IP live", poolip, nullptr, second, false,
         "data=1:1 5:2 18:1 19:1 22:1; tags: a=1:1 5:1 18:1 19:1 22:1 b=5:1; mtas: 127.0.0.1=1:1 5:2 18:1 19:1 22:1"},
        {"pool x IP a", poolip, &a, second, false, "data=1:1 5:1 18:1 19:1 22:1; mtas: 127.0.0.1=1:1 5:1 18:1 19:1 22:1"},
        {"pool x IP replayed", poolip, nullptr, second, true, "data=1:1 5:2; tags: a=1:1 5:1 b=5:1; mtas: 127.0.0.1=1:1 5:2"},
        {"pool x group live", poolgroup, nullptr, second, false,
         "data=1:1 5:2 18:1 19:1 22:1; tags: a=1:1 5:1 18:1 19:1 22:1 b=5:1; ips: 127.0.72.40=1:1 5:2 18:1 19:1 22:1; "
         "mtas: 127.0.0.1=1:1 5:2 18:1 19:1 22:1 ::1="},
        {"pool x group a", poolgroup, &a, second, false,
         "data=1:1 5:1 18:1 19:1 22:1; ips: 127.0.72.40=1:1 5:1 18:1 19:1 22:1; mtas: 127.0.0.1=1:1 5:1 18:1 19:1 22:1 ::1="},
        {"pool x group replayed", poolgroup, nullptr, second, true,
         "data=1:1 5:2; tags: a=1:1 5:1 b=5:1; ips: 127.0.72.40=1:1 5:2; mtas: 127.0.0.1=1:1 5:2 ::1="},
    };
    for (auto const& c : cases) EXPECT_EQ(one(c.node, c.tag, c.second, c.history), c.expected) << c.name;
}

// The node's ticker sends the counters of each ended second to its monitors, leaving out
// a monitor that is still replaying its history (it calls the node itself, with the
// replay flag).
TEST_F(PoolEvents, TheTickerSendsEachEndedSecond) {
    start();
    Status::Clock& clock = tree.root().clock();
    clock.set(1700000000.5);
    RecordingMonitor live("live"), replaying("replaying");
    live.subscribe(pool, false);
    replaying.subscribe(pool, tag("a"), true);
    ASSERT_NE(pool->ticker(), nullptr);
    live.events.clear();
    replaying.events.clear();
    int64_t const next = pool->ticker()->next();
    clock.advance(1);
    pool->ticker()->tick();
    EXPECT_EQ(pool->ticker()->next(), next + 1);
    ASSERT_EQ(live.events.size(), 1u);
    EXPECT_EQ(live.events[0].rfind(R"({ "event": "counters", "from": 4, "pool": 4, "mtas": [ )", 0), 0u) << live.events[0];
    EXPECT_TRUE(replaying.events.empty());
    // caught up: the tag's monitor takes part
    replaying.setPosition(0);
    clock.advance(1);
    pool->ticker()->tick();
    ASSERT_EQ(replaying.events.size(), 1u);
    EXPECT_EQ(replaying.events[0].rfind(R"({ "event": "counters", "from": 4, "pool": 4, "tag": "a", )", 0), 0u)
        << replaying.events[0];
}

// State changes of each node reach the monitors of the related nodes, and nothing is
// built while no live monitor is counted in anywhere.
TEST_F(PoolEvents, ChangesReachTheRelatedNodesOnlyWhileSomebodyIsCountedIn) {
    start();
    Status::Ip* ip = tree.registries().remotetree()->find(remote);
    ASSERT_NE(ip, nullptr);
    RecordingMonitor ofPool("pool"), ofIp("ip"), ofPoolIp("poolip"), ofPoolGroup("poolgroup"), ofGroup("group");
    ofPool.subscribe(pool, false);
    ofIp.subscribe(ip, false);
    ofPoolIp.subscribe(poolip, false);
    ofPoolGroup.subscribe(poolgroup, false);
    ofGroup.subscribe(group, false);
    std::vector<RecordingMonitor*> const all{&ofPool, &ofIp, &ofPoolIp, &ofPoolGroup, &ofGroup};
    // what each monitor heard of the change: "kind id" of the events with a pool key
    auto heard = [&all] {
        std::vector<std::string> found;
        for (auto* monitor : all) {
            std::string line = monitor->name() + ":";
            for (auto const& text : monitor->events) {
                auto event = Tavolen::JSON::Parsed(text.c_str()).value();
                if (!event.contains("pool")) continue;
                line += " " + std::string(event["event"].c_str());
                if (event.contains("id")) line += " " + std::to_string(event["id"].numeric());
            }
            monitor->events.clear();
            found.push_back(line);
        }
        return found;
    };
    heard();

    struct Case {
        char const* name;
        std::function<void()> change;
        std::vector<std::string> expected;
    } const cases[] = {
        {"pool pause", [&] { pause(30, "4", ""); },
         {"pool: paused 30", "ip:", "poolip: paused 30", "poolgroup: paused 30", "group:"}},
        // the pool x group node is listed by the pool x IP node of its group's address
        {"pool x IP pause", [&] { pause(31, "4", "127.0.72.40"); },
         {"pool: paused 31", "ip: paused 31", "poolip: paused 31", "poolgroup: paused 31", "group: paused 31"}},
        {"pool x group pause", [&] { pause(32, "4", "kept.test"); },
         {"pool: paused 32", "ip:", "poolip:", "poolgroup: paused 32", "group: paused 32"}},
        {"pool block", [&] { block(33, 4, ""); },
         {"pool: blocked 33", "ip:", "poolip: blocked 33", "poolgroup: blocked 33", "group:"}},
    };
    for (auto const& c : cases) {
        // nobody counted in: the change is made, nothing is sent
        c.change();
        tree.root().install(db.snapshot());
        EXPECT_EQ(heard(), (std::vector<std::string>{"pool:", "ip:", "poolip:", "poolgroup:", "group:"})) << c.name;
        db.clear("paused");
        db.clear("errors");
        tree.root().install(db.snapshot());
        heard();
        tree.root().monitors() += 5;
        c.change();
        tree.root().install(db.snapshot());
        EXPECT_EQ(heard(), c.expected) << c.name;
        db.clear("paused");
        db.clear("errors");
        tree.root().install(db.snapshot());
        heard();
        tree.root().monitors() -= 5;
    }
}

// A pool x IP node lists the pool's nodes of the groups that its address serves, made
// before or after it, with a "domain" event to its monitors when one joins; a node that
// goes leaves the list.
TEST_F(PoolEvents, APoolIpNodeListsThePoolNodesOfItsAddressGroups) {
    start(false);
    ASSERT_TRUE(pool->domaingroups().empty());
    EXPECT_TRUE(poolip->domaingroups().empty());
    {
        RecordingMonitor monitor("poolip");
        monitor.subscribe(poolip, false);
        monitor.events.clear();
        poolgroup = pool->domaingroup(tree.registries().group(group));
        EXPECT_EQ(monitor.events, (std::vector<std::string>{
                                      R"({ "event": "domain", "from": 4, "pool": 4, "to": "127.0.72.40", )"
                                      R"("ip": "127.0.72.40", "domain": "kept.test" })"}));
        EXPECT_EQ(std::vector<Status::PoolDomainGroup*>(poolip->domaingroups().begin(), poolip->domaingroups().end()),
                  std::vector<Status::PoolDomainGroup*>{poolgroup});
    }
    // unwatched, the pool x IP node goes at the next step and comes back with the list
    EXPECT_EQ(pool->cleanup(0, 10), (std::pair<uint64_t, uint64_t>(0, 1)));
    poolip = pool->ip(remote);
    EXPECT_EQ(std::vector<Status::PoolDomainGroup*>(poolip->domaingroups().begin(), poolip->domaingroups().end()),
              std::vector<Status::PoolDomainGroup*>{poolgroup});
    // a minute after its group's last join the idle pool x group node goes and leaves it
    tree.root().clock().advance(61);
    RecordingMonitor keeps("poolip");
    keeps.subscribe(poolip, false);
    EXPECT_EQ(pool->cleanup(10, 0), (std::pair<uint64_t, uint64_t>(1, 0)));
    EXPECT_TRUE(poolip->domaingroups().empty());
}
