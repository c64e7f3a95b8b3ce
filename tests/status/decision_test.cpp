// The route decision and the next-message search against stand-in nodes (decisiondoubles.h):
// real message documents with a recording source, real node queues over in-memory
// overflow queues, stand-in connection slots put into any state; the clock is set by
// the tests.
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/toolbox/datetime.h"
#include "decisiondoubles.h"
#include "fixture.h"
#include "openssl/tls/certificate.h"
#include "openssl/tls/sslcontext.h"
#include "result/types.h"
#include "status/decision/cachedsender.h"
#include "status/route/certificate.h"
#include "status/route/cipher.h"
#include "status/decision/nextdelivery.h"
#include "status/decision/processor.h"
#include "status/decision/score.h"

using namespace DecisionTest;
using Status::Pipe;

namespace {

// One group with two remote IPs, two sending addresses (127.0.0.2 in pool "p", 127.0.0.3
// in the default pool) with a node each and one route per remote IP.
class World {
public:
    World() {
        queues.clock().set(T0);
        tree.group = &group;
        tree.senders = {{"127.0.0.2", &a}, {"127.0.0.3", &b}};
        tree.pools = {{"", &defaultPool}, {"p", &pool}};
        pool.members = {&a};
        pool.node = &poolNode;
        defaultPool.members = {&b};
        defaultPool.node = &defaultPoolNode;
        a.pool_ = &pool;
        b.pool_ = &defaultPool;
        a.node = &nodeA;
        b.node = &nodeB;
        nodeA.pool = &poolNode;
        nodeB.pool = &defaultPoolNode;
        nodeA.list = {{10, &a1}, {20, &a2}};
        nodeB.list = {{10, &b1}, {20, &b2}};
    }

    // extra is pasted into the message's JSON document, so it has to begin with a comma, as in
    // ,"pool":"p".
    Email::Deliverable make(std::string const& extra = "") {
        return Email::Deliverable(messages.make(extra), &domain);
    }

    // what happened to the message: parked (where), carried (how), a result (internal
    // code or the rule's text, final or retried), republished, or nothing
    std::string outcome(Email::Deliverable const& deliverable, Status::Processor const& processor) {
        std::string out;
        // Joins the notes with " | " in the order they are taken: parking, route calls, result,
        // source calls. Expected texts such as "13 | final" depend on that order.
        auto note = [&](std::string const& what) { out += (out.empty() ? "" : " | ") + what; };
        for (auto* overflow : {&rootPark, &groupPark, &nodeAPark, &nodeBPark})
            for (auto const& parked : overflow->parked)
                if (parked == deliverable.message()) note("park " + overflow->name);
        for (auto* place : {&poolPark, &poolNodePark, &aPark, &bPark})
            for (auto const& parked : place->parked)
                if (parked == deliverable.message()) note("park " + place->name());
        // Calls marked untried are left out, as no message was carried by them;
        // RoutesExcludedForTheMessage adds them itself.
        for (auto* route : {&a1, &a2, &b1, &b2})
            for (auto const& call : route->calls)
                if (call.find(" untried") == std::string::npos) note(call);
        auto const& results = deliverable->results().value();
        // Counts only results added by the decision. The messages of AttemptsExhausted arrive with
        // one already, and those that are republished must show no code for it.
        if (deliverable->results().appended() != 0) {
            auto last = results.get(int(results.size()) - 1);
            std::string description = last.get("description").c_str();
            std::string code = description;
            // Turns the description back into its index in Result::internals, so that a case can
            // say "13". A text not found there, such as that of a blocking rule, is noted as it
            // stands.
            for (int i = 0; i < 25; ++i)
                if (description == Result::internals[i].description) code = std::to_string(i);
            note(code);
        }
        // rfind(text, 0) == 0 is a prefix test, so whatever follows the retry flag in a call is
        // ignored.
        for (auto const& call : messages.handler.calls) {
            if (call == "failures") note("final");
            else if (call.rfind("outbox retry=1", 0) == 0) note("retry");
            else if (call.rfind("outbox retry=0", 0) == 0) note("republish");
        }
        if (out.empty()) out = "stays";
        // successful() has to be true exactly when something was noted. A mismatch is added to the
        // text and fails the case, unless the case expects it, as the one with refusing parking
        // places does.
        if (processor.successful() != (out != "stays")) out += " (successful " + std::to_string(processor.successful()) + ")";
        return out;
    }

    std::string decide(Email::Deliverable const& deliverable, Status::Greylisted const& greylisted = {}) {
        Status::Processor processor(&tree, deliverable, greylisted);
        return outcome(deliverable, processor);
    }

    void reset() {
        for (auto* route : {&a1, &a2, &b1, &b2}) route->calls.clear(), route->taken.clear();
        messages.handler.calls.clear();
        group.calls.clear();
        nodeA.calls.clear();
        nodeB.calls.clear();
    }

    // Has to come first: members are constructed in order of declaration, and the tree, the
    // groups, the nodes and the routes below take its address or its clock.
    StatusTest::Tree queues;
    SlotTest::Messages messages;
    // Needs messages before it and is passed to the four routes after it, so it has to stay
    // between them.
    Email::Smarthost none{Tavolen::JSON::Value(), messages.settings.email().smarthost()};
    SlotTest::Domain domain;
    Tree tree{&queues};
    Group group{&queues};
    Pool pool, defaultPool;
    PoolNode poolNode{&queues, &group.queueGroup, "p"};
    PoolNode defaultPoolNode{&queues, &group.queueGroup, "default"};
    Sender a{"127.0.0.2"}, b{"127.0.0.3"};
    Node nodeA{&queues, &group, "127.0.0.2"}, nodeB{&queues, &group, "127.0.0.3"};
    Route a1{"a1", "127.0.0.2", "127.0.1.1", &queues.clock(), none};
    Route a2{"a2", "127.0.0.2", "127.0.1.2", &queues.clock(), none};
    Route b1{"b1", "127.0.0.3", "127.0.1.1", &queues.clock(), none};
    Route b2{"b2", "127.0.0.3", "127.0.1.2", &queues.clock(), none};

