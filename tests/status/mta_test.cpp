// One sending address against a recording tree: the host-name cycle driven by the
// test (timer expiries and scripted lookup answers), the parking queues under pauses
// and temporary failures, the message checks, the routes and nodes it owns, and the
// registry of sending addresses.
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "email/message/message.h"
#include "local/externalmtas.h"
#include "loglines.h"
#include "mtadoubles.h"
#include "recording.h"
#include "mtasettings.h"
#include "emailsettings.h"
#include "status/mtas/externalmtainfo.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtacounters.h"

using MtaTest::text;
using Tavolen::Dns::IpAddress;

namespace {

// Each test runs one Status::Mta for 192.0.2.1. The address holds a plain pointer to tree, so it
// has to be destroyed first; a local in the test body is, because fixture members outlive the
// body.
class MtaNode : public ::testing::Test {
protected:
    // Tree starts with empty pause and error tables but a null names table, and names()
    // dereferences it. This must run before make.
    void SetUp() override { tree.setNames(tables.names({})); }
    std::unique_ptr<Status::Mta> make(std::shared_ptr<Status::MtaInfo> info,
                                      std::shared_ptr<Local::ExternalMta> relay = nullptr) {
        return std::make_unique<Status::Mta>(&tree, address, info, relay);
    }
    // The final false marks the name as looked up, not configured, so the address goes on
    // refreshing it by lookups.
    std::shared_ptr<Status::MtaInfo> named(char const* name) {
        return std::make_shared<Status::MtaInfo>(address, Tavolen::Dns::Hostname(name, false), false);
    }
    // fields is spliced in behind the last JSON member, so it is either empty or starts with a
    // comma, as in ,"pool":"bulk".
    std::shared_ptr<Email::Message> message(std::string const& fields) {
        return std::make_shared<Email::Message>(
            &handler, settings.rabbit(), settings.email(), 1700000000.0,
            Tavolen::JSON::Parsed(R"({"envelope":"a@example.com","recipient":"b@example.org","mime":"x")" + fields + "}")
                .value(),
            1, 0);
    }
    // Matches a whole log line at any position. Where the order of calls matters, tests index
    // tree.log instead.
    bool logged(std::string const& line) const {
        return std::find(tree.log.begin(), tree.log.end(), line) != tree.log.end();
    }
    // a pause of this address, for one tag or the whole address
    Local::Pause pause(uint64_t id, std::string const& tag = "") {
        return Local::Pause(id, Local::Source(address), Local::Target(), tag);
    }

