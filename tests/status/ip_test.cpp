// Remote server IPs and their registry: the reverse name, pauses on the address and what
// a new pause releases, the links that keep a node in use, and the cleanup walk.
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "groupdoubles.h"
#include "local/pauses.h"
#include "recording.h"
#include "status/groups/ips.h"

using namespace GroupsTest;
using Tavolen::Dns::IpAddress;

namespace {

// The tree behind the nodes, with a fixed clock. Reverse lookups are only noted with their
// handler; nothing answers until a test calls onResolved() or onError() on it, so a test decides
// how long a node stays in the resolving state.
class IpTree : public Status::Ip::Tree {
public:
    IpTree() : clock_(nullptr) { clock_.set(1000000.0); }
    Status::Clock const* clock() const override { return &clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return pauses_; }
    void reverse(IpAddress const& address, Tavolen::Dns::Handler* handler) override {
        lookups.emplace_back(address, handler);
    }

    // the pause table: (id, remote address or "", tag); own pauses, then cluster pauses
    struct Row {
        uint64_t id;
        std::string remote;
        std::string tag;
        // False by default, so rows written with three values are pauses of this node's own.
        bool cluster = false;
    };
    // Builds a whole new table. A refresh compares complete tables, so a step must repeat the rows
    // that are to stay; a row left out is a pause that ended.
    static std::shared_ptr<Local::Pauses const> table(std::vector<Row> const& rows) {
        std::vector<Local::Pause> own;
        std::list<Local::Pause> cluster;
        for (auto const& row : rows) {
            // A row without an address gets a target that is not tied to any remote IP, which is
            // how a pause on everything is written.
            Local::Target target = row.remote.empty() ? Local::Target() : Local::Target(IpAddress(row.remote.c_str()));
            Local::Pause pause(row.id, Local::Source(), target, row.tag);
            if (row.cluster) cluster.push_back(pause);
            else own.push_back(pause);
        }
        return std::make_shared<Local::Pauses>(std::move(own), std::move(cluster));
    }

    Status::Clock clock_;
    std::shared_ptr<Local::Pauses const> pauses_;
    std::vector<std::pair<IpAddress, Tavolen::Dns::Handler*>> lookups;
};

// Notes what it is told to release: "all" for the call without a tag, otherwise the text of the
// tag. A tag named "all" could not be told apart, so the tests use other names.
class Route : public Status::Ip::Route {
public:
    void release() override { calls.push_back("all"); }
    void release(Status::Tag const& tag) override { calls.push_back(tag.text()); }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    std::vector<std::string> calls;
    Listeners listeners;
};

class Pool : public Status::Ip::PoolNode {
public:
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    Listeners listeners;
};

// Keeps the groups in the order they are run, which the queue test compares.
class Sender : public Status::Ip::Sender {
public:
    void runqueue(Status::GroupNode* group) override { groups.push_back(group); }
    std::vector<Status::GroupNode*> groups;
};

// The groups are given the clock of the tree, so tree is declared first and outlives them.
class RemoteIp : public ::testing::Test {
protected:
    Group* group(char const* name) {
        // The fixture owns the group; the raw pointer handed out stays valid while the vector
        // grows, because only the owning pointers move.
        made.push_back(std::make_unique<Group>(tree.clock(), name, Identifier::ExpirableDomain(), nullptr));
        return made.back().get();
    }
    IpTree tree;
    std::vector<std::unique_ptr<Group>> made;
};

} // namespace

