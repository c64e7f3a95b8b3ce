// Outcomes that the broker will not take, in the whole server: a result queue that refuses
// publishes (full, rejecting what comes) never makes a message go to its peer twice; the
// messages wait, with their results, until the queue takes them again.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;
using Acceptance::count;

namespace {

struct Refusing {
    char const* name;
    // the queues that refuse every publish
    char const* pattern;
};

class RefusedOutcomes : public ::testing::TestWithParam<Refusing> {};

TEST_P(RefusedOutcomes, EachMessageGoesOnceAndItsResultsArriveWhenTheQueueTakesThem) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string output;
    ASSERT_EQ(stage.brokerScript(std::string("ctl set_policy refusing '") + GetParam().pattern +
                                     "' '{\"max-length\": 0, \"overflow\": \"reject-publish\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    std::vector<std::string> documents;
    std::set<std::string> ids;
    for (int n = 0; n < 40; ++n) {
        std::string id = "held" + std::to_string(n);
        documents.push_back(document(id, "user" + std::to_string(n) + "@a" + std::to_string(n % 8 + 1) + ".test", 2048));
        ids.insert(id);
    }
    ASSERT_TRUE(stage.publish(documents));
    std::string const held = "messages held until theirs are published";
    EXPECT_TRUE(eventually(120, [&] { return stage.log().find(held) != std::string::npos; })) << stage.log();
    // a while with the queue refusing: no attempt is made again for want of its outcome
    // (and the outbox is not taken from meanwhile: not every message need have gone)
    std::this_thread::sleep_for(std::chrono::seconds(15));
    auto taken = stage.taken();
    EXPECT_GE(taken.size(), 1u);
    for (auto const& [id, copies] : taken) EXPECT_EQ(copies, 1) << id;
    std::string log = stage.log();
    // the state is told a few times, not once per message
    EXPECT_LE(count(log, held), 2u) << log;
    EXPECT_EQ(count(log, "lost, message-id"), 0u) << log;

    ASSERT_EQ(stage.brokerScript("ctl clear_policy refusing", &output), 0) << output;
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= ids.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    std::map<std::string, int> results;
    EXPECT_TRUE(eventually(30, [&] {
        for (auto const& body : stage.drain("results")) ++results[Tavolen::JSON::Parsed(body).value()["id"].str()];
        return results.size() >= ids.size();
    }));
    for (auto const& id : ids) {
        EXPECT_EQ(finals.success.count(id), 1u) << id;
        EXPECT_EQ(results[id], 1) << id;
    }
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(results.size(), ids.size());
    taken = stage.taken();
    for (auto const& id : ids) EXPECT_EQ(taken[id], 1) << id;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// A server started while its outcome queues refuse every publish: once the first outcome
// is refused, what it has taken and not yet attempted waits (back in the outbox) instead of
// going out and being held as well; so what is held, and what a crash would repeat, stays
// at the attempts already on the wire, not the whole prefetch.
TEST(RefusedOutcomesAtStart, OnlyTheAttemptsOnTheWireAreHeld) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // a first run declares the queues; the messages wait in the outbox for the second
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    ASSERT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_policy refusing '^(results|success)$' "
                                 "'{\"max-length\": 0, \"overflow\": \"reject-publish\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    int const count = 400;
    std::vector<std::string> documents;
    for (int n = 0; n < count; ++n)
        documents.push_back(document("w" + std::to_string(n), "user" + std::to_string(n) + "@a" +
                                                                  std::to_string(n % 8 + 1) + ".test", 2048));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::string const held = "messages held until theirs are published";
    EXPECT_TRUE(eventually(120, [&] { return stage.log().find(held) != std::string::npos; })) << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::size_t const attempted = stage.taken().size();
    RecordProperty("attempted while refused", int(attempted));
    std::cout << "attempted while the outcomes were refused: " << attempted << " of " << count << std::endl;
    EXPECT_LT(attempted, std::size_t(count) / 4);
    // the warning tells how many are held now
    std::string log = stage.log();
    auto at = log.find(held);
    ASSERT_NE(at, std::string::npos);
    auto start = log.rfind("; ", at);
    ASSERT_NE(start, std::string::npos);
    long said = std::stol(log.substr(start + 2, at - start - 2));
    // held are attempts that went out, at least the one refused, however many the
    // machine's speed had on the wire by then
    EXPECT_GE(said, 1) << log.substr(start, at - start + 40);
    EXPECT_LE(std::size_t(said), attempted) << log.substr(start, at - start + 40);

    ASSERT_EQ(stage.brokerScript("ctl clear_policy refusing", &output), 0) << output;
    Finals finals;
    EXPECT_TRUE(eventually(180, [&] {
        finals.take(stage);
        return finals.size() >= std::size_t(count);
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(finals.success.size(), std::size_t(count));
    EXPECT_TRUE(finals.twice.empty());
    for (auto const& [id, copies] : stage.taken()) EXPECT_EQ(copies, 1) << id;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// A full outbox that rejects publishes (max-length 5, reject-publish), one consumer with a
// prefetch of 1: a message to a server that answers 451 late, within the last two seconds
// before its deadline, is tried again at once, into the outbox itself, which refuses it. That outcome waits in the outbox's held
// queue and its message is settled, so the consumer takes the five others, which makes
// room, and the held one goes back into the outbox and ends there. (Held in memory, it
// paused every consumer, and nothing made room: none of the six ended.)
TEST(FullOutbox, OtherMailFlowsAndTheHeldOutcomeGoesWhenRoomComes) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // (a deadline 10 s from the first taking, the answer 8.5 s after the content: the
    // retry's wait ends within the deadline's lead, so it is due at once, into the outbox)
    std::ofstream(stage.file("peers/switch-127.0.0.20.mode")) << "latefail 8.5\n";
    ASSERT_TRUE(stage.startServer("rabbitmq-qos: 1\nmax-delivertime: 10\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("slow", "late@switch.test", 1024)}));
    // its content is in, its answer waits: the others fill the outbox behind it (a limit
    // set on a longer queue would drop its head), and are topped up to the limit just
    // before the answer comes
    double dot = 0;
    ASSERT_TRUE(eventually(30, [&] {
        for (auto const& line : stage.events()) {
            Tavolen::JSON::Parsed parsed(line);
            if (parsed.value()["event"].str() == "dot" && parsed.value()["id"].str() == "<slow@accept.test>")
                dot = parsed.value()["time"].floating();
        }
        return dot > 0;
    })) << stage.log();
    std::set<std::string> fillers;
    auto fill = [&](std::size_t count) {
        std::vector<std::string> documents;
        for (std::size_t n = 0; n < count; ++n) {
            std::string id = "filler" + std::to_string(fillers.size());
            documents.push_back(document(id, "user" + std::to_string(fillers.size()) + "@a1.test", 1024));
            fillers.insert(id);
        }
        return stage.publish(documents);
    };
    ASSERT_TRUE(fill(5));
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_policy full '^outbox$' '{\"max-length\": 5, \"overflow\": \"reject-publish\"}' "
                                 "--apply-to queues",
                                 &output),
              0)
        << output;
    auto wall = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    while (wall() < dot + 7.5) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < 5; ++round) {
        long const ready = stage.state("outbox").first;
        if (ready >= 5) break;
        ASSERT_TRUE(fill(std::size_t(5 - ready)));
    }
    EXPECT_EQ(stage.state("outbox").first, 5) << stage.queues();
    Finals finals;
    EXPECT_TRUE(eventually(60, [&] {
        finals.take(stage);
        return finals.size() >= fillers.size() + 1;
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    for (auto const& id : fillers) EXPECT_EQ(finals.success.count(id), 1u) << id;
    EXPECT_EQ(finals.failure.count("slow"), 1u) << stage.log();
    EXPECT_TRUE(finals.twice.empty());
    for (auto const& [id, copies] : stage.taken()) EXPECT_EQ(copies, 1) << id;
    // (whether the outbox refused the retry this time, as in most runs: in the others the
    // broker took it all the same, five ready, and nothing was held)
    bool const refused = stage.log().find("wait in held queue held:outbox") != std::string::npos;
    RecordProperty("refused", refused ? 1 : 0);
    std::cout << "the outbox " << (refused ? "refused" : "took") << " the retry" << std::endl;
    ASSERT_EQ(stage.brokerScript("ctl clear_policy full", &output), 0) << output;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// Results for a full queue that the messages name (a tenant's success queue that rejects
// publishes), more than the outcomes a publisher once held in memory for such queues
// (rabbitmq-qos / 4 / rabbitmq-publishers: 10 here, 250 with the shipped settings): every
// message goes, other mail goes at once, and when the queue has room every result is in
// it, once. (Past the bound they were given up: 20 of 30 existed nowhere.) With
// POSTVANE_FULL_SIZE set, the reported size: 400 messages, the shipped settings, the
// queue full for 5 minutes.
TEST(FullNamedQueue, EveryResultWaitsOnTheBrokerAndOtherMailFlows) {
    bool const full = std::getenv("POSTVANE_FULL_SIZE") != nullptr;
    int const messages = full ? 400 : 30;
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.client("declare tenantB").empty());
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_policy refusing '^tenantB$' "
                                 "'{\"max-length\": 0, \"overflow\": \"reject-publish\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    ASSERT_TRUE(stage.startServer(full ? "" : "rabbitmq-qos: 40\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    std::set<std::string> ids;
    for (int n = 0; n < messages; ++n) {
        std::string id = "t" + std::to_string(n);
        std::string body = document(id, "user" + std::to_string(n) + "@a" + std::to_string(n % 8 + 1) + ".test", 1024);
        documents.push_back("{\"queues\": {\"success\": \"tenantB\"}, " + body.substr(1));
        ids.insert(id);
    }
    ASSERT_TRUE(stage.publish(documents));
    EXPECT_TRUE(eventually(full ? 180 : 60, [&] { return stage.taken().size() >= ids.size(); })) << stage.log();
    // other mail meanwhile
    std::vector<std::string> others;
    for (int n = 0; n < 5; ++n) others.push_back(document("o" + std::to_string(n), "o@a2.test", 512));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish(others));
    EXPECT_TRUE(eventually(30, [&] {
        auto taken = stage.taken();
        for (int n = 0; n < 5; ++n)
            if (!taken.count("o" + std::to_string(n))) return false;
        return true;
    }));
    EXPECT_LT(Acceptance::since(sent), 10) << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(full ? 300 : 5));
    EXPECT_EQ(count(stage.log(), "given up"), 0u) << stage.log();
    ASSERT_EQ(stage.brokerScript("ctl clear_policy refusing", &output), 0) << output;
    std::map<std::string, int> results;
    EXPECT_TRUE(eventually(full ? 180 : 60, [&] {
        for (auto const& body : stage.drain("tenantB")) ++results[Tavolen::JSON::Parsed(body).value()["id"].str()];
        return results.size() >= ids.size();
    })) << results.size() << "\n" << stage.queues() << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto const& body : stage.drain("tenantB")) ++results[Tavolen::JSON::Parsed(body).value()["id"].str()];
    for (auto const& id : ids) EXPECT_EQ(results[id], 1) << id;
    EXPECT_EQ(results.size(), ids.size());
    for (auto const& [id, copies] : stage.taken()) EXPECT_EQ(copies, 1) << id;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

INSTANTIATE_TEST_SUITE_P(Queues, RefusedOutcomes,
                         ::testing::Values(Refusing{"Both", "^(results|success)$"}, Refusing{"Success", "^success$"}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