    IpAddress address{"192.0.2.1"};
    MtaTest::Tables tables;
    MtaTest::Tree tree;
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

} // namespace

// onExpired only queues a lookup in the tree. answer or fail then calls the address back before
// returning, so the checks can follow directly.
TEST_F(MtaNode, HostNameCycle) {
    Testing::LogLines warnings(Tavolen::Logging::warning);
    auto mta = make(named("a.example"));
    // The first wait may be anything below one hour, so a range is checked; the interval stays 0
    // until a lookup has finished.
    EXPECT_GE(mta->delay(), 0.0);
    EXPECT_LT(mta->delay(), 3600.0);
    EXPECT_EQ(mta->interval(), 0.0);
    // This is the tree's fallback pool, whose id 1 returns as pool_id in the event below.
    ASSERT_EQ(tree.pool(address)->id(), 1);
    EXPECT_EQ(tree.fallback.members.size(), 1u);

    mta->onExpired();
    ASSERT_TRUE(tree.answer("192.0.2.1", "b.example"));
    EXPECT_STREQ(mta->info()->hostname().ascii(), "b.example");
    EXPECT_EQ(mta->delay(), 3600.0);
    EXPECT_EQ(mta->interval(), 3600.0);
    ASSERT_EQ(tree.events.of("mta").size(), 1u);
    EXPECT_EQ(tree.events.of("mta")[0],
              R"({ "event": "mta", "from": "192.0.2.1", "mta": "192.0.2.1", "name": "b.example", "pool_id": 1, "state": "ok" })");

    // a temporary failure keeps the usable name and state; it is still reported
    mta->onExpired();
    ASSERT_TRUE(tree.fail("192.0.2.1", Tavolen::Dns::Temporary));
    EXPECT_STREQ(mta->info()->hostname().ascii(), "b.example");
    EXPECT_EQ(int(mta->info()->error()), 0);
    EXPECT_EQ(tree.events.of("mta").size(), 1u);
    EXPECT_EQ(tree.events.of("issue").size(), 1u);
    EXPECT_NE(tree.events.of("issue")[0].find(R"("type": "reverse-lookup")"), std::string::npos);
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"Failure to find hostname for MTA with IP 192.0.2.1, retrying later"});
    // A temporary failure shortens the wait from 3600 to 60 seconds.
    EXPECT_EQ(mta->delay(), 60.0);
    EXPECT_EQ(mta->interval(), 60.0);
    // The earlier name still serves, so nothing is parked; compare the next test, where no name
    // was ever found.
    EXPECT_EQ(mta->parking(Status::Tags()), nullptr);

    // a name that does not exist replaces it: the address sends under its literal
    mta->onExpired();
    ASSERT_TRUE(tree.fail("192.0.2.1", Tavolen::Dns::NxDomain));
    EXPECT_STREQ(mta->info()->hostname().ascii(), "[192.0.2.1]");
    ASSERT_EQ(tree.events.of("mta").size(), 2u);
    EXPECT_NE(tree.events.of("mta")[1].find(R"("state": "nxdomain")"), std::string::npos);

    // the same name in other letter case is no change to announce
    mta->onExpired();
    ASSERT_TRUE(tree.answer("192.0.2.1", "b.example"));
    mta->onExpired();
    ASSERT_TRUE(tree.answer("192.0.2.1", "B.Example"));
    EXPECT_STREQ(mta->info()->hostname().ascii(), "B.Example");
    // The three are b.example, the literal after nxdomain, and b.example again. B.Example was
    // stored but would have been the fourth.
    EXPECT_EQ(tree.events.of("mta").size(), 3u);
}

// The address starts out with a failed lookup and no earlier name to fall back on, so it has to
// park from the beginning.
TEST_F(MtaNode, TemporaryFailureParksUntilANameComes) {
    struct Case {
        char const* what;
        bool paused;
    } cases[] = {{"not paused: the parked messages come back", false}, {"paused as a whole: they stay", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The tree is shared by both cases. Without clearing, the flush line of the first case
        // would still be found in the second.
        tree.log.clear();
        // Set before make, so that the address already finds the pause when it is built.
        tree.setPauses(c.paused ? std::vector<Local::Pause>{pause(7)} : std::vector<Local::Pause>{});
        Testing::LogLines warnings(Tavolen::Logging::warning);
        auto mta = make(std::make_shared<Status::MtaInfo>(address, Tavolen::Dns::Temporary));
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{
                                        "Temporary failure to find hostname for MTA with IP 192.0.2.1, retrying later"});
        EXPECT_EQ(mta->delay(), 60.0);
        ASSERT_NE(mta->parkingQueue(), nullptr);
        EXPECT_EQ(mta->parkingQueue()->name(), "from:192.0.2.1");
        // With no tags at all the queue of the whole address is returned, so every message is
        // held.
        EXPECT_EQ(mta->parking(Status::Tags()), mta->parkingQueue());
        mta->onExpired();
        // The answer is the same bracketed text that a failed lookup already greets with. The name
        // does not change, so the release has to come from the end of the error.
        ASSERT_TRUE(tree.answer("192.0.2.1", "[192.0.2.1]"));
        EXPECT_EQ(logged("flush from:192.0.2.1"), !c.paused);
        EXPECT_EQ(mta->parking(Status::Tags()) != nullptr, c.paused);
        mta.reset();
    }
}

