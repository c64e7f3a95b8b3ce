// Many messages through the whole server, and the faults an operator must survive: every
// message ends in exactly one final result (success or failure queue), the peers hold
// exactly the delivered ones, and nothing is lost when a peer resets its connections or
// the server itself is killed and started again.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::changeConfiguration;
using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;

namespace {

std::string const quickRetries = "retry-interval: 2\nmax-attempts: 2\n";

// every session the peers saw has ended
bool sessionsEnded(Stage const& stage) {
    long open = 0;
    for (auto const& line : stage.events()) {
        if (line.find("\"event\": \"connect\"") != std::string::npos) ++open;
        if (line.find("\"event\": \"end\"") != std::string::npos) --open;
    }
    return open == 0;
}

} // namespace

TEST(Delivery, MixedMessagesEachEndOnceAndThePeersHoldTheDelivered) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(quickRetries)) << stage.serverErrors() << stage.log();

    // 2 KB and 100 KB messages to the eight accepting domains, the STARTTLS peer and the
    // three that never take them (refused for good, refused for now, dropped in DATA)
    std::map<std::string, std::string> outcome;  // id → "delivered" or the last code class
    std::vector<std::string> documents;
    int n = 0;
    auto add = [&](std::string const& domain, std::string const& expected) {
        std::string id = "m" + std::to_string(n);
        documents.push_back(document(id, "user" + std::to_string(n) + "@" + domain, n % 2 ? 100 * 1024 : 2048));
        outcome[id] = expected;
        ++n;
    };
    for (int round = 0; round < 6; ++round)
        for (int d = 1; d <= 8; ++d) add("a" + std::to_string(d) + ".test", "delivered");
    for (int i = 0; i < 4; ++i) add("tls.test", "delivered");
    for (int i = 0; i < 3; ++i) add("permfail.test", "failed");
    for (int i = 0; i < 3; ++i) add("tempfail.test", "failed");
    for (int i = 0; i < 2; ++i) add("drop.test", "failed");
    ASSERT_TRUE(stage.publish(documents));

    Finals finals;
    EXPECT_TRUE(eventually(180, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << " of " << documents.size() << "\n" << stage.log();
    // a little longer: nothing more may come
    std::this_thread::sleep_for(std::chrono::seconds(5));
    finals.take(stage);

    EXPECT_TRUE(finals.twice.empty());
    std::map<std::string, bool> secured;
    auto taken = stage.taken(&secured);
    for (auto const& [id, expected] : outcome) {
        bool delivered = finals.success.count(id) == 1;
        bool failed = finals.failure.count(id) == 1;
        EXPECT_NE(delivered, failed) << id;
        if (expected == "delivered") {
            EXPECT_TRUE(delivered) << id << (failed ? finals.failure[id].str() : std::string());
            EXPECT_EQ(taken[id], 1) << id;
        } else {
            EXPECT_TRUE(failed) << id;
            EXPECT_EQ(taken.count(id), 0u) << id;
        }
    }
    EXPECT_EQ(taken.size(), std::size_t(52));
    // the STARTTLS peer took its messages over TLS only
    for (auto const& [id, tls] : secured) {
        if (finals.success.count(id) && finals.success[id]["recipient"].str().find("@tls.test") != std::string::npos) {
            EXPECT_TRUE(tls) << id;
        }
    }
    // the permanent refusal is final at once; the temporary ones end after their two
    // attempts with the server's own final result
    for (auto const& [id, result] : finals.failure) {
        std::string recipient = result["recipient"].str();
        auto const& results = result["results"];
        ASSERT_GT(results.size(), 0u) << result.str();
        if (recipient.find("@permfail.test") != std::string::npos) {
            EXPECT_EQ(results.size(), 1u) << result.str();
            EXPECT_EQ(results.get(0)["code"].numeric(), 550) << result.str();
        } else {
            ASSERT_EQ(results.size(), 3u) << result.str();
            EXPECT_EQ(results.get(0)["status"].str().substr(0, 2), "4.") << result.str();
            EXPECT_EQ(results.get(1)["status"].str().substr(0, 2), "4.") << result.str();
            EXPECT_EQ(results.get(2)["state"].str(), "process") << result.str();
        }
    }
    // the results queue (rabbitmq-results) holds one document per finished message, as
    // docs/settings.md says, with every attempt in it: not one per attempt
    std::map<std::string, std::size_t> results;
    for (auto const& body : stage.drain("results")) {
        Tavolen::JSON::Parsed parsed(body);
        std::string id = parsed.value()["id"].str();
        auto const& final = finals.success.count(id) ? finals.success[id] : finals.failure[id];
        EXPECT_EQ(parsed.value()["results"].size(), final["results"].size()) << body;
        ++results[id];
    }
    EXPECT_EQ(results.size(), outcome.size());
    for (auto const& [id, copies] : results) EXPECT_EQ(copies, 1u) << id;
    auto outbox = stage.state("outbox");
    EXPECT_EQ(outbox.first, 0);
    EXPECT_EQ(outbox.second, 0);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_EQ(stage.log().find("[Critical]"), std::string::npos) << stage.log();
}

// A peer that resets every connection: the other messages are delivered meanwhile, and
// each of its own fails for good within its delivery time (20 s here): after its two
// attempts ("attempts exhausted"), or at its deadline while it waits for a route that the
// resets took offline for longer ("expired"). None is lost, none stays queued.
TEST(Faults, PeerResettingConnections) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(quickRetries + "max-delivertime: 20\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 10; ++i) {
        documents.push_back(document("r" + std::to_string(i), "user@reset.test", 2048));
        documents.push_back(document("g" + std::to_string(i), "user@a3.test", 2048));
    }
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    // the deadline ends every message of the resetting peer some 20 s after it was taken
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    EXPECT_GE(stage.events().size(), 2u);  // the peer was tried
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);

    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(finals.success.size(), 10u);
    for (auto const& [id, result] : finals.success) EXPECT_EQ(id[0], 'g') << result.str();
    EXPECT_EQ(stage.taken().size(), 10u);
    std::map<std::string, std::string> queued = stage.drainQueued();
    EXPECT_TRUE(queued.empty()) << stage.queues();
    std::size_t exhausted = 0, expired = 0;
    for (int i = 0; i < 10; ++i) {
        std::string id = "r" + std::to_string(i);
        ASSERT_EQ(finals.failure.count(id), 1u) << id;
        auto const& results = finals.failure[id]["results"];
        ASSERT_GE(results.size(), 1u) << finals.failure[id].str();
        // every try met a lost or refused connection, a temporary fault (an attempt may
        // try several sending addresses); the last entry is the server's own final word
        for (std::size_t n = 0; n + 1 < results.size(); ++n)
            EXPECT_EQ(results.get(n)["status"].str(), "4.4.1") << finals.failure[id].str();
        auto const& last = results.get(results.size() - 1);
        EXPECT_EQ(last["state"].str(), "process") << finals.failure[id].str();
        EXPECT_EQ(last["status"].str(), "5.4.7") << finals.failure[id].str();
        std::string text = last["description"].str();
        if (text == "Message attempts exhausted before delivery") {
            ++exhausted;
        } else {
            ++expired;
            // it names the failure of its last attempt, if it had one
            if (results.size() > 1)
                EXPECT_TRUE(text.starts_with("Message expired before delivery (last temporary failure: 4.4.1 "))
                    << finals.failure[id].str();
            else EXPECT_EQ(text, "Message expired before delivery") << finals.failure[id].str();
        }
    }
    RecordProperty("attempts exhausted", int(exhausted));
    RecordProperty("expired", int(expired));
}

