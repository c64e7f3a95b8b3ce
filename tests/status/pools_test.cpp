// IP pools against real sending addresses and remote IP nodes, settings read from a
// private SQLite configuration database, recording parking queues, routes and
// domain-group nodes, and the tree's clock set by the tests.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "pooldoubles.h"
#include "recording.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/poolip.h"

namespace {

using PoolTest::Group;
using PoolTest::Tree;
using Status::Tag;

void pool(Tree& tree, int id, std::string const& name, std::vector<std::string> const& ips) {
    tree.db.run("insert into pools (id, name) values (" + std::to_string(id) + ", '" + name + "')");
    for (auto const& ip : ips)
        tree.db.run("insert into pool_ips (pool_id, localip) values (" + std::to_string(id) + ", '" + ip + "')");
}

// a pause of this server: source text (pool id or local IP), target text, tag
void pause(Tree& tree, int id, std::string const& source, std::string const& target, std::string const& tag = "") {
    tree.db.run("insert into paused (id, server, localip, target, tag, expire) values (" + std::to_string(id) +
                ", 1, '" + source + "', '" + target + "', '" + tag + "', 0)");
}

void block(Tree& tree, int id, int pool, std::string const& domain, std::string const& tag = "") {
    tree.db.run("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, "
                "occurrences, enabled) values (" +
                std::to_string(id) + ", 1, " + std::to_string(pool) + ", '', '" + domain + "', '" + tag +
                "', 550, '5.7.1', 'blocked', 0, 1)");
}

// a capacity row with every limit, time and maxqueue unset (-1) apart from the given
// columns, and one rule for it
void capacity(Tree& tree, int id, std::map<std::string, std::string> values, int pool, std::string const& domain) {
    std::vector<std::string> columns{"maxqueue"};
    for (char const* scope : {"domain_", "ip_"})
        for (auto const& field : Capacity::Element::fields) columns.push_back(scope + std::string(field.name));
    for (auto const& field : Capacity::Connection::limits) columns.push_back(field.name);
    for (auto const& field : Capacity::Connection::times) columns.push_back(field.name);
    for (auto const& field : Capacity::Connection::timeouts) columns.push_back(field.name);
    for (auto const& column : columns) values.emplace(column, "-1");
    std::string names = "id, name, precedence", cells = std::to_string(id) + ", 'c" + std::to_string(id) + "', 0";
    for (auto const& [column, value] : values) {
        names += ", " + column;
        cells += ", " + value;
    }
    tree.db.run("insert into capacity (" + names + ") values (" + cells + ")");
    tree.db.run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (" + std::to_string(pool) +
                ", '', '" + domain + "', " + std::to_string(id) + ")");
}

Status::Tags tags(std::string const& json) { return Status::Tags(Tavolen::JSON::Parsed(json.c_str()).value()); }

std::string name(Status::ParkingQueue const* queue) { return queue ? queue->name() : "(none)"; }

// --- the registry

TEST(Pools, LookupsByIdNameAndAddress) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2", "127.0.0.3"});
    pool(tree, 2, "b", {"127.0.0.4"});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    Status::Pool* b = pools.get(std::string("b"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pools.get(uint64_t(0)), pools.get());
    EXPECT_EQ(pools.get()->name(), "default");
    EXPECT_EQ(pools.get(uint64_t(1)), a);
    EXPECT_EQ(pools.get(uint64_t(99)), nullptr);
    EXPECT_EQ(pools.get(std::string("default")), nullptr);
    EXPECT_FALSE(pools.exists("default"));
    EXPECT_TRUE(pools.exists(0));
    EXPECT_FALSE(pools.exists(3));
    struct Case {
        char const* address;
        Status::Pool* expected;
    } cases[] = {{"127.0.0.2", a}, {"127.0.0.3", a}, {"127.0.0.4", b}, {"127.0.0.9", pools.get()}};
    for (auto const& c : cases) EXPECT_EQ(pools.get(Tavolen::Dns::IpAddress(c.address)), c.expected) << c.address;
    std::vector<std::string> order;
    EXPECT_EQ(pools([&](Status::Pool& p) { order.push_back(p.name()); }), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "default"}));
}