// A configured row overrides the lookup cycle; taking the row away resumes it without waiting for
// the timer.
TEST_F(MtaNode, ConfiguredNamesStopLookupsUntilRemoved) {
    auto mta = make(named("a.example"));
    // Drops whatever building the address reported, so the empty check below covers the refresh
    // alone.
    tree.events.seen.clear();
    // The row differs from the current a.example in letter case only: the info becomes configured,
    // yet no event is sent.
    tree.setNames(tables.names({{"192.0.2.1", "A.EXAMPLE"}, {"192.0.2.2", "other.example"}}));
    mta->refresh(tree.names());
    EXPECT_TRUE(mta->info()->configured());
    EXPECT_STREQ(mta->info()->hostname().ascii(), "A.EXAMPLE");
    EXPECT_TRUE(tree.events.of("mta").empty());
    mta->onExpired();
    // started counts lookups ever begun, so 0 proves that the expiry asked for none.
    EXPECT_EQ(tree.started, 0);

    // rows of other addresses change nothing; removing its own starts a lookup at once
    tree.setNames(tables.names({{"192.0.2.1", "A.EXAMPLE"}}));
    mta->refresh(tree.names());
    EXPECT_EQ(tree.started, 0);
    tree.setNames(tables.names({}));
    mta->refresh(tree.names());
    // No onExpired came before this: the refresh itself queued the lookup.
    EXPECT_EQ(tree.waiting("192.0.2.1"), 1u);
    ASSERT_TRUE(tree.answer("192.0.2.1", "c.example"));
    EXPECT_FALSE(mta->info()->configured());
}

TEST_F(MtaNode, PausesChooseTheParkingQueue) {
    auto mta = make(named("a.example"));
    // A route and a node have to exist before the refresh, or there would be nobody to note the
    // calls checked below.
    mta->ip(IpAddress("198.51.100.1"));
    // The group pointer serves as a mere key here. Tree::node ignores it, so the address of any
    // object will do.
    mta->domaingroup(reinterpret_cast<Status::DomainGroup*>(&tree), true);
    Status::Tags tags;
    tags.push_back(Status::Tag(std::string("a")));
    tags.push_back(Status::Tag(std::string("b")));

    tree.setPauses({pause(1, "b")});
    tree.log.clear();
    mta->refresh(tree.pauses());
    // routes and nodes first, then the tag's messages are released
    ASSERT_GE(tree.log.size(), 3u);
    EXPECT_EQ(tree.log[0], "route pauses 198.51.100.1");
    EXPECT_EQ(tree.log[1], "node pauses");
    EXPECT_TRUE(logged("route release 198.51.100.1 b"));
    EXPECT_TRUE(logged("node release b"));
    // Tag a is not paused and b is, so the search has to go past the first tag to find the queue
    // of b.
    Status::ParkingQueue* queue = mta->parking(tags);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->name(), "from:192.0.2.1 tag:b");

    // paused as a whole: the parking queue whatever the tags, messages released
    tree.setPauses({pause(1, "b"), pause(2)});
    tree.log.clear();
    mta->refresh(tree.pauses());
    // "nodes" is what the recording node writes for release(false); release(true) would have
    // logged "all".
    EXPECT_TRUE(logged("node release nodes"));
    EXPECT_EQ(mta->parking(Status::Tags()), mta->parkingQueue());

    // all pauses end: the queues come back
    tree.setPauses({});
    tree.log.clear();
    mta->refresh(tree.pauses());
    EXPECT_TRUE(logged("flush from:192.0.2.1"));
    // The line is written by the destructor, so the tag's queue is destroyed and not just emptied.
    // The pointer queue from above dangles from here on.
    EXPECT_TRUE(logged("gone from:192.0.2.1 tag:b"));
    EXPECT_EQ(mta->parking(tags), nullptr);
}

// Events records whatever reaches it, watched or not. An empty list therefore shows that the
// address itself held the event back.
TEST_F(MtaNode, PauseChangesReachWatchersOnlyWhenSomebodyWatches) {
    auto mta = make(named("a.example"));
    tree.setPauses({pause(1)});
    mta->refresh(tree.pauses());
    EXPECT_TRUE(tree.events.of("paused").empty());
    tree.events.watched = true;
    // Only the end of the pause falls into the watched time, so a single resumed event is expected
    // and no late paused one.
    tree.setPauses({});
    mta->refresh(tree.pauses());
    EXPECT_EQ(tree.events.of("resumed").size(), 1u);
}