TEST_F(RemoteIp, NamedByItsAddressUntilTheReverseLookupAnswers) {
    Status::Ips ips(&tree);
    Status::Ip& four = ips.get(IpAddress("192.0.2.1"));
    Status::Ip& six = ips.get(IpAddress("2001:db8::1"));
    EXPECT_STREQ(four.hostname().ascii(), "[192.0.2.1]");
    EXPECT_STREQ(six.hostname().ascii(), "[2001:db8::1]");
    // looked up once, at construction
    EXPECT_EQ(&ips.get(IpAddress("192.0.2.1")), &four);
    ASSERT_EQ(tree.lookups.size(), 2u);
    EXPECT_TRUE(four.resolving());
    // Nothing is linked to the node yet; the pending lookup alone keeps it in use, so that its
    // handler is still there when the answer comes.
    EXPECT_TRUE(four.used());

    // A failed lookup ends the resolving state but keeps the bracketed name. With no link, pause
    // or monitor left, the node is no longer in use.
    tree.lookups[0].second->onError(IpAddress("192.0.2.1"), Tavolen::Dns::NxDomain, "Hostname does not exist");
    EXPECT_FALSE(four.resolving());
    EXPECT_STREQ(four.hostname().ascii(), "[192.0.2.1]");
    EXPECT_FALSE(four.used());

    tree.lookups[1].second->onResolved(IpAddress("2001:db8::1"), host("mx.example.test"));
    EXPECT_STREQ(six.hostname().ascii(), "mx.example.test");
    EXPECT_FALSE(six.resolving());
}

TEST_F(RemoteIp, LinksAndPausesKeepTheNodeInUse) {
    // Set before the node is made: a new node takes its pauses from the tree, without waiting for
    // a refresh.
    tree.pauses_ = IpTree::table({{5, "192.0.2.1", ""}});
    Status::Ips ips(&tree);
    Status::Ip& ip = ips.get(IpAddress("192.0.2.1"));
    // The lookup is ended first, since a resolving node counts as used and would hide the effect
    // of the pause.
    tree.lookups[0].second->onError(IpAddress("192.0.2.1"), Tavolen::Dns::Temporary, "time-out");
    EXPECT_TRUE(ip.used());
    ip.refresh(*IpTree::table({}));
    EXPECT_FALSE(ip.used());

    Group* g = group("g.test");
    Route route;
    Pool pool;
    ip.add(g);
    // Added twice on purpose: a single remove() has to take out both entries, or a pointer to the
    // group would stay behind.
    ip.add(g);
    EXPECT_TRUE(ip.used());
    // every occurrence goes
    ip.remove(g);
    EXPECT_TRUE(ip.domaingroups().empty());
    EXPECT_FALSE(ip.used());
    ip.add(&route);
    EXPECT_TRUE(ip.used());
    ip.remove(&route);
    ip.add(&pool);
    EXPECT_TRUE(ip.used());
    ip.remove(&pool);
    EXPECT_FALSE(ip.used());

    // a monitor of one tag counts
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(&ip, Status::Tag(std::string("t")), false);
    EXPECT_TRUE(ip.used());
    // With false only monitors of the whole address are looked for, with true also those of a
    // single tag; this one watches only a tag.
    EXPECT_FALSE(ips.monitored(false));
    EXPECT_TRUE(ips.monitored(true));
    // The walk may look at the node but has to leave it, as the monitor still points to it.
    EXPECT_EQ(ips.cleanup(10), 0u);
}

// The steps build on each other: each table is compared with that of the step before, so their
// order cannot be changed without changing what is expected.
TEST_F(RemoteIp, NewPausesReleaseRoutes) {
    Status::Ips ips(&tree);
    Status::Ip& ip = ips.get(IpAddress("192.0.2.1"));
    Route first, second;
    ip.add(&first);
    ip.add(&second);
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(&ip, false);

    struct Step {
        char const* name;
        std::vector<IpTree::Row> rows;
        // A change of the tagged pauses releases every tag that is now paused, in alphabetical
        // order, not just the new one: adding "bulk" beside "news" gives both. Once the whole
        // address is paused there is one release of everything instead.
        std::vector<std::string> released;  // by each route
        // Counts changes in what is paused, not in pause ids: replacing pause 2 by 4 on "news"
        // sends nothing. When the address pause replaces two tags, three things change: the
        // address stops and both tags end.
        std::size_t events;
    } steps[] = {
        {"nothing paused", {}, {}, 0},
        {"another address", {{1, "192.0.2.2", ""}}, {}, 0},
        {"a tag", {{2, "192.0.2.1", "news"}}, {"news"}, 1},
        {"the same again", {{2, "192.0.2.1", "news"}, {3, "192.0.2.2", ""}}, {}, 0},
        // the tag's pause replaced by another: a change, the tag releases again
        {"another pause id", {{4, "192.0.2.1", "news"}}, {"news"}, 0},
        {"two tags", {{4, "192.0.2.1", "news"}, {5, "192.0.2.1", "bulk"}}, {"bulk", "news"}, 1},
        {"the address", {{6, "192.0.2.1", ""}}, {"all"}, 3},
        {"everything", {{7, "", ""}}, {"all"}, 0},
        {"cluster-wide as well", {{7, "", ""}, {8, "192.0.2.1", "", true}}, {"all"}, 0},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        // Cleared for each step, so that a table without changes is seen to release nothing and
        // send nothing.
        first.calls.clear();
        second.calls.clear();
        monitor.events.clear();
        ip.refresh(*IpTree::table(step.rows));
        EXPECT_EQ(first.calls, step.released);
        EXPECT_EQ(second.calls, step.released);
        EXPECT_EQ(monitor.events.size(), step.events);
    }
    // Pause 7 names no address and shows in global(); pause 8 names this one and is the single
    // entry of nodewide(), marked as coming from the cluster.
    EXPECT_TRUE(ip.paused().global());
    ASSERT_EQ(ip.paused().nodewide().size(), 1u);
    EXPECT_TRUE(ip.paused().nodewide()[0].cluster);
}