    // These places pause nothing by themselves. A case puts one into a parks member, either with a
    // list of tags, as in {"t"}, or with an empty list and true, which holds every message.
    StatusTest::MemoryOverflow rootPark{nullptr, "root"}, groupPark{nullptr, "group"};
    StatusTest::MemoryOverflow nodeAPark{nullptr, "node a"}, nodeBPark{nullptr, "node b"};
    Parking poolPark{"pool"}, poolNodePark{"pool node"}, aPark{"address a"}, bPark{"address b"};
};

} // namespace

// The checks in their order: each case sets up a world in which several checks would
// hold; the first one in the order decides.
TEST(Decision, OrderOfChecks) {
    struct Case {
        char const* name;
        std::string extra;  // message members
        // Runs on a fresh World before the message is made, so it can change anything the decision
        // will look at.
        std::function<void(World&)> setup;
        char const* expected;
    } const cases[] = {
        {"root parking wins over everything", R"(,"tags":["t"])",
         [](World& d) {
             // Group parking and a missing domain are set up as well; either would give another
             // outcome if the root were not asked first.
             d.tree.parks = {&d.rootPark, {"t"}};
             d.group.parks = {&d.groupPark, {}, true};
             d.group.dns = Tavolen::Dns::NxDomain;
         },
         "park root"},
        {"root parking is per tag", R"(,"tags":["u"])",
         [](World& d) { d.tree.parks = {&d.rootPark, {"t"}}; }, "b1 connect"},
        {"group parking before DNS", "",
         [](World& d) {
             // The missing domain alone ends in "15 | final", as the next case shows. Asking for
             // parking first keeps a paused message from failing for it.
             d.group.parks = {&d.groupPark, {}, true};
             d.group.dns = Tavolen::Dns::NxDomain;
         },
         "park group"},
        {"no such domain", "", [](World& d) { d.group.dns = Tavolen::Dns::NxDomain; }, "15 | final"},
        {"temporary DNS failure", "", [](World& d) { d.group.dns = Tavolen::Dns::Temporary; }, "14 | retry"},
        {"no remote IP", "", [](World& d) { d.group.queueGroup.remotes.clear(); }, "16 | final"},
        {"own IP without active address", R"(,"ips":["127.0.0.7"])", [](World&) {}, "13 | final"},
        {"own IP, bind errors retried", R"(,"ips":["127.0.0.7"])", [](World& d) { d.group.retry = true; },
         "13 | retry"},
        {"own IP that may not send", R"(,"ips":["127.0.0.3"])", [](World& d) { d.b.accepts = false; },
         "13 | final"},
        {"own IP goes over its own node", R"(,"ips":["127.0.0.3"])", [](World&) {}, "b1 connect"},
        {"missing pool", R"(,"pool":"q")", [](World&) {}, "12 | final"},
        {"missing pool, bind errors retried", R"(,"pool":"q")", [](World& d) { d.group.retry = true; },
         "12 | retry"},
        {"named pool", R"(,"pool":"p")", [](World&) {}, "a1 connect"},
        // no sending address of the target's IP version: the result names that
        {"pool without address of the group's IP version", "",
         [](World& d) { d.group.versions = {6}; }, "17 | final"},
        {"own IPs without the group's IP version", R"(,"ips":["127.0.0.2","127.0.0.3"])",
         [](World& d) { d.group.versions = {6}; }, "17 | final"},
        {"own IPs without the group's IP version, bind errors retried", R"(,"ips":["127.0.0.3"])",
         [](World& d) {
             // The IP version alone gives a final 17. With retry set the same result is retried,
             // just as for 12 and 13.
             d.group.versions = {6};
             d.group.retry = true;
         },
         "17 | retry"},
        {"pool parking", R"(,"pool":"p","tags":["t"])",
         [](World& d) { d.pool.parks = {&d.poolPark, {"t"}}; }, "park pool"},
        {"pool node parking", R"(,"pool":"p")",
         [](World& d) { d.poolNode.parks = {&d.poolNodePark, {}, true}; }, "park pool node"},
        {"a node's 4xx block defers", "",
         [](World& d) { block(d.nodeB.blocks, Tavolen::JSON::Value(451)); }, "blocked by rule | retry"},
        {"a node's 5xx block fails", "",
         [](World& d) { block(d.nodeB.blocks, Tavolen::JSON::Value(550)); }, "blocked by rule | final"},
        {"a blocked node is passed over when another takes the message", R"(,"ips":["127.0.0.2","127.0.0.3"])",
         [](World& d) { block(d.nodeB.blocks, Tavolen::JSON::Value(550)); }, "a1 connect"},
        {"a block without a number fails", "",
         [](World& d) { block(d.nodeB.blocks, Tavolen::JSON::Value("451")); }, "blocked by rule | final"},
        {"the group's block stands for every address", R"(,"ips":["127.0.0.2","127.0.0.3"])",
         [](World& d) { block(d.group.blocks, Tavolen::JSON::Value(421)); }, "blocked by rule | retry"},
        {"the root's block when the group has none", R"(,"tags":["t"])",
         [](World& d) { block(d.tree.blocks, Tavolen::JSON::Value(554), "t"); }, "blocked by rule | final"},
        {"a block of another tag holds nothing", R"(,"tags":["t"])",
         [](World& d) { block(d.nodeB.blocks, Tavolen::JSON::Value(554), "u"); }, "b1 connect"},
        {"TLS required where none is offered: retried (it may come back)", R"(,"security":"required")",
         [](World& d) {
             // Both routes get the record that TLS is missing. Such a route is no candidate, so
             // with b1 alone marked the message could still leave over b2 at the next preference.
             for (auto* r : {&d.b1, &d.b2}) r->tls.offered = 2, r->tls.until = T0 + 60;
         },
         "23 | retry"},
        {"TLS verified where the cipher was weak", R"(,"security":"verified")",
         [](World& d) {
             // Only b1 has a record, and still b2 does not take the message. A route whose known
             // TLS falls short of the demand remains a candidate, so its preference 10 holds and
             // the route at 20 stays out.
             auto& used = d.b1.tls.hosts[Tavolen::Dns::Hostname("mx.example.test", false)];
             used.expires = T0 + 60;
             used.cipher = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipher{});
         },
         "24 | retry"},
        {"TLS unknown on a remembered offline route: stays", R"(,"security":"required")",
         [](World& d) {
             // The first argument makes the failure final, the second opens the way to other
             // routes. With both false the message waits, and it gets no TLS result because
             // nothing is known about TLS on these routes.
             d.b1.fail(false, false);
             d.b2.fail(false, false);
         },
         "stays"},
    };
    for (auto const& c : cases) {
        // A new World for each case, because a decision leaves parked messages, results and
        // recorded calls behind.
        World fresh;
        c.setup(fresh);
        auto deliverable = fresh.make(c.extra);
        EXPECT_EQ(fresh.decide(deliverable), c.expected) << c.name;
    }
}

