// The delivery tree composed the way the application composes it (tests/status/
// tree_harness.h): a message handed to the root travels through its recipient domain,
// the domain group, the sending-address node, the route and a connection slot to a
// scripted sink on port 25 of a loopback address (needs root), and its result reaches
// the results queue.
#include <unistd.h>
#include <gtest/gtest.h>
#include "slotsinks.h"
#include "status/groups/domaingroup.h"
#include "status/mtas/mta.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"
#include "infolines.h"
#include "status/wiring/wiredtick.h"

namespace {

class Tree : public ::testing::Test {
protected:
    StatusTest::ConfigDb db;
};

// with a sink on port 25
class Sinks : public Tree {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (port 25)";
    }
};

// the one result of a document handed on
Tavolen::JSON::Value result(std::string const& document) {
    auto value = Tavolen::JSON::Parsed(document.c_str()).value();
    auto results = value["results"];
    EXPECT_EQ(results.size(), 1u) << document;
    return results.get(0);
}

} // namespace

TEST_F(Sinks, AMessageIsDeliveredFromTheChosenSendingAddressAndItsResultRecorded) {
    StatusTest::Sink sink("127.0.72.20", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.20");
    Harness tree(db);
    tree.start();

    auto message = tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    message.reset();
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1") && tree.root().deliveries().total() == 1; }))
        << ::testing::PrintToString(tree.source.calls());

    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"success", "ack 1"}));
    auto documents = tree.source.documents();
    ASSERT_EQ(documents.size(), 1u);
    auto first = result(documents[0]);
    EXPECT_EQ(first["code"].numeric(), 250) << first.str();

    auto data = sink.entries("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["peer"].str(), "127.0.0.1");
    EXPECT_EQ(data[0]["helo"].str(), "sender.test");
    EXPECT_EQ(data[0]["from"].str(), "from@example.com");
    EXPECT_EQ(data[0]["to"].get(0).str(), "to@sink.test");
    EXPECT_NE(data[0]["content"].str().find("body"), std::string::npos);
}

// A message that names two addresses waits in its group's own queue and leaves from the
// one that is a sending address; one that a slot let go of, requeued on the group,
// takes the connection the first one left idle.
TEST_F(Sinks, ARequeuedMessageTakesTheIdleConnection) {
    StatusTest::Sink sink("127.0.72.21", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.21");
    // idle connections stay long enough for the second message on a loaded machine
    db.capacity(1, "sink.test", 1000);
    db.run("update capacity set connection_maxidletime = 60 where id = 1");
    Harness tree(db);
    tree.start();

    ASSERT_TRUE(tree.root().add(tree.message("to@sink.test", R"(,"ips":["127.0.0.1","192.0.2.77"])")));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); })) << ::testing::PrintToString(tree.source.calls());
    Status::Domain* domain = tree.root().domains().find(Tavolen::Dns::Hostname("sink.test", false), false);
    ASSERT_NE(domain, nullptr);
    ASSERT_NE(domain->domaingroup(), nullptr);
    // the slot reports that it is idle after the message ended
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    auto* route = dynamic_cast<Status::TreeRoute*>(mta->route(Tavolen::Dns::IpAddress("127.0.72.21")));
    ASSERT_NE(route, nullptr);
    ASSERT_TRUE(tree.run([&] { return route->pipes().idle() == 1; }));

    domain->requeue(tree.message("again@sink.test", R"(,"ips":["127.0.0.1","192.0.2.77"])"), true);
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 2"); })) << ::testing::PrintToString(tree.source.calls());

    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"success", "ack 1", "success", "ack 2"}));
    auto data = sink.entries("data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1]["to"].get(0).str(), "again@sink.test");
    // one session (the sink's own start-up check connects from 127.0.0.1 as well)
    std::size_t greetings = 0;
    for (auto const& entry : sink.entries("command")) greetings += entry["line"].str().rfind("EHLO", 0) == 0;
    EXPECT_EQ(greetings, 1u);
}

