// Outcomes that the broker will not take, in the whole server: a result queue that refuses
// publishes (full, rejecting what comes) never makes a message go to its peer twice; the
// messages wait, with their results, until the queue takes them again.
#include <gtest/gtest.h>
#include <csignal>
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

INSTANTIATE_TEST_SUITE_P(Queues, RefusedOutcomes,
                         ::testing::Values(Refusing{"Both", "^(results|success)$"}, Refusing{"Success", "^success$"}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