TEST(Pools, WithoutConfiguredPoolsOnlyTheDefaultPool) {
    Tree tree;
    int calls = 0;
    EXPECT_EQ(tree.registry()([&](Status::Pool&) { ++calls; }), 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(tree.registry().get()->paused());
}

TEST(Pools, RefreshKeepsDroppedPoolsAndAppendsNewOnes) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2"});
    pool(tree, 2, "b", {"127.0.0.4"});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    Status::Pool* b = pools.get(std::string("b"));
    Status::Mta* mta = tree.mta("127.0.0.4");
    EXPECT_EQ(mta->pool(), b);

    // b leaves the configuration, c comes and lists b's address
    tree.db.run("delete from pool_ips where pool_id = 2");
    tree.db.run("delete from pools where id = 2");
    pool(tree, 3, "c", {"127.0.0.4", "127.0.0.5"});
    tree.load();
    pools.refresh(tree.pools());
    EXPECT_EQ(pools.get(std::string("b")), b);
    EXPECT_EQ(pools.get(uint64_t(2)), b);
    Status::Pool* c = pools.get(std::string("c"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pools.pools().back().name(), "c");
    EXPECT_EQ(pools.get(Tavolen::Dns::IpAddress("127.0.0.2")), a);
    // the dropped pool gives up its addresses: the address and its sender move to c
    EXPECT_TRUE(b->addresses().empty());
    EXPECT_EQ(pools.get(Tavolen::Dns::IpAddress("127.0.0.4")), c);
    EXPECT_EQ(mta->pool(), c);
    EXPECT_TRUE(b->members().empty());
}

TEST(Pools, RenamedPoolStaysOnePoolFoundByNewNameIdAndAddress) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2"});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    Status::Mta* mta = tree.mta("127.0.0.2");
    ASSERT_EQ(mta->pool(), a);

    tree.db.run("update pools set name = 'renamed' where id = 1");
    tree.load();
    pools.refresh(tree.pools());
    EXPECT_EQ(pools.pools().size(), 1u);
    EXPECT_EQ(pools.get(std::string("renamed")), a);
    EXPECT_EQ(pools.get(std::string("a")), nullptr);
    EXPECT_EQ(pools.get(uint64_t(1)), a);
    EXPECT_EQ(pools.get(Tavolen::Dns::IpAddress("127.0.0.2")), a);
    EXPECT_EQ(a->name(), "renamed");
    EXPECT_EQ(mta->pool(), a);
    EXPECT_EQ(name(a->parkingQueue()), "from:renamed");

    // the same name under a new id: the pool takes the id, so its pauses find it
    tree.db.run("update pool_ips set pool_id = 7 where pool_id = 1");
    tree.db.run("update pools set id = 7 where id = 1");
    pause(tree, 1, "7", "");
    tree.load();
    pools.refresh(tree.pools());  // the pool takes the pauses of its new id at once
    EXPECT_EQ(pools.pools().size(), 1u);
    EXPECT_EQ(pools.get(uint64_t(7)), a);
    EXPECT_EQ(pools.get(uint64_t(1)), nullptr);
    EXPECT_TRUE(a->paused());
}

TEST(Pools, CleanupRemovesUnusedPoolsAndContinuesAfterThem) {
    Tree tree;
    pool(tree, 1, "a", {});
    pool(tree, 2, "b", {"127.0.0.2"});
    pool(tree, 3, "c", {});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* c = pools.get(std::string("c"));
    // nodes of the default pool are cleaned even when no pool is visited
    pools.get()->ip(tree.remote("192.0.2.1"));
    c->ip(tree.remote("192.0.2.1"));
    auto none = pools.cleanup(0, 10, 10);
    EXPECT_EQ(none, std::make_tuple(uint64_t(1), uint64_t(0), uint64_t(0)));
    EXPECT_EQ(pools.pools().size(), 3u);

    // one visit: a goes, the cursor stands on b
    EXPECT_EQ(pools.cleanup(1, 10, 10), std::make_tuple(uint64_t(0), uint64_t(0), uint64_t(1)));
    EXPECT_FALSE(pools.contains("a"));
    EXPECT_EQ(pools.get(uint64_t(1)), nullptr);
    // b stays (it has an address), c loses its node and then itself
    EXPECT_EQ(pools.cleanup(2, 10, 10), std::make_tuple(uint64_t(1), uint64_t(0), uint64_t(1)));
    EXPECT_FALSE(pools.contains("c"));
    ASSERT_EQ(pools.pools().size(), 1u);
    EXPECT_EQ(pools.pools().front().name(), "b");
    EXPECT_EQ(pools.get()->name(), "default");
}