// A refused recipient fails the message; the response rules of the recipient's group
// match the reply: their ids are recorded and their actions run on the result and the
// message.
TEST_F(Sinks, ARefusalTriggersTheGroupsResponseRules) {
    StatusTest::Sink sink("127.0.72.22", {"--rcpt", "550 5.1.1 no such user here"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.22");
    db.run(R"(insert into response_actions (id, name, action, value) values (3, 'a', 'setresultproperty', )"
           R"('{"property": "rule", "value": "seen"}'))");
    // one rule bound to the recipient domain, one for another domain
    db.run("insert into response_patterns (id, domain, pool_id, localip, pattern, name, type, priority, final) "
           "values (7, 'sink.test', -1, '', 'no such user', 'p', 'substr', 0, 0)");
    db.run("insert into response_patterns (id, domain, pool_id, localip, pattern, name, type, priority, final) "
           "values (8, 'other.test', -1, '', 'no such user', 'p', 'substr', 0, 0)");
    db.run(R"(insert into response_actions (id, name, action, value) values (4, 'b', 'setproperty', )"
           R"('{"property": "marked", "value": 1}'))");
    db.run("insert into response_patterns_actions (pattern_id, action_id, priority) values (7, 3, 0)");
    db.run("insert into response_patterns_actions (pattern_id, action_id, priority) values (7, 4, 1)");
    Harness tree(db);
    tree.start();

    ASSERT_TRUE(tree.root().add(tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])")));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); })) << ::testing::PrintToString(tree.source.calls());

    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"failures", "ack 1"}));
    auto documents = tree.source.documents();
    ASSERT_EQ(documents.size(), 1u);
    auto failure = result(documents[0]);
    EXPECT_EQ(failure["code"].numeric(), 550) << failure.str();
    EXPECT_EQ(failure["patterns-triggered"].str(), "[ 7 ]") << failure.str();
    EXPECT_EQ(failure["rule"].str(), "seen") << failure.str();
    // the action on the message changed the document that was handed on
    EXPECT_EQ(Tavolen::JSON::Parsed(documents[0].c_str()).value()["marked"].numeric(), 1) << documents[0];
}

// Nobody listens on the remote address: the connection is refused and the route goes
// offline. The message comes back with the failure recorded; as the pair it tried is
// its group's only route, the decision finds no other and hands it back to the outbox
// for a later try.
TEST_F(Tree, ARefusedConnectionTakesTheRouteOffline) {
    db.override("closed.test", "127.0.72.23");
    Harness tree(db);
    tree.start();

    auto message = tree.message("to@closed.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    Status::TreeRoute* route = nullptr;
    ASSERT_TRUE(tree.run([&] {
        route = dynamic_cast<Status::TreeRoute*>(mta->route(Tavolen::Dns::IpAddress("127.0.72.23")));
        return route && route->offline() && route->pipes().empty() && tree.source.heard("outbox retry");
    })) << ::testing::PrintToString(tree.source.calls());
    message.reset();
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); }));
    EXPECT_EQ(route->counters().errors.total().value(), 1u);
    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"outbox retry", "ack 1"}));
    auto failure = result(tree.source.documents().at(0));
    EXPECT_STREQ(failure["state"].c_str(), "connect") << failure.str();
    Status::Domain* domain = tree.root().domains().find(Tavolen::Dns::Hostname("closed.test", false), false);
    ASSERT_TRUE(domain && domain->group());
    EXPECT_EQ(domain->group()->queued(), 0u);
}

// The root's tick on the wired tree: the minute report counts the registries' nodes, and
// a cleanup pass removes the recipient domain once nothing needs it, then the sending
// address's route and pair node, the group and its remote IP.
TEST_F(Tree, TheTickReportsTheTreeAndItsPassRemovesAnUnusedDomain) {
    db.override("closed.test", "127.0.72.23");
    Harness tree(db);
    tree.start();
    auto message = tree.message("to@closed.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    message.reset();
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); }));

    StatusTest::InfoLines log;
    Status::Clock& clock = tree.root().clock();
    clock.set(clock.now());
    Status::WiredTick wired(&tree.root(), &tree.registries(), nullptr, nullptr);
    clock.advance(60);
    wired.tick().onExpired();
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    std::string const counts = " pools, 1 domaingroups, 1 MTA domaingroups, 1 domains, and 1 Remote IPs";
    EXPECT_NE(lines[0].find(counts), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[Connections] 0 outgoing, and 0 incoming");
    EXPECT_EQ(lines[2], "[Cleanup] Started");
    // an hour on, the domain is no longer kept
    clock.advance(3600);
    for (int step = 0; step < 20 && wired.tick().cleaner(); ++step) wired.tick().cleanup();
    EXPECT_EQ(wired.tick().cleaner(), nullptr);
    EXPECT_EQ(tree.root().domains().size(), 0u);
    lines = log.take();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[Cleanup] Finished");
    EXPECT_NE(lines[1].find(" pools, 0 domaingroups, 0 MTA domaingroups, 0 domains, and 0 Remote IPs"),
              std::string::npos)
        << lines[1];
    clock.follow();
}

