// Bad documents on the outbox, each in a whole server as users run it: what cannot become
// a message is rejected for good (the outbox's dead-letter policy catches it), with the
// reason in the log, and the consumer goes on with the next message.
#include <gtest/gtest.h>
#include <algorithm>
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;

namespace {

std::size_t count(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

TEST(BadInput, UndecodableBodiesDeadLetterAndTheConsumerGoesOn) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    std::vector<std::string> bodies{"this is not JSON {", "[1, 2, 3", "\"just a string\""};
    ASSERT_TRUE(stage.publish(bodies));
    std::vector<std::string> dead;
    EXPECT_TRUE(eventually(60, [&] {
        for (auto const& body : stage.drain("dead-letters")) dead.push_back(body);
        return dead.size() >= bodies.size();
    })) << stage.log();
    std::sort(dead.begin(), dead.end());
    auto expected = bodies;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dead, expected);
    std::string log = stage.log();
    EXPECT_EQ(count(log, "Failed to construct message from consumer queue: "), bodies.size()) << log;

    // the consumer still takes what comes next
    ASSERT_TRUE(stage.publish(
        {R"({"envelope": "sender@accept.test", "recipient": "user@a1.test", "mime": "Subject: t\r\n\r\nbody\r\n"})"}));
    EXPECT_TRUE(eventually(60, [&] { return stage.state("outbox").first == 0; })) << stage.log();
    EXPECT_TRUE(stage.serverRunning()) << stage.serverErrors();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_EQ(stage.log().find("[Critical]"), std::string::npos) << stage.log();
}