TEST(Pools, EnforcerLooksThePoolUpAgainWhenTheDomainJoins) {
    Tree tree;
    pool(tree, 1, "a", {});
    pool(tree, 2, "b", {});
    tree.load();
    auto& pools = tree.registry();
    Group* group = tree.group("example.com");
    Status::Waiter* early = pools.waiter(1);
    early->onResolved(Tavolen::Dns::Hostname("example.com", false), group);
    EXPECT_EQ(pools.get(uint64_t(1))->domaingroups().size(), 1u);

    // b is cleaned up before the domain joins its group: the waiter finds no pool
    Group* other = tree.group("example.org");
    Status::Waiter* late = pools.waiter(2);
    Status::Waiter* gone = pools.waiter(1);
    EXPECT_EQ(std::get<2>(pools.cleanup(3, 0, 0)), 1u);  // a stays: it has a node
    EXPECT_EQ(pools.get(uint64_t(2)), nullptr);
    late->onResolved(Tavolen::Dns::Hostname("example.org", false), other);
    EXPECT_TRUE(other->linked.empty());
    gone->onAbandoned(Tavolen::Dns::Hostname("example.org", false));
}

// --- the pool

TEST(Pool, WithoutAvailableAddressItIsPausedAndParksEverything) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2"});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    EXPECT_TRUE(a->paused());  // configured, but no sending address joined
    Status::Mta* mta = tree.mta("127.0.0.2");
    EXPECT_FALSE(a->paused());
    EXPECT_TRUE(tree.events.of("issue").empty());

    mta->available(false);
    EXPECT_TRUE(a->paused());
    EXPECT_EQ(name(a->parking(tags("[\"t\"]"))), "from:a");
    EXPECT_EQ(a->mtas(), 0u);
    EXPECT_FALSE(pools.get()->paused());  // no addresses: paused by pauses only

    // the address comes back; the next pause refresh lets the parked messages go
    mta->available(true);
    tree.log.clear();
    pools.refresh(tree.pauses());
    EXPECT_EQ(tree.logged("flush from:a"), std::vector<std::string>{"flush from:a"});
    EXPECT_EQ(a->parking(tags("[\"t\"]")), nullptr);
}

TEST(Pool, NoipIssueWhenTheLastAvailableAddressLeaves) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2"});
    pool(tree, 2, "b", {});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    Status::Pool* b = pools.get(std::string("b"));
    Status::Mta* in = tree.mta("127.0.0.2");
    Status::Mta* spare = tree.mta("127.0.0.9");  // joins the default pool
    EXPECT_TRUE(tree.events.of("issue").empty());  // joining sends nothing

    // nobody watches anywhere: the change builds no event
    in->assign(pools.get());
    EXPECT_TRUE(tree.events.seen.empty());
    in->assign(a);
    tree.events.watched = true;
    in->assign(pools.get());
    auto issues = tree.events.of("issue");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(issues[0].find("\"type\": \"noip\""), std::string::npos) << issues[0];
    EXPECT_NE(issues[0].find("\"pool\": 1"), std::string::npos) << issues[0];
    in->assign(a);     // the default pool keeps `spare`: nothing
    spare->assign(a);  // the default pool's last one leaves
    issues = tree.events.of("issue");
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_NE(issues[1].find("\"pool\": 0"), std::string::npos) << issues[1];

    // a row with addresses for a pool without sending addresses: the issue; an empty
    // address list: nothing
    tree.db.run("insert into pool_ips (pool_id, localip) values (2, '127.0.0.5')");
    tree.load();
    b->refresh(*tree.pools().pool(2));
    EXPECT_EQ(tree.events.of("issue").size(), 3u);
    tree.db.run("delete from pool_ips where pool_id = 2");
    tree.load();
    b->refresh(*tree.pools().pool(2));
    EXPECT_EQ(tree.events.of("issue").size(), 3u);
    EXPECT_TRUE(b->addresses().empty());
}