// The server killed (SIGKILL) in the middle of the run and started again on the same
// settings and database: every message reaches the peer with its success result or is
// still in a queue of the broker; a message taken but not yet acknowledged when the server
// died may come twice (at least once), and the test reports how many did. Messages that
// the killed server had parked in its temporary queues are taken up by the next one:
// none may be left there ("stranded"), every message is delivered within the test. A third
// of the messages go to a slow peer (half a second for each), so that the kill finds
// deliveries on the wire and in the prefetch window whatever the build's speed.
TEST(Faults, KilledMidRunAndStartedAgain) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // a first run declares the queues; the messages wait in the outbox for the second
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    int const count = 300;
    std::vector<std::string> documents;
    for (int i = 0; i < count; ++i) {
        std::string domain = i % 3 == 0 ? "capa.test" : "a" + std::to_string(i % 8 + 1) + ".test";
        documents.push_back(document("k" + std::to_string(i), "user@" + domain, 2048));
    }
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    EXPECT_TRUE(eventually(120, [&] { return stage.received().size() >= 20; })) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGKILL), 1000 + SIGKILL);
    std::size_t before = stage.received().size();
    ::unlink(stage.file("postvane.pid").c_str());
    // the kill came while deliveries were unsettled: the broker gave them back
    EXPECT_LT(before, std::size_t(count));
    EXPECT_GT(stage.state("outbox").first, 0) << stage.queues();

    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    Finals finals;
    std::map<std::string, int> taken;
    // until every message is delivered, or nothing moves for 20 s
    std::size_t last = 0;
    auto moved = std::chrono::steady_clock::now();
    eventually(240, [&] {
        finals.take(stage);
        taken = stage.taken();
        if (taken.size() != last) {
            last = taken.size();
            moved = std::chrono::steady_clock::now();
        }
        return taken.size() >= std::size_t(count) || std::chrono::steady_clock::now() - moved > std::chrono::seconds(20);
    });
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);
    std::map<std::string, std::string> queued = stage.drainQueued();  // id → queue
    // what the server rejected for good (none of these may be)
    for (auto const& body : stage.drain("dead-letters"))
        queued[Tavolen::JSON::Parsed(body).value()["id"].str()] = "dead-letters";
    int duplicates = 0, stranded = 0;
    for (auto const& [id, times] : taken) duplicates += times - 1;
    for (int i = 0; i < count; ++i) {
        std::string id = "k" + std::to_string(i);
        bool delivered = taken.count(id) && finals.success.count(id);
        std::string where = queued.count(id)            ? " still in " + queued[id]
                            : finals.success.count(id) ? " lost: a success result, but no peer has it"
                            : finals.failure.count(id) ? " failed: " + finals.failure[id].str()
                                                       : " lost";
        EXPECT_TRUE(delivered) << id << where << "\n" << stage.queues();
        if (!delivered && queued.count(id) && queued[id] != "outbox") ++stranded;
    }
    EXPECT_EQ(stranded, 0);
    EXPECT_TRUE(finals.failure.empty());
    RecordProperty("taken before the kill", int(before));
    RecordProperty("delivered twice", duplicates);
    RecordProperty("stranded", stranded);
    std::cout << "taken before the kill: " << before << ", delivered: " << taken.size() << ", twice: " << duplicates
              << ", stranded in parking queues: " << stranded << std::endl;
}