// The same with the message's last attempt ("maxattempts" 1): once the refused route is
// out of the way, nothing is left for this attempt and the message fails.
TEST_F(Tree, ARefusedConnectionOnTheLastAttemptFailsTheMessage) {
    db.override("closed.test", "127.0.72.23");
    Harness tree(db);
    tree.start();

    ASSERT_TRUE(tree.root().add(tree.message("to@closed.test", R"(,"ips":["127.0.0.1"],"maxattempts":1)")));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); })) << ::testing::PrintToString(tree.source.calls());
    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"failures", "ack 1"}));
    auto results = Tavolen::JSON::Parsed(tree.source.documents().at(0).c_str()).value()["results"];
    ASSERT_EQ(results.size(), 2u) << results.str();
    EXPECT_STREQ(results.get(0)["state"].c_str(), "connect") << results.str();
    EXPECT_EQ(results.get(1)["description"].str(), "Message attempts exhausted before delivery") << results.str();
}

// A message that names a pool waits in the pool's node for its group and leaves from a
// sending address of that pool (here towards an address where nobody listens).
TEST_F(Tree, AMessageOfAPoolLeavesFromThePoolsAddress) {
    db.override("closed.test", "127.0.72.24");
    db.run("insert into pools (id, name, description) values (4, 'p1', '')");
    db.run("insert into pool_ips (pool_id, localip) values (4, '127.0.0.1')");
    Harness tree(db);
    tree.start();

    auto message = tree.message("to@closed.test", R"(,"pool":"p1")");
    ASSERT_TRUE(tree.root().add(message));
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    ASSERT_NE(mta, nullptr);
    ASSERT_NE(mta->pool(), nullptr);
    EXPECT_EQ(mta->pool()->name(), "p1");
    ASSERT_TRUE(tree.run([&] {
        auto* route = dynamic_cast<Status::TreeRoute*>(mta->route(Tavolen::Dns::IpAddress("127.0.72.24")));
        return route && route->offline() && route->pipes().empty() && message->results().value().size() == 1;
    }));

    Status::Domain* domain = tree.root().domains().find(Tavolen::Dns::Hostname("closed.test", false), false);
    ASSERT_TRUE(domain && domain->domaingroup());
    Status::DomainGroup const* group = domain->domaingroup();
    ASSERT_EQ(group->pools().size(), 1u);
    ASSERT_EQ(group->mtas().size(), 1u);
}

// What a refusing server makes of the message: a temporary reply leaves it for a later
// try (back to the outbox with a retry), a permanent one fails it.
TEST_F(Sinks, RepliesDecideBetweenRetryAndFailure) {
    struct Case {
        char const* address;
        char const* reply;
        char const* call;
        int code;
        char const* status;
    };
    Case const cases[] = {
        {"127.0.72.25", "451 4.7.1 try again later", "outbox retry", 451, "4.7.1"},
        {"127.0.72.26", "550 5.1.1 no such user here", "failures", 550, "5.1.1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        StatusTest::Sink sink(c.address, {"--rcpt", c.reply});
        ASSERT_TRUE(sink.ready());
        StatusTest::ConfigDb fresh;
        fresh.override("sink.test", c.address);
        Harness tree(fresh);
        tree.start();
        ASSERT_TRUE(tree.root().add(tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])")));
        ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); }))
            << ::testing::PrintToString(tree.source.calls());
        EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{c.call, "ack 1"}));
        auto answer = result(tree.source.documents().at(0));
        EXPECT_EQ(answer["code"].numeric(), c.code) << answer.str();
        EXPECT_EQ(answer["status"].str(), c.status) << answer.str();
        EXPECT_STREQ(answer["state"].c_str(), "rcptto") << answer.str();
        EXPECT_EQ(sink.connections("127.0.0.1"), 2) << "the sink's own check and one session";
    }
}