TEST(Pool, TagParkingTakesTheFirstPausedTagOfTheMessage) {
    Tree tree;
    pool(tree, 1, "a", {});
    pause(tree, 1, "1", "", "b");
    tree.load();
    Status::Pool* a = tree.registry().get(std::string("a"));
    struct Case {
        char const* tags;
        char const* queue;
    } only_b[] = {{"[\"a\", \"b\"]", "from:a tag:b"}, {"[\"a\"]", "(none)"}, {"[]", "(none)"}};
    for (auto const& c : only_b) EXPECT_EQ(name(a->parking(tags(c.tags))), c.queue) << c.tags;

    pause(tree, 2, "1", "", "a");
    tree.load();
    tree.registry().refresh(tree.pauses());
    EXPECT_EQ(name(a->parking(tags("[\"a\", \"b\"]"))), "from:a tag:a");
    EXPECT_EQ(name(a->parking(tags("[\"b\", \"a\"]"))), "from:a tag:b");
    // pauses of another pool, of a target, or of a local address are not the pool's
    pause(tree, 3, "2", "");
    pause(tree, 4, "1", "example.com");
    pause(tree, 5, "127.0.0.2", "");
    tree.load();
    tree.registry().refresh(tree.pauses());
    EXPECT_FALSE(a->paused());
}

TEST(Pool, PauseRefreshReleasesAndDropsEvenWhenNothingChanged) {
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2"});
    pause(tree, 1, "1", "", "x");
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    Status::Mta* mta = tree.mta("127.0.0.2");
    mta->ip(Tavolen::Dns::IpAddress("192.0.2.1"));
    a->parking(Tag(std::string("x")));
    a->parking(Tag(std::string("y")));  // made by hand: its tag is not paused
    tree.log.clear();
    pools.refresh(tree.pauses());
    EXPECT_EQ(tree.logged("gone"), std::vector<std::string>{"gone from:a tag:y"});
    EXPECT_EQ(tree.logged("flush from:a"), std::vector<std::string>{"flush from:a"});
    EXPECT_EQ(tree.logged("route release"), std::vector<std::string>{"route release 127.0.0.2>192.0.2.1 x"});

    // paused as a whole: the sending addresses release instead of the flush
    pause(tree, 2, "1", "");
    tree.load();
    tree.log.clear();
    tree.events.watched = true;
    pools.refresh(tree.pauses());
    EXPECT_TRUE(a->paused());
    EXPECT_TRUE(tree.logged("flush from:a").empty());
    EXPECT_EQ(tree.logged("route release 127.0.0.2>192.0.2.1").front(), "route release 127.0.0.2>192.0.2.1");
    EXPECT_EQ(tree.events.of("paused").size(), 1u);
    EXPECT_EQ(name(a->parking(tags("[]"))), "from:a");
}

TEST(Pool, BlocksAreReportedOnlyWhileSomebodyWatches) {
    Tree tree;
    pool(tree, 1, "a", {});
    block(tree, 1, 1, "");
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* a = pools.get(std::string("a"));
    EXPECT_EQ(a->errors().nodewide().size(), 1u);

    tree.db.run("delete from errors");
    block(tree, 2, 1, "", "t");
    tree.load();
    pools.refresh(tree.errors());
    EXPECT_TRUE(tree.events.seen.empty());
    EXPECT_EQ(a->errors().tagged().size(), 1u);

    tree.events.watched = true;
    tree.db.run("delete from errors");
    block(tree, 3, 1, "");
    tree.load();
    pools.refresh(tree.errors());
    ASSERT_EQ(tree.events.seen.size(), 2u);
    EXPECT_NE(tree.events.seen[0].find("\"event\": \"blocked\""), std::string::npos) << tree.events.seen[0];
    EXPECT_NE(tree.events.seen[0].find("\"id\": 3"), std::string::npos);
    EXPECT_EQ(tree.events.seen[1].rfind("t { \"event\": \"unblocked\"", 0), 0u) << tree.events.seen[1];
    EXPECT_EQ(tree.events.seen[1].find("cluster"), std::string::npos);
}