// A name server that never answers for one domain: the other domains' messages are
// delivered meanwhile; that domain's lookup gives up after the resolver's time-out (5 s
// here), its messages meet the failed lookup on each of their two attempts and fail for
// good ("attempts exhausted"); none stays queued, and the server still stops in order.
TEST(Faults, NameServerTimingOutForOneDomain) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(quickRetries + "dns-timeout: 5\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 5; ++i) {
        documents.push_back(document("s" + std::to_string(i), "user@slowdns.test", 2048));
        documents.push_back(document("g" + std::to_string(i), "user@a5.test", 2048));
    }
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors() << stage.log();
    finals.take(stage);
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(finals.success.size(), 5u);
    for (auto const& [id, result] : finals.success) EXPECT_EQ(id[0], 'g') << result.str();
    EXPECT_TRUE(stage.drain("outbox").empty());
    for (int i = 0; i < 5; ++i) {
        std::string id = "s" + std::to_string(i);
        ASSERT_EQ(finals.failure.count(id), 1u) << id;
        auto const& results = finals.failure[id]["results"];
        ASSERT_EQ(results.size(), 3u) << finals.failure[id].str();
        for (std::size_t n = 0; n < 2; ++n)
            EXPECT_EQ(results.get(n)["status"].str().substr(0, 2), "4.") << finals.failure[id].str();
        EXPECT_EQ(results.get(2)["state"].str(), "process") << finals.failure[id].str();
        EXPECT_NE(results.get(2)["description"].str().find("exhausted"), std::string::npos) << finals.failure[id].str();
    }
}