// Results that stop the message before any attempt carry who raised them and are judged
// by their own final flag.
TEST(Decision, ResultsWithoutAttemptCountWhereTheyBelong) {
    World w;
    w.group.dns = Tavolen::Dns::Temporary;
    auto deferred = w.make(R"(,"tags":["t"])");
    w.decide(deferred);
    // A DNS failure comes before a node is picked, so it is counted at the group, under the
    // message's tag.
    EXPECT_EQ(w.group.calls, std::vector<std::string>{"noip t"});
    auto const& results = deferred->results().value();
    auto last = results.get(int(results.size()) - 1);
    EXPECT_STREQ(last.get("state").c_str(), "dns");
    EXPECT_STREQ(last.get("status").c_str(), "4.4.3");

    World fresh;
    block(fresh.nodeB.blocks, Tavolen::JSON::Value(451), "t");
    auto blocked = fresh.make(R"(,"tags":["t"])");
    Status::Processor processor(&fresh.tree, blocked, {});
    EXPECT_EQ(processor.blockedNode(), &fresh.nodeB);
    // The block sits on node B, so the count goes there and not to the group. As 451 is a 4xx code
    // it counts as forced greylisting, and the result below carries the same number.
    EXPECT_EQ(fresh.nodeB.calls, std::vector<std::string>{"forced greylisted t"});
    // The block keeps its own count of the messages it stopped, here this one.
    EXPECT_EQ(processor.block()->hits, 1u);
    auto const& recorded = blocked->results().value();
    EXPECT_EQ(recorded.get(int(recorded.size()) - 1).get("code").numeric(), 451);
    EXPECT_STREQ(recorded.get(int(recorded.size()) - 1).get("state").c_str(), "process");
}

// Parking queues of addresses, pools and nodes: installed only while nothing below them
// was examined, so the message waits only where everything in its way is paused for it.
TEST(Decision, ParkingOnlyWhenEveryWayIsPaused) {
    struct Case {
        char const* name;
        std::function<void(World&)> setup;
        char const* expected;
    } const cases[] = {
        // addresses a (127.0.0.2) and b (127.0.0.3), each with its node
        {"one address paused, the other takes it", [](World& d) { d.a.parks = {&d.aPark, {"t"}}; },
         "b1 connect"},
        {"both addresses paused: the last one examined",
         [](World& d) {
             d.a.parks = {&d.aPark, {"t"}};
             d.b.parks = {&d.bPark, {"t"}};
         },
         "park address {last}"},
        {"an examined address's node paused, the other address paused",
         [](World& d) {
             // The outcome is the same in either drawn order. Once address a is let through and
             // its node examined, the parking of address b no longer counts, and the pause found
             // at node a is the one left.
             d.nodeA.parks = {&d.nodeAPark, {"t"}};
             d.b.parks = {&d.bPark, {"t"}};
         },
         "park node a"},
        {"both nodes paused: the last one",
         [](World& d) {
             d.nodeA.parks = {&d.nodeAPark, {}, true};
             d.nodeB.parks = {&d.nodeBPark, {}, true};
         },
         "park node {last}"},
        {"a paused node, the next one takes it", [](World& d) { d.nodeA.parks = {&d.nodeAPark, {}, true}; },
         "b1 connect"},
        {"an examined node clears a node parking before it",
         [](World& d) {
             // With an empty route list node B can carry nothing, but it was examined. That is
             // enough to drop the parking of node A, and the message is republished instead of
             // waiting there.
             d.nodeA.parks = {&d.nodeAPark, {}, true};
             d.nodeB.list.clear();
         },
         "republish"},
        {"the address's pool paused", [](World& d) { d.pool.parks = {&d.poolPark, {}, true}; }, "b1 connect"},
        {"a parking place that refuses keeps the message queued",
         [](World& d) {
             d.a.parks = {&d.aPark, {}, true};
             d.b.parks = {&d.bPark, {}, true};
             // A refusing place still notes the message it was offered. The outcome therefore
             // names the place, while successful() stays false and the message remains queued.
             d.aPark.refuse = true;
             d.bPark.refuse = true;
         },
         "park address {last} (successful 0)"},
    };
    for (auto const& c : cases) {
        World fresh;
        c.setup(fresh);
        auto deliverable = fresh.make(R"(,"ips":["127.0.0.2","127.0.0.3"],"tags":["t"])");
        // a message's own IPs are tried in a drawn order: "{last}" is the one tried last
        std::string expected = c.expected;
        if (auto at = expected.find("{last}"); at != std::string::npos)
            expected.replace(at, 6, text(deliverable->ips()[1]) == "127.0.0.2" ? "a" : "b");
        EXPECT_EQ(fresh.decide(deliverable), expected) << c.name;
    }
}