TEST(Pool, CleanupWithoutGroupBudgetStillVisitsIpNodes) {
    Tree tree;
    Status::Pool* fallback = tree.registry().get();
    fallback->ip(tree.remote("192.0.2.1"));
    fallback->domaingroup(tree.group("example.com"));
    EXPECT_EQ(fallback->cleanup(0, 5), std::make_pair(uint64_t(0), uint64_t(1)));
    EXPECT_EQ(fallback->domaingroups().size(), 1u);
    EXPECT_TRUE(fallback->ips().empty());
}

// --- the pool's node of a remote IP

TEST(PoolIp, PauseOfPoolAndAddressReleasesOnlyThatPoolsRoutes) {
    Tree tree;
    pool(tree, 3, "three", {"127.0.0.2", "127.0.0.3"});
    pool(tree, 4, "four", {"127.0.0.4"});
    tree.load();
    auto& pools = tree.registry();
    Status::Pool* three = pools.get(uint64_t(3));
    Status::Pool* four = pools.get(uint64_t(4));
    Status::Mta* m2 = tree.mta("127.0.0.2");
    Status::Mta* m3 = tree.mta("127.0.0.3");
    Status::Mta* m4 = tree.mta("127.0.0.4");
    for (auto* mta : {m2, m3, m4}) {
        mta->ip(Tavolen::Dns::IpAddress("127.0.1.1"));
        mta->ip(Tavolen::Dns::IpAddress("127.0.1.2"));
    }
    m3->available(false);  // still has its routes
    Status::PoolIp* node = three->ip(Tavolen::Dns::IpAddress("127.0.1.1"));
    Status::PoolIp* other = four->ip(Tavolen::Dns::IpAddress("127.0.1.1"));
    EXPECT_EQ(tree.remote("127.0.1.1")->poolnodes().size(), 2u);

    // the same pause with a host name for target is not this node's
    pause(tree, 1, "3", "mx.example.com");
    tree.load();
    tree.log.clear();
    pools.refresh(tree.pauses());
    EXPECT_FALSE(node->paused(false));
    EXPECT_TRUE(tree.logged("route release").empty());

    pause(tree, 2, "3", "127.0.1.1");
    tree.load();
    tree.log.clear();
    pools.refresh(tree.pauses());
    EXPECT_TRUE(node->paused(false));
    EXPECT_FALSE(other->paused(true));
    EXPECT_EQ(tree.logged("route release"),
              (std::vector<std::string>{"route release 127.0.0.2>127.0.1.1", "route release 127.0.0.3>127.0.1.1"}));
    EXPECT_TRUE(node->used());

    // unchanged pauses release again
    tree.log.clear();
    pools.refresh(tree.pauses());
    EXPECT_EQ(tree.logged("route release").size(), 2u);
}

TEST(PoolIp, WiderLevelsCountOnlyWithTheFlag) {
    Tree tree;
    pool(tree, 1, "a", {});
    pause(tree, 1, "1", "", "t");
    tree.load();
    Status::Pool* a = tree.registry().get(std::string("a"));
    Status::PoolIp* node = a->ip(Tavolen::Dns::IpAddress("192.0.2.1"));
    Tag t(std::string("t")), u(std::string("u"));
    EXPECT_FALSE(node->paused(t, false));
    EXPECT_TRUE(node->paused(t, true));
    EXPECT_FALSE(node->paused(u, true));
    tree.rootTags.insert("u");
    EXPECT_TRUE(node->paused(u, true));

    EXPECT_FALSE(node->paused(true));
    tree.rootPaused = true;
    EXPECT_FALSE(node->paused(false));
    EXPECT_TRUE(node->paused(true));
    tree.rootPaused = false;
    pause(tree, 2, "1", "");
    tree.load();
    tree.registry().refresh(tree.pauses());
    EXPECT_FALSE(node->paused(false));
    EXPECT_TRUE(node->paused(true));
}

