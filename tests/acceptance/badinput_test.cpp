// Bad documents on the outbox, each in a whole server as users run it: what cannot become
// a message is rejected for good (the outbox's dead-letter policy catches it) with the
// reason in the log; a document that is a message but cannot be delivered gets its failure
// result with the reason; and the consumer goes on with the next message.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;
using Acceptance::count;

namespace {

} // namespace

TEST(BadInput, EachGetsItsFailureOrDeadLettersAndTheConsumerGoesOn) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    // bodies that are no message document at all
    std::vector<std::string> bodies{"this is not JSON {", "[1, 2, 3", "\"just a string\""};
    ASSERT_TRUE(stage.publish(bodies));
    std::vector<std::string> dead;
    EXPECT_TRUE(eventually(90, [&] {
        for (auto const& body : stage.drain("dead-letters")) dead.push_back(body);
        return dead.size() >= bodies.size();
    })) << stage.log();
    std::sort(dead.begin(), dead.end());
    auto expected = bodies;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dead, expected);
    EXPECT_EQ(count(stage.log(), "Failed to construct message from consumer queue: "), bodies.size()) << stage.log();

    // documents that are messages but cannot go anywhere: each fails with its reason (a
    // zero byte inside the recipient was delivered to the text before it); a good one
    // after them is delivered
    ASSERT_TRUE(stage.publish({
        R"({"envelope": "sender@accept.test", "mime": "Subject: a\r\n\r\nbody\r\n", "id": "norcpt"})",
        R"({"envelope": "sender@accept.test", "recipient": "us\u0001er\r\n@a1.test", "mime": "Subject: b\r\n\r\nbody\r\n", "id": "control"})",
        R"({"envelope": "sender@accept.test", "recipient": "u@a1.test\u0000evil@a2.test", "mime": "Subject: n\r\n\r\nbody\r\n", "id": "nul"})",
        R"({"envelope": "sender@accept.test", "recipient": "good@a2.test", "mime": "Subject: good\r\nMessage-ID: <good@accept.test>\r\n\r\nbody\r\n", "id": "good"})",
        // an address literal: delivered to that address, no name looked up
        R"({"envelope": "sender@accept.test", "recipient": "lit@[127.0.0.10]", "mime": "Subject: literal\r\nMessage-ID: <literal@accept.test>\r\n\r\nbody\r\n", "id": "literal"})",
    }));
    std::map<std::string, Tavolen::JSON::Value> failed, delivered;
    EXPECT_TRUE(eventually(120, [&] {
        for (auto const& body : stage.drain("failure")) {
            Tavolen::JSON::Parsed parsed(body);
            failed[parsed.value()["id"].str()] = parsed.value();
        }
        for (auto const& body : stage.drain("success")) {
            Tavolen::JSON::Parsed parsed(body);
            delivered[parsed.value()["id"].str()] = parsed.value();
        }
        return failed.size() >= 3 && delivered.size() >= 2;
    })) << stage.log();
    struct Expected {
        char const* id;
        char const* status;
        char const* description;
    };
    for (auto const& e : {Expected{"norcpt", "5.1.0", "Missing destination address"},
                          Expected{"control", "5.1.3", "Bad destination mailbox address syntax"},
                          Expected{"nul", "5.1.3", "Bad destination mailbox address syntax"}}) {
        ASSERT_EQ(failed.count(e.id), 1u) << e.id;
        auto const& results = failed[e.id]["results"];
        ASSERT_EQ(results.size(), 1u) << failed[e.id].str();
        EXPECT_EQ(results.get(0)["result"].str(), "invalid") << e.id;
        EXPECT_EQ(results.get(0)["status"].str(), e.status) << e.id;
        EXPECT_EQ(results.get(0)["description"].str(), e.description) << e.id;
    }
    EXPECT_EQ(failed.size(), 3u);
    for (char const* id : {"good", "literal"}) {
        ASSERT_EQ(delivered.count(id), 1u) << id;
        EXPECT_EQ(delivered[id]["results"].get(0)["result"].str(), "accepted") << delivered[id].str();
    }
    auto received = stage.received();
    ASSERT_EQ(received.size(), 2u);
    std::string both = received[0] + received[1];
    EXPECT_NE(both.find("\"good@a2.test\""), std::string::npos) << both;
    EXPECT_NE(both.find("\"lit@[127.0.0.10]\""), std::string::npos) << both;
    EXPECT_EQ(stage.drain("dead-letters").size(), 0u);

    EXPECT_TRUE(stage.serverRunning()) << stage.serverErrors();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_EQ(stage.log().find("[Critical]"), std::string::npos) << stage.log();
}

// A message larger than the peer takes (it announces 50 MB with SIZE): it fails with
// the peer's limit before anything of it is sent, a small one behind it is delivered,
// and the server goes on and stops in order.
// The 60 MB message holds each broker connection's loop for a while (parsed, written
// and parked on the way); the connections must outlive that (the stage's broker checks
// them every 10 s; the amqp module's tests hold a loop past 2 s heartbeats).
TEST(BadInput, OversizedMessageFailsAndTheServerGoesOn) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    int status = -1;
    std::string output = stage.client("big outbox big@a1.test 60 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(stage.publish(
        {R"({"envelope": "sender@accept.test", "recipient": "good@a2.test", "mime": "Subject: good\r\n\r\nbody\r\n"})"}));
    std::vector<std::string> failed, delivered;
    EXPECT_TRUE(eventually(200, [&] {
        for (auto const& body : stage.drain("failure")) failed.push_back(body);
        for (auto const& body : stage.drain("success")) delivered.push_back(body);
        return (failed.size() >= 1 && delivered.size() >= 1) || !stage.serverRunning();
    })) << stage.log();
    ASSERT_TRUE(stage.serverRunning()) << stage.log() << stage.serverErrors();
    ASSERT_EQ(failed.size(), 1u);
    // the result carries the peer's limit, not the 60 MB content
    EXPECT_LT(failed[0].size(), 64u << 10);
    Tavolen::JSON::Parsed result(failed[0]);
    EXPECT_EQ(result.value()["recipient"].str(), "big@a1.test");
    auto const& results = result.value()["results"];
    ASSERT_EQ(results.size(), 1u) << failed[0];
    EXPECT_EQ(results.get(0)["result"].str(), "error") << failed[0];
    EXPECT_EQ(results.get(0)["state"].str(), "mailfrom") << failed[0];
    EXPECT_EQ(results.get(0)["status"].str(), "5.3.4") << failed[0];
    EXPECT_EQ(results.get(0)["description"].str().rfind("the server's SIZE limit of 52428800 bytes is below", 0), 0u)
        << failed[0];
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_NE(delivered[0].find("good@a2.test"), std::string::npos) << delivered[0];
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_EQ(stage.log().find("[Critical]"), std::string::npos) << stage.log();
}