TEST_F(RemoteIp, GroupsAndQueueRuns) {
    Status::Ips ips(&tree);
    Status::Ip& ip = ips.get(IpAddress("192.0.2.1"));
    Group* a = group("a.test");
    Group* b = group("b.test");
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(&ip, false);
    // Drops whatever the subscription itself sent, so that the two events below come from the two
    // groups.
    monitor.events.clear();
    ip.add(a);
    ip.add(b);
    ASSERT_EQ(monitor.events.size(), 2u);
    EXPECT_EQ(monitor.events[0], R"({ "event": "domain", "to": "192.0.2.1", "ip": "192.0.2.1", "domain": "a.test" })");
    // the group brings the monitor up to date
    EXPECT_EQ(a->calls, std::vector<std::string>{"catchup"});
    ip.remove(a);
    EXPECT_EQ(monitor.events.back(),
              R"({ "event": "domain", "to": "192.0.2.1", "ip": "192.0.2.1", "domain": "a.test", "expire": 0 })");

    // a sending address runs its queue towards every group of the address
    ip.add(a);
    Sender sender;
    ip.runqueues(&sender);
    EXPECT_EQ(sender.groups, (std::vector<Status::GroupNode*>{b, a}));
}

TEST_F(RemoteIp, RegistryOrderAndCleanup) {
    Status::Ips ips(&tree);
    EXPECT_EQ(ips.cleanup(5), 0u);
    for (char const* address : {"2001:db8::1", "198.51.100.2", "192.0.2.9", "::1", "10.0.0.1"}) ips.get(IpAddress(address));
    std::vector<std::string> order;
    ips([&](Status::Ip const& ip) { order.push_back(ip.hostname().ascii()); });
    EXPECT_EQ(order, (std::vector<std::string>{"[10.0.0.1]", "[192.0.2.9]", "[198.51.100.2]", "[::1]", "[2001:db8::1]"}));

    // all still resolving: nothing goes
    EXPECT_EQ(ips.cleanup(100), 0u);
    // Ends all five lookups; until then no node could be removed, whatever the budget.
    for (auto& [address, handler] : tree.lookups) handler->onError(address, Tavolen::Dns::NxDomain, "no");
    Route route;
    // This link is the one thing that keeps a node through both cleanups.
    ips.find(IpAddress("192.0.2.9"))->add(&route);
    // a budget of 2 looks at two nodes; the walk goes on where it stopped and wraps
    EXPECT_EQ(ips.cleanup(2), 1u);
    EXPECT_EQ(ips.size(), 4u);
    // A budget above the number of nodes covers them all: the three without a link go.
    EXPECT_EQ(ips.cleanup(100), 3u);
    EXPECT_EQ(ips.size(), 1u);
    // Asked with find(), because get() would create a missing node and hide its loss.
    EXPECT_NE(ips.find(IpAddress("192.0.2.9")), nullptr);
}