TEST(PoolIp, NodeWithOnlyTagPausesIsCleanedUpAndMadeAgain) {
    Tree tree;
    pool(tree, 1, "a", {});
    pause(tree, 1, "1", "192.0.2.1", "t");
    tree.load();
    Status::Pool* a = tree.registry().get(std::string("a"));
    Status::Ip* remote = tree.remote("192.0.2.1");
    Status::PoolIp* node = a->ip(remote);
    EXPECT_TRUE(node->pauses().paused(Tag(std::string("t"))));
    EXPECT_FALSE(node->used());
    EXPECT_EQ(a->cleanup(0, 1).second, 1u);
    EXPECT_TRUE(remote->poolnodes().empty());
    EXPECT_TRUE(a->ip(remote)->pauses().paused(Tag(std::string("t"))));
    EXPECT_EQ(remote->poolnodes().size(), 1u);
}

// --- the pool's node of a domain group

TEST(PoolDomainGroup, QueueLimitFromAddressesAndCapacity) {
    struct Case {
        uint64_t addresses;
        int domainMaxmessages;
        int maxqueue;
        uint64_t limit;
    } cases[] = {{3, 20, 50, 50}, {2, 10, 50, 20}, {0, 20, 50, 50}, {2, 0, 50, 50}, {1, 10, 0, 0}};
    for (auto const& c : cases) {
        Capacity::Setting setting;
        setting.domain.maxmessages = c.domainMaxmessages;
        setting.maxqueue = c.maxqueue;
        EXPECT_EQ(Status::PoolDomainGroup::limit(c.addresses, setting), c.limit) << c.addresses << " x " << c.domainMaxmessages;
    }

    // through a node: the limit follows the pool's available addresses
    Tree tree;
    pool(tree, 1, "a", {"127.0.0.2", "127.0.0.3"});
    capacity(tree, 1, {{"domain_maxmessages", "10"}}, 1, "");
    tree.load();
    Status::Pool* a = tree.registry().get(std::string("a"));
    Status::PoolDomainGroup* node = a->domaingroup(tree.group("example.com"));
    EXPECT_EQ(node->queue().limit(), 1000u);  // no address yet; built-in maxqueue
    tree.mta("127.0.0.2");
    Status::Mta* second = tree.mta("127.0.0.3");
    EXPECT_EQ(node->queue().limit(), 20u);
    a->remove(second);
    EXPECT_EQ(node->queue().limit(), 10u);
}

TEST(PoolDomainGroup, CapacityFromPoolGroupAndDomainRules) {
    Tree tree;
    pool(tree, 1, "a", {});
    capacity(tree, 1, {{"domain_maxmessages", "30"}, {"maxqueue", "40"}}, 1, "");
    capacity(tree, 2, {{"domain_maxconnections", "4"}, {"maxqueue", "30"}}, 1, "one.example");
    capacity(tree, 3, {{"domain_maxconnections", "6"}}, 1, "TWO.example");
    capacity(tree, 4, {{"ip_maxmessages", "7"}, {"flags", "1"}, {"meaningful", "1"}}, -1, "");
    tree.load();
    Group* group = tree.group("one.example", {"one.example", "two.example"});
    group->capacity_.domain.maxmessages = 20;
    Status::PoolDomainGroup* node = tree.registry().get(std::string("a"))->domaingroup(group);
    auto const& setting = node->capacity();
    EXPECT_EQ(setting.domain.maxmessages.get(), 20);      // pool rule and group: the stricter
    EXPECT_EQ(setting.domain.maxconnections.get(), 6);    // the later domain wins
    EXPECT_EQ(setting.maxqueue.get(), 30);
    EXPECT_EQ(setting.ip.maxmessages.get(), 7);  // the global rule
    EXPECT_EQ(setting.connection.flags.values(), Capacity::Setting().connection.flags.values());  // flags keep their defaults
    EXPECT_EQ(setting.ids, (std::vector<uint32_t>{4, 1, 2, 3}));
    EXPECT_EQ(node->queue().limit(), 30u);

    // the same settings again: no event, no queue run; a changed rule: both
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(node, false);
    monitor.events.clear();
    int runs = group->runs;
    node->refresh(*tree.capacity());
    EXPECT_TRUE(monitor.events.empty());
    EXPECT_EQ(group->runs, runs);
    tree.db.run("update capacity set maxqueue = 25 where id = 2");
    tree.load();
    node->refresh(*tree.capacity());
    ASSERT_EQ(monitor.events.size(), 1u);
    EXPECT_NE(monitor.events[0].find("\"event\": \"capacity\""), std::string::npos) << monitor.events[0];
    // the catch-up's form: the built-in setting first, then each source row with its id
    auto event = Tavolen::JSON::Parsed(monitor.events[0].c_str()).value();
    auto sources = event["sources"];
    ASSERT_EQ(sources.size(), 5u) << monitor.events[0];
    EXPECT_FALSE(sources.get(0).contains("id"));
    std::vector<long> ids;
    for (std::size_t i = 1; i < sources.size(); ++i) ids.push_back(sources.get(i)["id"].numeric());
    EXPECT_EQ(ids, (std::vector<long>{4, 1, 2, 3}));
    EXPECT_EQ(group->runs, runs + 1);
    EXPECT_EQ(node->queue().limit(), 25u);
}