TEST_F(MtaNode, MessagesChooseTheirAddressOrPool) {
    MtaTest::Pool pool("bulk", 4);
    // Registered before make, so that the address joins bulk and not the fallback pool.
    tree.poolOf["192.0.2.1"] = &pool;
    auto mta = make(named("a.example"));
    struct Case {
        char const* fields;
        bool usable;
    } cases[] = {
        {"", true},
        {R"(,"pool":"bulk")", true},
        {R"(,"pool":"Bulk")", false},
        {R"(,"pool":null)", true},
        {R"(,"ips":["192.0.2.1"],"pool":"other")", true},
        {R"(,"ips":["192.0.2.9"],"pool":"bulk")", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fields);
        auto m = message(c.fields);
        EXPECT_EQ(mta->usable(*m, true), c.usable);
        // With false as second argument the choice in the message is not applied, and even the
        // refused rows pass.
        EXPECT_TRUE(mta->usable(*m, false));
    }
    mta.reset();
    // The destructor takes the address out of its pool; the pool would otherwise keep a dangling
    // pointer.
    EXPECT_TRUE(pool.members.empty());
}

TEST_F(MtaNode, RoutesNodesCleanupAndSaving) {
    auto mta = make(named("a.example"));
    // An IPv4 address cannot send to an IPv6 one, so no route is made and the count stays 0.
    EXPECT_EQ(mta->ip(IpAddress("2001:db8::1")), nullptr);
    EXPECT_EQ(mta->routes(), 0u);
    // The cast holds because Tree::route builds MtaTest::Route objects; it gives access to busy.
    auto* route = static_cast<MtaTest::Route*>(mta->ip(IpAddress("198.51.100.1")));
    ASSERT_NE(route, nullptr);
    // Asking again for the same remote address returns the existing route.
    EXPECT_EQ(mta->ip(IpAddress("198.51.100.1")), route);
    mta->ip(IpAddress("198.51.100.2"));
    route->busy = true;
    auto* group = reinterpret_cast<Status::DomainGroup*>(&tree);
    // false only looks for an existing node, true creates it.
    EXPECT_EQ(mta->domaingroup(group, false), nullptr);
    ASSERT_NE(mta->domaingroup(group, true), nullptr);

    // Limits and results are both ordered nodes, then routes. With limits of 0 nothing is visited,
    // although the node and the second route are idle.
    EXPECT_EQ(mta->cleanup(0, 0), (std::pair<uint64_t, uint64_t>(0, 0)));
    EXPECT_EQ(mta->routes(), 2u);
    // one route visited per round, from where the last round stopped
    EXPECT_EQ(mta->cleanup(0, 1), (std::pair<uint64_t, uint64_t>(0, 0)));
    EXPECT_EQ(mta->cleanup(0, 1), (std::pair<uint64_t, uint64_t>(0, 1)));
    // The limit of 5 nodes lets the idle node go, while the busy route stays.
    EXPECT_EQ(mta->cleanup(5, 5), (std::pair<uint64_t, uint64_t>(1, 0)));
    EXPECT_EQ(mta->routes(), 1u);
    EXPECT_TRUE(mta->used());
    // Being unavailable is not enough to make the address unused: the remaining route still holds
    // it.
    mta->available(false);
    EXPECT_TRUE(mta->used());
    route->busy = false;
    // The route is idle now and is removed, so the pointer route must not be used afterwards.
    mta->cleanup(5, 5);
    EXPECT_FALSE(mta->used());

    struct Saver : Status::MtaSaver {
        void error(unsigned long id, unsigned long count) override { errors.push_back({id, count}); }
        void ip(IpAddress const& address) override { ips.push_back(text(address)); }
        std::vector<std::pair<unsigned long, unsigned long>> errors;
        std::vector<std::string> ips;
    } saver;
    mta->save(&saver);
    // The second save writes no address again, so ips holds a single entry.
    mta->save(&saver);
    EXPECT_EQ(saver.ips, std::vector<std::string>{"192.0.2.1"});
}