// Two remote addresses for the domain, one of them refusing connections: the route to
// it goes offline and the message leaves over the other one.
TEST_F(Sinks, ARefusedRouteIsLeftForTheOther) {
    StatusTest::Sink sink("127.0.72.27", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.27");
    db.override("sink.test", "127.0.72.28");
    Harness tree(db);
    tree.start();

    auto message = tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("success"); }))
        << ::testing::PrintToString(tree.source.calls());
    auto results = message->results().value();
    ASSERT_EQ(results.size(), 2u) << results.str();
    EXPECT_STREQ(results.get(0)["state"].c_str(), "connect") << results.str();
    EXPECT_EQ(results.get(1)["code"].numeric(), 250) << results.str();
    Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    auto* refused = dynamic_cast<Status::TreeRoute*>(mta->route(Tavolen::Dns::IpAddress("127.0.72.28")));
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->offline());
    EXPECT_EQ(sink.entries("data").size(), 1u);
}

// Messages the decision settles without opening a connection (nobody listens on the
// domain's address, so any attempt would show as a connection error).
TEST_F(Tree, DecisionsWithoutASession) {
    struct Case {
        char const* name;
        char const* extra;      // message members
        char const* rule;       // an error rule's code and extended code, or none
        char const* call;       // what the source hears (failures: final)
        char const* state;
        char const* description;
    };
    Case const cases[] = {
        {"an address that is not a sending address", R"(,"ips":["127.0.0.9"])", nullptr, "failures", "bind",
         "No matching source IP address available"},
        {"a pool that does not exist", R"(,"pool":"nosuch")", nullptr, "failures", "bind",
         "No matching pool available"},
        {"a temporary error rule", R"(,"ips":["127.0.0.1"])", "451, '4.7.1'", "outbox retry", "process", "held back"},
        {"a permanent error rule", R"(,"ips":["127.0.0.1"])", "554, '5.7.1'", "failures", "process", "held back"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StatusTest::ConfigDb fresh;
        fresh.override("closed.test", "127.0.72.29");
        if (c.rule)
            fresh.run(std::string("insert into errors (id, server, pool_id, localip, domain, tag, code, extended, "
                                  "description) values (5, 0, -1, '', 'closed.test', '', ") +
                      c.rule + ", 'held back')");
        Harness tree(fresh);
        tree.start();
        auto message = tree.message("to@closed.test", c.extra);
        ASSERT_TRUE(tree.root().add(message));
        message.reset();
        ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); }))
            << ::testing::PrintToString(tree.source.calls());
        EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{c.call, "ack 1"}));
        auto answer = result(tree.source.documents().at(0));
        EXPECT_STREQ(answer["state"].c_str(), c.state) << answer.str();
        EXPECT_EQ(answer["description"].str(), c.description) << answer.str();
        EXPECT_EQ(tree.connections.outgoing(), 0u);
        if (Status::Mta* mta = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"))) {
            if (auto* route = dynamic_cast<Status::TreeRoute*>(mta->route(Tavolen::Dns::IpAddress("127.0.72.29")))) {
                EXPECT_EQ(route->counters().connects.total().value() + route->counters().errors.total().value(), 0u);
            }
        }
    }
}

// A message that demands verified TLS, towards a server whose certificate is signed by
// nobody but itself: the connection teaches the route the server's TLS facts under the
// name it connected to, and the message fails at once (no going back to its domain and
// reconnecting), for now: it is retried later (a certificate may be renewed before its
// deadline). The next such message finds the same facts in the decision and fails
// without a connection, for now too.
TEST_F(Sinks, VerifiedTlsToASelfSignedServerFailsAfterOneConnection) {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    StatusTest::Sink sink("127.0.72.34", {"--tls", dir + "/selfsigned.crt", dir + "/server.key"});
    ASSERT_TRUE(sink.ready());
    db.override("tls.test", "127.0.72.34");
    Harness tree(db);
    tree.start();

    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tree.root().add(tree.message(
            "to@tls.test", R"(,"ips":["127.0.0.1"],"security":"verified","message-id":"tls)" + std::to_string(i) +
                               R"(@test")")));
        ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack " + std::to_string(i)); }))
            << ::testing::PrintToString(tree.source.calls());
        auto documents = tree.source.documents();
        ASSERT_EQ(documents.size(), std::size_t(i));
        auto failure = result(documents.back());
        EXPECT_EQ(failure["description"].str().rfind("STARTTLS supported but with insufficient security", 0), 0u)
            << failure.str();
    }
    EXPECT_EQ(tree.source.calls(), (std::vector<std::string>{"outbox retry", "ack 1", "outbox retry", "ack 2"}));
    // the sink's own start-up check and one session
    EXPECT_EQ(sink.connections("127.0.0.1"), 2);
}