TEST(PoolDomainGroup, PausesOfThePoolTowardsTheGroupsDomains) {
    StatusTest::Messages messages;  // outlives the queues that hold its messages
    Tree tree;
    pool(tree, 1, "a", {});
    pause(tree, 1, "1", "");                // the pool's own: not the node's
    pause(tree, 2, "1", "Two.Example", "t");  // a domain of the group, other letter case
    pause(tree, 3, "2", "two.example");     // another pool
    tree.load();
    Group* group = tree.group("one.example", {"one.example", "two.example"});
    Status::Pool* a = tree.registry().get(std::string("a"));
    Status::PoolDomainGroup* node = a->domaingroup(group);
    EXPECT_EQ(group->linked, std::vector<Status::PoolDomainGroup*>{node});
    EXPECT_FALSE(node->paused());
    EXPECT_EQ(name(node->parking(tags("[\"u\", \"t\"]"))), "from:a to:one.example tag:t");
    EXPECT_EQ(node->parking(tags("[\"u\"]")), nullptr);

    // paused as a whole: the queue's overflow queue takes the parked messages
    pause(tree, 4, "1", "ONE.example");
    tree.load();
    tree.registry().refresh(tree.pauses());
    EXPECT_TRUE(node->paused());
    EXPECT_TRUE(node->queue().paused());
    Status::ParkingQueue* parking = node->parking(tags("[\"t\"]"));
    EXPECT_EQ(name(parking), "from:a to:one.example");
    parking->park(messages.make(1).message());
    auto* overflow = tree.overflows.at("from:a to:one.example");
    EXPECT_EQ(overflow->parked.size(), 1u);
    EXPECT_EQ(node->parked([](Status::Tag const&, uint64_t) {}), 1u);
    // a message added while paused is parked there too
    node->add(messages.make(2));
    EXPECT_EQ(overflow->parked.size(), 2u);
    EXPECT_EQ(node->queue().size(), 0u);
}