TEST_F(MtaNode, RelayRowsComeGoAndEndATemporaryFailure) {
    // The columns are sending address, local address to bind, host to connect to, port and
    // protocol.
    auto relays = tables.relays({"'192.0.2.1', '', '127.0.0.5', 1080, 'socks'"});
    auto relay = relays->mtas()[0];
    MtaTest::Pool moved("moved", 9);
    auto mta = make(std::make_shared<Status::ExternalMtaInfo>(address, Tavolen::Dns::Temporary, *relay), relay);
    EXPECT_EQ(mta->parking(Status::Tags()), mta->parkingQueue());
    // Set after make, so the address has joined the fallback pool by now. The move is checked when
    // the row returns.
    tree.poolOf["192.0.2.1"] = &moved;

    // new settings: the failure ends with the bracketed name, the parked messages go
    auto changed = tables.relays({"'192.0.2.1', '', '127.0.0.6', 8080, 'http'"});
    mta->refresh(*changed);
    auto info = std::dynamic_pointer_cast<Status::ExternalMtaInfo>(mta->info());
    ASSERT_TRUE(info);
    EXPECT_EQ(int(info->error()), 0);
    EXPECT_STREQ(info->hostname().ascii(), "[192.0.2.1]");
    EXPECT_EQ(info->connectPort(), 8080);
    EXPECT_TRUE(logged("flush from:192.0.2.1"));

    // the row goes: unavailable, everything released
    mta->parking(Status::Tag(std::string("t")));
    // Creates a queue for tag t, so that there is one to destroy when the row goes.
    tree.log.clear();
    mta->refresh(*tables.relays({}));
    EXPECT_FALSE(mta->available());
    EXPECT_TRUE(logged("gone from:192.0.2.1 tag:t"));
    EXPECT_TRUE(logged("flush from:192.0.2.1"));
    // it returns: the pool that now holds the address, the old name
    mta->refresh(*tables.relays({"'192.0.2.1', '', '127.0.0.7', 1081, 'socks'"}));
    EXPECT_TRUE(mta->available());
    EXPECT_EQ(mta->pool(), &moved);
    EXPECT_STREQ(mta->info()->hostname().ascii(), "[192.0.2.1]");
    // The connection goes to the host of the newest row, so the settings were replaced and not
    // revived.
    EXPECT_EQ(text(mta->info()->connect(IpAddress("198.51.100.1"))), "127.0.0.7");
}

// The tree keeps a plain handler pointer while a lookup waits. The destructor has to cancel it, or
// a later answer would call a destroyed object.
TEST_F(MtaNode, ALookupRunningWhenTheAddressGoesReportsToNobody) {
    auto mta = make(named("a.example"));
    mta->onExpired();
    EXPECT_EQ(tree.waiting("192.0.2.1"), 1u);
    mta.reset();
    EXPECT_EQ(tree.waiting("192.0.2.1"), 0u);
}