// Scores across and within routes: reuse > connect > queue, then the earlier time, then
// the smaller order; a later route wins a full tie.
TEST(Decision, ScoresPickTheBestRoute) {
    struct Case {
        char const* name;
        std::function<void(World&)> setup;
        char const* expected;
    } const cases[] = {
        {"reuse beats connect across routes",
         [](World& d) { d.b2.slot(Pipe::IDLING, T0 - 1); }, "b2 reuse 0"},
        {"connect beats queueing across routes",
         [](World& d) {
             // Leaves b1 nothing but the free place on its busy connection, which ranks below a
             // new connection on b2.
             d.b1.connectable = false;
             d.b1.slot(Pipe::BUSY, T0, 0);
         },
         "b2 connect"},
        {"within a route, free places come before a new connection",
         [](World& d) {
             // b1 could open a connection but fills the busy one first, the reverse of the order
             // across routes. b2 is closed to new connections, or its connect would win as in the
             // case before.
             d.b2.connectable = false;
             d.b1.slot(Pipe::BUSY, T0, 0);
         },
         "b1 enqueue 1"},
        {"the earlier time wins", [](World& d) { d.b1.connectAt = T0 + 5; }, "b2 connect"},
        {"a full tie goes to the later route", [](World&) {}, "b2 connect"},
        {"fewer recent connections win",
         [](World& d) { d.b2.recent = 3; }, "b1 connect"},
        {"the connection idle longest wins",
         [](World& d) {
             // The three have been idle for 1, 2 and 1 seconds. The earliest time wins, so index 1
             // is reused.
             d.b1.slot(Pipe::IDLING, T0 - 1);
             d.b1.slot(Pipe::IDLING, T0 - 2);
             d.b1.slot(Pipe::IDLING, T0 - 1);
         },
         "b1 reuse 1"},
        {"prefer_idle_connections takes the most recently active one",
         [](World& d) {
             // The flag turns the choice round: one idle second beats two, and index 0 is reused.
             d.nodeB.setting.connection.flags.set({Capacity::Flags::PREFER_IDLE_CONNECTIONS}, 1);
             d.b1.slot(Pipe::IDLING, T0 - 1);
             d.b1.slot(Pipe::IDLING, T0 - 2);
         },
         "b1 reuse 0"},
        {"an idle connection that times out before the attempt is left out",
         [](World& d) {
             // The connection's own limit of 5 s decides, not the 100 s of node B. Last active at
             // T0 - 1, it would end at T0 + 4, before the attempt at T0 + 10, so b1 opens a new
             // one.
             d.nodeB.setting.connection.connection_maxidletime = 100.0;
             d.b1.pipeNode.setting.connection.connection_maxidletime = 5.0;
             d.b1.attempt = T0 + 10;
             d.b2.attempt = T0 + 10;
             d.b2.connectable = false;
             d.b1.slot(Pipe::IDLING, T0 - 1);
         },
         "b1 connect"},
        {"an idle limit of 0 stands for an hour",
         [](World& d) {
             // Taken literally, 0 would rule out the connection for an attempt 100 s ahead. Read
             // as 3600 s it is still open by then and has a free place.
             d.nodeB.setting.connection.connection_maxidletime = 0.0;
             d.b1.attempt = T0 + 100;
             d.b2.connectable = false;
             d.b1.slot(Pipe::BUSY, T0, 0);
         },
         "b1 enqueue 1"},
        {"connection_minmessages 0 counts as 1",
         [](World& d) {
             // A minimum of 0 would leave no place on a connection and b1 would connect. Raised to
             // 1, it leaves the empty connection one place.
             d.nodeB.setting.connection.connection_minmessages = 0;
             d.b2.connectable = false;
             d.b1.slot(Pipe::BUSY, T0, 0);
         },
         "b1 enqueue 1"},
        {"an overfilled connection cannot cancel another's free places",
         [](World& d) {
             d.nodeB.setting.connection.connection_minmessages = 2;
             d.b2.connectable = false;
             auto filler = d.make();
             // This connection is already filled beyond the limit of 2. Added up as a negative
             // number it would cancel the places of the empty one below, so an overfull connection
             // has to count as zero.
             d.b1.slot(Pipe::BUSY, T0, 0, 4, filler);
             d.b1.slot(Pipe::BUSY, T0, 0, 0);
         },
         "b1 enqueue 2"},
        // a connection carries connection_maxmessages at most: places above it never count
        {"connection_minmessages above connection_maxmessages: no places beyond the maximum",
         [](World& d) {
             d.nodeB.setting.connection.connection_minmessages = 10;
             d.nodeB.setting.connection.connection_maxmessages = 3;
             d.b2.connectable = false;
             // The minimum alone would leave 10 - 3 = 7 places. The maximum lowers the limit to 3,
             // so 3 - 3 = 0 are left and a new connection is opened.
             d.b1.slot(Pipe::BUSY, T0, 3);
         },
         "b1 connect"},
        {"connection_minmessages above connection_maxmessages: filled up to the maximum",
         [](World& d) {
             d.nodeB.setting.connection.connection_minmessages = 10;
             d.nodeB.setting.connection.connection_maxmessages = 3;
             d.b2.connectable = false;
             // The limit is the smaller of 10 and 3, and one message leaves two places below it.
             // The 3 in the expected text equals that limit.
             d.b1.slot(Pipe::BUSY, T0, 1);
         },
         "b1 enqueue 3"},
        {"routes of a worse preference are not scored",
         [](World& d) {
             // b1 cannot connect now but still sets the level at preference 10. The idle
             // connection of b2 at 20, which would win on score, is not looked at and the message
             // waits.
             d.b1.connectable = false;
             d.b2.slot(Pipe::IDLING, T0 - 1);
             d.nodeB.list = {{10, &d.b1}, {20, &d.b2}};
         },
         "stays"},
        {"the node may not connect: nothing to score",
         [](World& d) { d.nodeB.connectable = false; }, "stays"},
    };
    for (auto const& c : cases) {
        World fresh;
        // Puts both routes on one preference, so that scores decide. This comes before setup,
        // which lets a case set them apart again.
        fresh.nodeB.list = {{10, &fresh.b1}, {10, &fresh.b2}};
        c.setup(fresh);
        auto deliverable = fresh.make(R"(,"ips":["127.0.0.3"])");
        EXPECT_EQ(fresh.decide(deliverable), c.expected) << c.name;
    }
}