// A node's pause and block changes and its queue's overflow and flush reach the root's
// receivers and the group's monitors only while a live monitor is counted in and the
// group has member domains.
TEST(PoolDomainGroup, StateReportsNeedSomebodyCountedInAndMemberDomains) {
    Tree tree;
    pool(tree, 1, "a", {});
    tree.load();
    Group* group = tree.group("one.example");
    Status::PoolDomainGroup* node = tree.registry().get(std::string("a"))->domaingroup(group);
    group->events.watched = true;  // the group has a monitor
    struct Case {
        char const* name;
        bool counted;
        bool domains;
        std::size_t events;
    } const cases[] = {{"nobody counted in", false, true, 0}, {"no member domain", true, false, 0}, {"both", true, true, 4}};
    int id = 10;
    for (auto const& c : cases) {
        tree.events.watched = c.counted;
        group->domains = c.domains;
        tree.events.seen.clear();
        group->events.seen.clear();
        pause(tree, id, "1", "one.example");
        block(tree, id + 1, 1, "one.example");
        tree.load();
        node->refresh(tree.pauses());
        node->refresh(tree.errors());
        node->onOverflow(&node->queue());
        node->onFlushed(&node->queue());
        EXPECT_EQ(tree.events.seen.size(), c.events) << c.name << ::testing::PrintToString(tree.events.seen);
        EXPECT_EQ(group->events.seen.size(), c.events) << c.name;
        tree.db.run("delete from paused");
        tree.db.run("delete from errors");
        tree.load();
        node->refresh(tree.pauses());
        node->refresh(tree.errors());
        id += 2;
    }
}

TEST(PoolDomainGroup, TransferMovesTagQueuesTheTargetLacks) {
    Tree tree;
    pool(tree, 1, "a", {});
    tree.load();
    Status::Pool* a = tree.registry().get(std::string("a"));
    Group* from = tree.group("from.example");
    Group* empty = tree.group("empty.example");
    Group* busy = tree.group("busy.example");
    Status::PoolDomainGroup* source = a->domaingroup(from);
    Tag x(std::string("x")), y(std::string("y"));
    source->parking(x);
    source->parking(y);
    Status::PoolDomainGroup* target = a->domaingroup(empty);
    source->transfer(target);
    EXPECT_TRUE(source->tagQueues().empty());
    EXPECT_EQ(target->tagQueues().size(), 2u);
    EXPECT_TRUE(tree.logged("gone").empty());

    // the target has a queue for x already: the source's x is given up, y moves
    Status::PoolDomainGroup* other = a->domaingroup(busy);
    other->parking(x);
    tree.log.clear();
    target->transfer(other);
    EXPECT_EQ(tree.logged("gone"), std::vector<std::string>{"gone from:a to:from.example tag:x"});
    EXPECT_EQ(other->tagQueues().size(), 2u);
    EXPECT_EQ(other->tagQueues().at(y)->name(), "from:a to:from.example tag:y");  // a moved queue keeps its broker name
    EXPECT_TRUE(target->tagQueues().empty());

    // the group's list hands every node to the target group's node of the same pool
    Status::PoolDomainGroups linked;
    linked.add(other);
    Group* next = tree.group("next.example");
    linked.transfer(next);
    ASSERT_EQ(next->linked.size(), 1u);
    EXPECT_EQ(next->linked[0]->tagQueues().size(), 2u);
    EXPECT_EQ(next->linked[0], a->domaingroup(next));
}

TEST(PoolDomainGroup, InUseForSixtySecondsAfterADomainJoined) {
    Tree tree;
    Group* group = tree.group("example.com");
    group->joined_ = tree.clock_.now();
    Status::Pool* fallback = tree.registry().get();
    Status::PoolDomainGroup* node = fallback->domaingroup(group);
    EXPECT_EQ(node->queue().limit(), 1000u);  // the built-in maxqueue, without any rule
    EXPECT_TRUE(node->used());
    tree.clock_.advance(60);
    EXPECT_TRUE(node->used());
    group->domains = false;
    EXPECT_FALSE(node->used());
    group->domains = true;
    tree.clock_.advance(1);
    EXPECT_FALSE(node->used());
    EXPECT_EQ(fallback->cleanup(5, 0), std::make_pair(uint64_t(1), uint64_t(0)));
    EXPECT_TRUE(group->linked.empty());
}

TEST(PoolDomainGroup, EnforcedAtOnceWhenTheGroupIsKnown) {
    Tree tree;
    pool(tree, 1, "a", {});
    tree.load();
    Group* group = tree.group("example.com");
    EXPECT_TRUE(tree.registry().enforce(1, group));
    EXPECT_FALSE(tree.registry().enforce(5, group));
    EXPECT_EQ(group->linked.size(), 1u);
    EXPECT_EQ(group->linked[0]->pool(), tree.registry().get(uint64_t(1)));
}

}  // namespace