TEST_F(MtaNode, BlocksAndTheirHits) {
    auto mta = make(named("a.example"));
    mta->domaingroup(reinterpret_cast<Status::DomainGroup*>(&tree), true);
    // The columns are rule id, address, tag, code and count so far. Rule 5 covers the whole
    // address, rule 6 the tag bulk, and rule 7 belongs to another address.
    tree.setErrors(tables.errors({"5, '192.0.2.1', '', 550, 10", "6, '192.0.2.1', 'bulk', 554, 0",
                                  "7, '192.0.2.9', '', 550, 0"}));
    tree.log.clear();
    mta->refresh(tree.errors());
    ASSERT_FALSE(tree.log.empty());
    EXPECT_EQ(tree.log[0], "node errors");
    EXPECT_TRUE(mta->errors().blocks());
    EXPECT_TRUE(mta->errors().blocks(Status::Tag(std::string("bulk"))));
    ASSERT_EQ(mta->errors().nodewide().size(), 1u);
    // Three hits not yet saved, set by hand.
    mta->errors().nodewide()[0]->hits = 3;

    struct Saver : Status::MtaSaver {
        void error(unsigned long id, unsigned long count) override { errors.push_back({id, count}); }
        void ip(IpAddress const&) override { ++ips; }
        std::vector<std::pair<unsigned long, unsigned long>> errors;
        int ips = 0;
    } saver;
    mta->save(&saver);
    mta->save(&saver);
    using Hits = std::vector<std::pair<unsigned long, unsigned long>>;
    // The first save hands over the 3 hits and sets them back, so the second reports 0 for both
    // rules.
    EXPECT_EQ(saver.errors, (Hits{{5, 3}, {6, 0}, {5, 0}, {6, 0}}));
    // The saved hits are added to the count of the row: 10 + 3 = 13.
    EXPECT_EQ(mta->errors().nodewide()[0]->occurrences, 13u);
    EXPECT_EQ(saver.ips, 1);
    EXPECT_TRUE(logged("node save"));

    // the same rules again change nothing; none left lifts the blocks
    mta->refresh(tree.errors());
    // The row was written with 10, so 13 shows that refreshing with the same rules keeps the
    // running count.
    EXPECT_EQ(mta->errors().nodewide()[0]->occurrences, 13u);
    tree.setErrors(tables.errors({}));
    mta->refresh(tree.errors());
    EXPECT_FALSE(mta->errors().blocks());
}

// A part of a new monitor's catch-up that cannot be built (an address the system cannot
// print) is skipped, the rest is sent and the monitor stays subscribed; a report that
// cannot be built sends nothing that second and throws nothing.
TEST_F(MtaNode, APartOfTheCatchUpOrReportThatCannotBeBuiltIsSkipped) {
    // Throws both from the periodic report and from the catch-up of a new monitor, the two paths
    // tested here.
    struct Unprintable : MtaTest::Node {
        using MtaTest::Node::Node;
        void report(Status::MtaCounters&) const override { throw std::runtime_error("Invalid argument"); }
        void addressCatchup(Status::Watcher*, Status::Tag const*) override {
            throw std::runtime_error("Invalid argument");
        }
    };
    struct Nodes : MtaTest::Tree {
        std::unique_ptr<Status::MtaNode> node(Status::Mta*, Status::DomainGroup*) override {
            return std::make_unique<Unprintable>(&log);
        }
    } nodes;
    nodes.setNames(tables.names({}));
    nodes.setPauses({pause(3)});
    Status::Mta mta(&nodes, address, named("a.example"), nullptr);
    // The node must exist before the monitor subscribes, because the exception comes from its part
    // of the catch-up.
    ASSERT_NE(mta.domaingroup(reinterpret_cast<Status::DomainGroup*>(&nodes), true), nullptr);

    StatusTest::RecordingMonitor monitor;
    ASSERT_NO_THROW(monitor.subscribe(&mta, false));
    // The capacity and the pause arrive; the node's part, which throws, adds nothing.
    ASSERT_EQ(monitor.events.size(), 2u);
    EXPECT_NE(monitor.events[0].find(R"({ "event": "capacity", "from": "192.0.2.1", "mta": "192.0.2.1", )"),
              std::string::npos)
        << monitor.events[0];
    EXPECT_EQ(monitor.events[1],
              R"({ "event": "paused", "from": "192.0.2.1", "mta": "192.0.2.1", "id": 3, "cluster": false })");
    EXPECT_TRUE(mta.monitored(false));

    monitor.events.clear();
    int64_t second = nodes.clock()->second();
    // Both forms are called, for the whole address and for one tag, since each has to contain the
    // exception itself.
    ASSERT_NO_THROW(mta.onOutdated(&monitor, second, false));
    ASSERT_NO_THROW(mta.onOutdated(&monitor, Status::Tag(std::string("t")), second, true));
    EXPECT_TRUE(monitor.events.empty());
}