// A message whose deadline is less than a second away gets no new connection (one was
// opened at the deadline instant, where not even a greeting comes in time); it still
// takes an idle one, or waits where it is and ends at its deadline there.
TEST(Decision, NoNewConnectionWithinASecondOfTheDeadline) {
    struct Case {
        char const* name;
        double left;  // seconds from the clock to the deadline
        bool idle;    // b1 has an idle connection
        char const* expected;
    } const cases[] = {
        {"half a second left", 0.5, false, "stays"},
        {"a second and a half left", 1.5, false, "b1 connect"},
        {"half a second left, an idle connection", 0.5, true, "b1 reuse 0"},
    };
    for (auto const& c : cases) {
        World w;
        // A single route, so a connection refused here cannot turn into one over b2 and hide the
        // refusal.
        w.nodeB.list = {{10, &w.b1}};
        // The deadline stays at T0 + 10 and the clock is placed before it: 0.5 left means T0 +
        // 9.5, inside the last second, and 1.5 left means T0 + 8.5, outside it.
        w.queues.clock().set(T0 + 10 - c.left);
        // An open connection has its greeting behind it, so the rule for the last second does not
        // keep the message off it.
        if (c.idle) w.b1.slot(Pipe::IDLING, T0);
        std::string deadline = Tavolen::Toolbox::DateTime(T0 + 10).sql();
        auto deliverable = w.make(R"(,"ips":["127.0.0.3"],"maxdelivertime":")" + deadline + R"(")");
        EXPECT_EQ(w.decide(deliverable), c.expected) << c.name;
    }
}

// An attempt "now" (time 0) reaches the connection as the current time.
TEST(Decision, CarriedOutAtARealTime) {
    World w;
    w.queues.clock().set(T0 + 7);
    auto deliverable = w.make(R"(,"ips":["127.0.0.3"])");
    // Built here and not through decide(), because the chosen score, route and node are read from
    // it afterwards.
    Status::Processor processor(&w.tree, deliverable, {});
    ASSERT_EQ(w.b1.calls, std::vector<std::string>{"b1 connect"});
    // The clock was moved off T0 first, so neither a 0 passed through nor the starting time would
    // match.
    EXPECT_EQ(w.b1.when_, T0 + 7);
    EXPECT_EQ(processor.best().kind, Status::Score::CONNECT);
    EXPECT_EQ(processor.bestRoute(), &w.b1);
    EXPECT_EQ(processor.bestNode(), &w.nodeB);
}