// A sending address renamed in the configuration database while the server runs: the
// next new connection greets with the new name, without a restart. (A connection that
// is already open keeps the greeting it made while messages keep it busy: the message
// after the change waits until the old connection has ended.)
TEST(Faults, ConfigurationChangedWhileRunning) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("database-ttl: 2\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("before", "user@a6.test", 2048)}));
    ASSERT_TRUE(eventually(90, [&] { return stage.received().size() >= 1; })) << stage.log();
    ASSERT_NE(stage.received()[0].find("\"helo\": \"mta"), std::string::npos) << stage.received()[0];

    ASSERT_TRUE(changeConfiguration(stage, "update mtanames set name = replace(name, 'mta', 'renamed');"))
        << stage.problem() << stage.log();
    ASSERT_TRUE(eventually(90, [&] { return sessionsEnded(stage); })) << stage.log();
    ASSERT_TRUE(stage.publish({document("after", "user@a6.test", 2048)}));
    ASSERT_TRUE(eventually(90, [&] { return stage.received().size() >= 2; })) << stage.log();
    std::string after = stage.received()[1];
    EXPECT_NE(after.find("\"helo\": \"renamed"), std::string::npos) << after;
    EXPECT_NE(after.find("<after@"), std::string::npos) << after;
    EXPECT_TRUE(stage.serverRunning());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Pause rows for recipient domains added to the configuration database while the server
// runs: the paused domains' messages wait (no result, nothing at the peer) while another
// domain's are delivered; removing the rows lets them go, all without a restart. One
// paused domain has its group in the tree already, the other is met only after the pause.
TEST(Faults, DomainPausedAndResumedWhileRunning) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("database-ttl: 2\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("first", "user@a3.test", 2048)}));
    ASSERT_TRUE(eventually(90, [&] { return stage.received().size() >= 1; })) << stage.log();

    ASSERT_TRUE(changeConfiguration(stage, "insert into paused (server, localip, target, tag, expire) values "
                                           "(0, '', 'a3.test', '', 0), (0, '', 'a4.test', '', 0);"))
        << stage.problem() << stage.log();
    // by id prefix: the known paused domain, the new paused domain, the one going on
    std::map<std::string, std::string> const domains{{"k", "a3.test"}, {"n", "a4.test"}, {"g", "a5.test"}};
    std::vector<std::string> documents;
    for (int i = 0; i < 4; ++i)
        for (auto const& [prefix, domain] : domains)
            documents.push_back(document(prefix + std::to_string(i), "user" + std::to_string(i) + "@" + domain, 2048));
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    auto delivered = [&](std::string const& prefix) {
        finals.take(stage);
        for (int i = 0; i < 4; ++i)
            if (finals.success.count(prefix + std::to_string(i)) == 0) return false;
        return true;
    };
    EXPECT_TRUE(eventually(90, [&] { return delivered("g"); })) << finals.size() << "\n" << stage.log();
    // a while longer: the paused domains' messages still wait
    std::this_thread::sleep_for(std::chrono::seconds(5));
    finals.take(stage);
    auto taken = stage.taken();
    for (int i = 0; i < 4; ++i) {
        for (std::string paused : {"k", "n"}) {
            paused += std::to_string(i);
            EXPECT_EQ(taken.count(paused), 0u) << paused;
            EXPECT_EQ(finals.success.count(paused) + finals.failure.count(paused), 0u) << paused;
        }
        EXPECT_EQ(taken["g" + std::to_string(i)], 1) << i;
    }

    ASSERT_TRUE(changeConfiguration(stage, "delete from paused;")) << stage.problem() << stage.log();
    EXPECT_TRUE(eventually(90, [&] { return delivered("k") && delivered("n"); }))
        << finals.size() << "\n" << stage.queues() << stage.log();
    taken = stage.taken();
    for (auto const& document : documents) {
        std::string id = Tavolen::JSON::Parsed(document).value()["id"].str();
        EXPECT_EQ(taken[id], 1) << id;
    }
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_TRUE(finals.failure.empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}