// The greylisting record, earlier attempts, offline and paused routes. Node B has b1
// (preference 10) and b2 (20); a route passed over before the level is set leaves the
// next preference open.
TEST(Decision, RoutesExcludedForTheMessage) {
    struct Case {
        char const* name;
        std::string extra;
        Status::Greylisted greylisted;
        bool tried;  // the message tried 127.0.0.3 -> 127.0.1.1 (b1) in this attempt
        std::function<void(World&)> setup;
        char const* expected;
    } const cases[] = {
        {"the record's remote IP only", "", {std::nullopt, Tavolen::Dns::IpAddress("127.0.1.2")}, false,
         [](World&) {}, "b2 connect"},
        {"the record's sending address only", "", {Tavolen::Dns::IpAddress("127.0.0.2"), std::nullopt}, false,
         [](World& d) { d.defaultPool.members = {&d.b, &d.a}; }, "a1 connect"},
        {"the record's address among the message's IPs", R"(,"ips":["127.0.0.3","127.0.0.2"])",
         {Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::IpAddress("127.0.1.2")}, false, [](World&) {},
         "a2 connect"},
        {"a record's address outside the message's IPs is no preference", R"(,"ips":["127.0.0.3"])",
         {Tavolen::Dns::IpAddress("127.0.0.2"), std::nullopt}, false, [](World&) {}, "b1 connect"},
        {"a pair tried before is no candidate", R"(,"ips":["127.0.0.3"])", {}, true,
         [](World& d) { d.nodeB.list = {{10, &d.b1}, {10, &d.b2}}; }, "b2 connect"},
        {"a fatal offline failure goes to the message", R"(,"ips":["127.0.0.3"])", {}, false,
         [](World& d) { d.b1.fail(true, false); }, "b1 untried | 19 | final"},
        {"unless the message tried that route already", R"(,"ips":["127.0.0.3"])", {}, true,
         [](World& d) { d.b1.fail(true, false); }, "b2 connect"},
        {"a failure with fallback passes the route over", R"(,"ips":["127.0.0.3"])", {}, false,
         [](World& d) { d.b1.fail(true, true); }, "b2 connect"},
        {"a failure that is not final holds back worse routes", R"(,"ips":["127.0.0.3"])", {}, false,
         [](World& d) { d.b1.fail(false, false); }, "stays"},
        {"a route paused for the message's tag", R"(,"ips":["127.0.0.3"],"tags":["t"])", {}, false,
         [](World& d) { d.b1.pausedTags = {"t"}; }, "b2 connect"},
        {"a route paused as a whole", R"(,"ips":["127.0.0.3"])", {}, false,
         [](World& d) { d.b1.pausedOwn = true; }, "b2 connect"},
    };
    for (auto const& c : cases) {
        World fresh;
        c.setup(fresh);
        auto deliverable = fresh.make(c.extra);
        // The pair has to be on the message before decide() runs, since that is where the decision
        // looks for routes already tried.
        if (c.tried)
            deliverable->results().attempts().add(Tavolen::Dns::IpAddress("127.0.0.3"),
                                                  Tavolen::Dns::IpAddress("127.0.1.1"));
        std::string got = fresh.decide(deliverable, c.greylisted);
        // outcome() leaves untried calls out, so one on b1 is put in front here, as in "b1 untried
        // | 19 | final".
        for (auto const& call : fresh.b1.calls)
            if (call.find("untried") != std::string::npos) got = "b1 untried | " + got;
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // the response rules kept with the failure are applied to the message
    World fresh;
    // A final failure without fallback is handed to the message without a new connection, and its
    // response rules have to run for this message too, once.
    fresh.b1.fail(true, false);
    auto deliverable = fresh.make(R"(,"ips":["127.0.0.3"])");
    fresh.decide(deliverable);
    EXPECT_EQ(fresh.tree.applier.applied, std::vector<std::string>{"connect"});
}

// Every route tried before: republished while attempts are left, else failed with 8.
TEST(Decision, AttemptsExhausted) {
    // A missing member or JSON null takes the configured default; anything else is read as a
    // number, so 2.9 gives 2, true gives 1 and an object or array 0. A limit of 0 means no limit,
    // which is why "0" republishes at attempt 9 despite a default of 2. Otherwise the message
    // fails once attempt reaches the limit: with 3 it goes on after attempt 2 and ends after 3.
    struct Case {
        char const* maxattempts;  // the member's JSON, or null: not there
        int attempt;              // of the last result
        std::int64_t fallback;    // the configured default
        char const* expected;
    } const cases[] = {
        {nullptr, 5, 0, "republish"},
        {nullptr, 2, 2, "8 | final"},
        {"null", 2, 2, "8 | final"},
        {"3", 2, 0, "republish"},
        {"3", 3, 0, "8 | final"},
        {"0", 9, 2, "republish"},
        {"true", 1, 0, "8 | final"},
        {"false", 1, 0, "republish"},
        {"2.9", 2, 0, "8 | final"},
        {"\"2\"", 2, 0, "8 | final"},
        {"\"3\"", 2, 0, "republish"},
        {"{}", 9, 1, "republish"},
        {"[1]", 9, 1, "republish"},
    };
    for (auto const& c : cases) {
        World fresh;
        fresh.tree.defaultAttempts = c.fallback;
        // The message arrives with one earlier result, whose attempt number is what the limit is
        // compared with.
        std::string extra = R"(,"ips":["127.0.0.3"],"results":[{"state":"rcptto","result":"error","time":1,"attempt":)" +
                            std::to_string(c.attempt) + "}]";
        // A null pointer leaves the member out altogether, while the text "null" writes it as JSON
        // null; both have to lead to the default.
        if (c.maxattempts) extra += std::string(R"(,"maxattempts":)") + c.maxattempts;
        auto deliverable = fresh.make(extra);
        // Marks both remote IPs as tried from the only sending address. With no pair left the
        // decision comes down to the limit on attempts.
        for (char const* remote : {"127.0.1.1", "127.0.1.2"})
            deliverable->results().attempts().add(Tavolen::Dns::IpAddress("127.0.0.3"),
                                                  Tavolen::Dns::IpAddress(remote));
        EXPECT_EQ(fresh.decide(deliverable), c.expected)
            << (c.maxattempts ? c.maxattempts : "(none)") << " attempt " << c.attempt;
    }
}

// The TLS judgement of one route (capacity modes 0-4, message demands 0-3).
TEST(DecisionTls, SecureTable) {
    auto strong = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipherList("ECDHE-RSA-AES256-GCM-SHA384").at(0));
    // Asserted first, because the STRONG and SELFSIGNED rows tell nothing if the suite does not
    // count as secure.
    ASSERT_TRUE(strong->secure());
    auto weak = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipher{});
    std::shared_ptr<Status::Certificate const> selfsigned;
    std::string dir = Testing::fixtureDir("tlscerts");
    // Without the fixture directory the certificate stays null; the SELFSIGNED rows are then
    // skipped and the others still run.
    if (!dir.empty())
        selfsigned = std::make_shared<Status::Certificate const>(
            std::make_unique<Tavolen::OpenSSL::Certificate>((dir + "/selfsigned.crt").c_str()),
            Tavolen::Dns::Hostname("mx.example.test", false), T0);

    // What is remembered about a route's TLS. NOTLS, FAILED and STALE fill the record of the route
    // as a whole, WEAK to EXPIRED the entry of one host name, and NONE leaves both empty.
    enum Facts { NONE, NOTLS, FAILED, STALE, WEAK, STRONG, SELFSIGNED, EXPIRED };
    // The two answers are independent. NOTLS in mode 2 with demand 1 is accepted but no candidate,
    // while WEAK in mode 0 with demand 2 is a candidate but not accepted.
    struct Case {
        Facts facts;
        int mode;
        int demand;
        bool accepted;
        bool candidate;
    } const cases[] = {
        {NONE, 0, 3, true, true},         // nothing known yet
        {NOTLS, 2, 1, true, false},       // no demand: accepted, but TLS is known to be missing
        {NOTLS, 3, 1, false, false},      // the capacity demands it
        {NOTLS, 0, 2, false, false},
        {FAILED, 0, 2, false, false},
        {STALE, 0, 2, true, true},        // a record past its time tells nothing
        {WEAK, 0, 2, false, true},
        {WEAK, 3, 1, true, true},         // "always" is met by any TLS at this point
        {WEAK, 4, 0, false, true},
        {STRONG, 0, 2, true, true},       // no certificate: a plain demand is met
        {STRONG, 0, 3, false, true},
        {STRONG, 4, 1, false, true},
        {SELFSIGNED, 0, 2, false, true},
        {SELFSIGNED, 1, 1, true, true},
        {EXPIRED, 0, 3, true, true},      // an entry past its time counts as unknown
    };
    // Written in upper case, while the entries below use lower case. The lookup has to ignore
    // case, or a row such as WEAK would read as unknown and be accepted.
    Tavolen::Dns::Hostname host("MX.example.test", false);
    for (auto const& c : cases) {
        if (c.facts == SELFSIGNED && !selfsigned) continue;
        Status::MtaIp::Security security;
        // operator[] creates the entry on first use and returns the same one afterwards. The rows
        // that never call this leave hosts empty, the state in which no host is known.
        auto entry = [&]() -> Status::MtaIp::Security::Used& {
            return security.hosts[Tavolen::Dns::Hostname("mx.example.test", false)];
        };
        switch (c.facts) {
        case NONE: break;
        case NOTLS: security.state = 1, security.offered = 2, security.until = T0 + 60; break;
        case FAILED: security.state = 2, security.offered = 1, security.until = T0 + 60; break;
        // Ended one second before the clock, which voids the record whatever state and offered
        // say.
        case STALE: security.state = 2, security.offered = 2, security.until = T0 - 1; break;
        case WEAK: entry().cipher = weak, entry().expires = T0 + 60; break;
        case STRONG: entry().cipher = strong, entry().expires = T0 + 60; break;
        case SELFSIGNED:
            entry().cipher = strong, entry().certificate = selfsigned, entry().expires = T0 + 60;
            break;
        case EXPIRED: entry().cipher = weak, entry().expires = T0 - 1; break;
        }
        // Starts as false, so a true can only come from secure().
        bool candidate = false;
        bool accepted = Status::Processor::secure(T0, c.mode, security, host, c.demand, candidate);
        EXPECT_EQ(accepted, c.accepted) << "facts " << c.facts << " mode " << c.mode << " demand " << c.demand;
        EXPECT_EQ(candidate, c.candidate) << "facts " << c.facts << " mode " << c.mode << " demand " << c.demand;
    }
}

TEST(DecisionScore, Comparison) {
    using Status::Score;
    // A Score lists its kind, time and order. REUSE at 9 beats CONNECT at 0, so times count only
    // within one kind, and the smaller order only at equal times. A full tie goes to the
    // challenger, which is how a later route wins. A default-made best loses even to QUEUE, so a
    // search can start from it.
    struct Case {
        Score challenger, best;
        bool beats;
    } const cases[] = {
        {{Score::REUSE, 9, 9, nullptr}, {Score::CONNECT, 0, 0, nullptr}, true},
        {{Score::QUEUE, 0, 0, nullptr}, {Score::CONNECT, 9, 9, nullptr}, false},
        {{Score::CONNECT, 1, 9, nullptr}, {Score::CONNECT, 2, 0, nullptr}, true},
        {{Score::CONNECT, 2, 0, nullptr}, {Score::CONNECT, 1, 9, nullptr}, false},
        {{Score::CONNECT, 1, 3, nullptr}, {Score::CONNECT, 1, 3, nullptr}, true},
        {{Score::CONNECT, 1, 4, nullptr}, {Score::CONNECT, 1, 3, nullptr}, false},
        {{Score::QUEUE, 0, 0, nullptr}, {}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(c.challenger.beats(c.best), c.beats);
}

// The cached sender copies the node's setting on the built-in defaults.
TEST(DecisionCachedSender, TakesTheNodeOnce) {
    StatusTest::Tree queues;
    Group group(&queues);
    Node node(&queues, &group, "127.0.0.2");
    node.setting.connection.connection_minmessages = 4;
    node.connectable = false;
    // The copy is taken at this point. The changes to the node that follow must not show, so the
    // cached values stay 4 and false.
    Status::CachedSender cached(node);
    node.setting.connection.connection_minmessages = 7;
    node.connectable = true;
    EXPECT_EQ(cached.capacity().connection.connection_minmessages.get(), 4);
    EXPECT_FALSE(cached.mayConnect());
    // The node never set this value, so it has to come from the built-in defaults.
    EXPECT_EQ(cached.capacity().connection.connection_maxmessages.get(),
              Capacity::Setting().connection.connection_maxmessages.get());
}

namespace {

// The next-message search over two nodes of route 127.0.0.2 -> 127.0.1.1.
class NextWorld : public World {
public:
    // Two nodes share route a1 and its one idle connection, the one a next message is sought for.
    // Node A belongs to group and node C to groupC, each with its own pool node, so every source
    // queue of one is separate from the other's. The order in nodes is the order of the search: A
    // first, then C.
    NextWorld() {
        nodes = {&nodeA, &nodeC};
        nodeA.list = {{10, &a1}};
        nodeC.list = {{10, &a1}};
        nodeC.pool = &poolNodeC;
        a1.slot(Pipe::IDLING, T0);
        connection = a1.slots.back().get();
    }
    // Puts a number into the document, by which the tests tell messages apart afterwards.
    Email::Deliverable numbered(int n, std::string const& extra = "") {
        return make(R"(,"n":)" + std::to_string(n) + extra);
    }
    // 0 stands for no message found, so the tests number theirs from 1.
    static long long number(Email::Deliverable const& d) { return d ? d->document().get("n").numeric() : 0; }
    // Messages that were held and then given back to the domain, in the order of their return.
    // None of them may be marked as waiting.
    std::vector<long long> requeued() const {
        std::vector<long long> out;
        for (auto const& [message, waiting] : domain.requeued) {
            EXPECT_FALSE(waiting);
            out.push_back(message->document().get("n").numeric());
        }
        return out;
    }

    Group groupC{&queues};
    PoolNode poolNodeC{&queues, &groupC.queueGroup, "c"};
    Node nodeC{&queues, &groupC, "127.0.0.2"};
    std::vector<Status::DecisionNode*> nodes;
    Pipe* connection = nullptr;
    // This and the two switches below are set by a case's setup and applied later by the loop of
    // the test, since the message does not exist yet while setup runs.
    std::string extra;
    bool tried = false;
    bool laterForC = false;
};

} // namespace

TEST(NextDelivery, PausedRouteFindsNothing) {
    NextWorld w;
    w.nodeA.queue().append(w.numbered(1));
    // A route paused as a whole ends the search before the queues are looked at. candidates stays
    // false although a message is there, and the message keeps its place.
    w.a1.pausedAll = true;
    Status::NextDelivery next(&w.tree, &w.a1, w.nodes, w.connection);
    EXPECT_FALSE(next.deliverable);
    EXPECT_FALSE(next.candidates);
    EXPECT_EQ(w.nodeA.queue().size(), 1u);
}

TEST(NextDelivery, LaterNodeOfEqualTimeReplacesTheHeldMessage) {
    NextWorld w;
    w.nodeA.queue().append(w.numbered(1));
    w.nodeC.queue().append(w.numbered(2));
    Status::NextDelivery next(&w.tree, &w.a1, w.nodes, w.connection);
    // Message 1 was taken from node A and held. Node C's own queue is of the same class and time,
    // so 2 replaces it, and 1 goes back through the domain instead of into A's queue, which is
    // left empty.
    EXPECT_EQ(NextWorld::number(next.deliverable), 2);
    EXPECT_EQ(w.requeued(), std::vector<long long>{1});
    EXPECT_EQ(w.nodeA.queue().size(), 0u);
    // The answer hands out the message already found, with the clock's time as its time; it does
    // not search again for another.
    auto answer = next.next();
    EXPECT_EQ(answer.when, T0);
    EXPECT_TRUE(answer.seen);
    EXPECT_EQ(answer.parcel.message(), next.deliverable.message());
}

TEST(NextDelivery, QueuesAndNodesPassedOver) {
    struct Case {
        char const* name;
        std::function<void(NextWorld&)> setup;
        long long found;
        // True when a message was there, even if none could be taken. In this table only the held
        // node gives false, because its queue is not looked at.
        bool candidates;
        std::size_t left;  // messages left in node A's queue
    } const cases[] = {
        {"next attempt beyond the idle limit",
         [](NextWorld& t) {
             // The connection has been idle since T0 and ends at T0 + 10, so an attempt at T0 + 11
             // comes too late for it. The next case, at T0 + 9, still fits.
             t.nodeA.setting.connection.connection_maxidletime = 10.0;
             t.a1.attempt = T0 + 11;
         },
         0, true, 1},
        {"next attempt within the idle limit",
         [](NextWorld& t) {
             t.nodeA.setting.connection.connection_maxidletime = 10.0;
             t.a1.attempt = T0 + 9;
         },
         1, true, 0},
        {"a node held by its own pause", [](NextWorld& t) { t.nodeA.held = true; }, 0, false, 1},
        {"tried over this pair", [](NextWorld& t) { t.tried = true; }, 0, true, 1},
        {"greylisted for another active sending IP",
         [](NextWorld& t) { t.extra = R"(,"nextattempt":{"from":"127.0.0.3"})"; }, 0, true, 1},
        {"greylisted for an inactive sending IP",
         [](NextWorld& t) { t.extra = R"(,"nextattempt":{"from":"127.0.0.9"})"; }, 1, true, 0},
        {"greylisted for another remote IP of the group",
         [](NextWorld& t) { t.extra = R"(,"nextattempt":{"to":"127.0.1.2"})"; }, 0, true, 1},
        {"greylisted for a remote IP outside the group",
         [](NextWorld& t) { t.extra = R"(,"nextattempt":{"to":"127.0.9.9"})"; }, 1, true, 0},
        {"the connection cannot carry it", [](NextWorld& t) { t.a1.pipeRoute.accepts = false; }, 0, true, 1},
    };
    for (auto const& c : cases) {
        NextWorld fresh;
        c.setup(fresh);
        auto message = fresh.numbered(1, fresh.extra);
        if (fresh.tried)
            message->results().attempts().add(Tavolen::Dns::IpAddress("127.0.0.2"),
                                              Tavolen::Dns::IpAddress("127.0.1.1"));
        fresh.nodeA.queue().append(message);
        // Node A alone is searched, so the size of its queue shows whether the message was taken.
        fresh.nodes = {&fresh.nodeA};
        Status::NextDelivery next(&fresh.tree, &fresh.a1, fresh.nodes, fresh.connection);
        EXPECT_EQ(NextWorld::number(next.deliverable), c.found) << c.name;
        EXPECT_EQ(next.candidates, c.candidates) << c.name;
        EXPECT_EQ(fresh.nodeA.queue().size(), c.left) << c.name;
    }
}

// Source classes: own queues (0) stop pool and group queues of later nodes; pool queues
// (1) stop group queues; a later node is skipped when its time is later than the held one.
TEST(NextDelivery, SourceClassesAndTimes) {
    struct Case {
        char const* name;
        std::function<void(NextWorld&)> setup;
        long long found;
        std::vector<long long> requeued;
    } const cases[] = {
        {"own queue first, then no pool queue of a later node",
         [](NextWorld& t) {
             // Message 1 comes from an own queue, class 0. The pool queue of node C is class 1 and
             // is not opened, so 2 stays in it and nothing is given back.
             t.nodeA.queue().append(t.numbered(1));
             t.poolNodeC.queue().append(t.numbered(2));
         },
         1, {}},
        {"but a later node's own queue",
         [](NextWorld& t) {
             // Both are own queues of equal time, so the later node wins and message 1 is given
             // back.
             t.nodeA.queue().append(t.numbered(1));
             t.nodeC.queue().append(t.numbered(2));
         },
         2, {1}},
        {"a pool queue stops later group queues",
         [](NextWorld& t) {
             // The find in a pool queue, class 1, keeps the group queue of node C, class 2, from
             // being opened.
             t.poolNode.queue().append(t.numbered(1));
             t.groupC.fractured.append(t.numbered(2));
         },
         1, {}},
        {"a pool queue of a later node replaces a pool find",
         [](NextWorld& t) {
             // Equal classes again: the pool queue of the later node replaces the held message.
             t.poolNode.queue().append(t.numbered(1));
             t.poolNodeC.queue().append(t.numbered(2));
         },
         2, {1}},
        {"group queue when nothing else",
         [](NextWorld& t) { t.groupC.fractured.append(t.numbered(3)); }, 3, {}},
        {"group queue, then a later pool queue",
         [](NextWorld& t) {
             // The held message comes from the lowest class, so the pool queue of node C is still
             // searched and its message takes over.
             t.group.fractured.append(t.numbered(3));
             t.poolNodeC.queue().append(t.numbered(4));
         },
         4, {3}},
        {"a later node whose time is later is skipped",
         [](NextWorld& t) {
             // The same queues as in the second case, where 2 replaced 1. Only the later time of
             // node C makes the difference here.
             t.nodeA.queue().append(t.numbered(1));
             t.nodeC.queue().append(t.numbered(2));
             t.laterForC = true;
         },
         1, {}},
    };
    for (auto const& c : cases) {
        NextWorld fresh;
        fresh.nodeA.pool = &fresh.poolNode;
        c.setup(fresh);
        if (fresh.laterForC) {
            // node C's next attempt lies 5 s after node A's
            fresh.a1.attemptFor = [&fresh](Status::Sender const& s) {
                // The sender is recognised by its address. 0.0 means now for node A, so T0 + 5
                // puts node C behind it.
                return &s == &fresh.nodeC ? T0 + 5 : 0.0;
            };
        }
        Status::NextDelivery next(&fresh.tree, &fresh.a1, fresh.nodes, fresh.connection);
        EXPECT_EQ(NextWorld::number(next.deliverable), c.found) << c.name;
        EXPECT_EQ(fresh.requeued(), c.requeued) << c.name;
    }
}
