// Remote servers that fail in the ways hostile or broken mail servers do, in the whole
// server: a 421 greeting, a greeting that never ends, STARTTLS refused or failing, and a
// long reply. Each message still ends once, at its deadline at the latest, with a result
// that says why; a failed opportunistic handshake does not keep mail back.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;
using Acceptance::since;

namespace {

// the peer on 127.0.0.20 (mx.switch.test) behaves so from its next session on
void behave(Stage const& stage, std::string const& mode) {
    std::ofstream(stage.file("peers/switch-127.0.0.20.mode")) << mode << "\n";
}

// a document that demands TLS ("required" or "verified")
std::string demanding(std::string const& id, std::string const& security) {
    std::string text = document(id, "user@switch.test", 1024);
    return R"({"security": ")" + security + R"(", )" + text.substr(1);
}

std::size_t count(std::vector<std::string> const& lines, std::string const& part) {
    std::size_t n = 0;
    for (auto const& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

std::string texts(Tavolen::JSON::Value const& results) {
    std::string out;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto entry = results.get(int(i));
        out += std::string(entry["state"].c_str() ? entry["state"].c_str() : "") + " " +
               (entry["description"].c_str() ? entry["description"].c_str() : "") + "\n";
    }
    return out;
}

// the seconds allowed past a deadline: the 5 s the issue allows, and a few for taking
// the result from the broker on a loaded machine
constexpr double slack = 5 + 5;

} // namespace

// A peer that greets with 421, and one whose greeting never ends: the route is taken
// offline for its 300 s, but every message waiting for it ends at its own deadline.
void greetingFaultEndsEachMessageAtItsDeadline(char const* mode) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    behave(stage, mode);
    ASSERT_TRUE(stage.startServer("max-delivertime: 10\n")) << stage.serverErrors() << stage.log();
    // more messages than sending addresses: most wait for a route that went offline
    std::vector<std::string> documents;
    for (int i = 0; i < 40; ++i)
        documents.push_back(document(std::string(mode) + std::to_string(i), "user@switch.test", 1024));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    EXPECT_TRUE(eventually(10 + 60, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << stage.queues();
    double seconds = since(start);
    EXPECT_EQ(finals.failure.size(), documents.size()) << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_LT(seconds, 10 + slack);
    EXPECT_TRUE(stage.received().empty());
}

TEST(RemoteFaults, BusyGreetingEndsEachMessageAtItsDeadline) { greetingFaultEndsEachMessageAtItsDeadline("busy"); }

TEST(RemoteFaults, EndlessGreetingEndsEachMessageAtItsDeadline) { greetingFaultEndsEachMessageAtItsDeadline("endless"); }

// STARTTLS answered 454 while the message demands TLS (its own "security", or the
// capacity's): the message backs off as after any temporary refusal (no connection every
// 2 s) and ends at its deadline with the reason; a message without a demand goes in plain
// text over the same server.
TEST(RemoteFaults, RefusedStartTlsBacksOffAndEndsAtTheDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    behave(stage, "refusetls");
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\nretry-interval: 8\n")) << stage.serverErrors() << stage.log();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({demanding("required1", "required"), document("plain1", "user@switch.test", 1024)}));
    Finals finals;
    EXPECT_TRUE(eventually(20 + 60, [&] {
        finals.take(stage);
        return finals.size() >= 2;
    })) << stage.queues();
    EXPECT_LT(since(start), 20 + slack);
    EXPECT_EQ(finals.success.count("plain1"), 1u) << stage.queues();
    ASSERT_EQ(finals.failure.count("required1"), 1u) << stage.queues();
    std::string why = texts(finals.failure["required1"]["results"]);
    EXPECT_NE(why.find("STARTTLS not supported: the server refused or failed STARTTLS"), std::string::npos) << why;
    // one session for the plain message and a few for the demanding one's retries, not
    // one every two seconds
    EXPECT_LE(count(stage.events(), "\"code\": 454"), 5u);
}

// An MX that offers STARTTLS but whose handshake fails, for messages that demand nothing:
// they go again at once over a connection without STARTTLS, and their results say so.
TEST(RemoteFaults, FailedOpportunisticHandshakeIsRetriedInTheClear) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    behave(stage, "failtls");
    ASSERT_TRUE(stage.startServer("max-delivertime: 30\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("clear1", "user@switch.test", 1024), document("clear2", "u2@switch.test", 1024)}));
    Finals finals;
    EXPECT_TRUE(eventually(30 + 30, [&] {
        finals.take(stage);
        return finals.size() >= 2;
    })) << stage.queues();
    ASSERT_EQ(finals.success.size(), 2u) << stage.queues() << stage.log();
    for (auto& [id, final] : finals.success) {
        auto const& results = final["results"];
        ASSERT_GE(results.size(), 1u);
        auto last = results.get(int(results.size()) - 1);
        EXPECT_NE(std::string(last["starttls"].c_str() ? last["starttls"].c_str() : "").find("sent in the clear"),
                  std::string::npos)
            << final.str();
    }
    EXPECT_GE(count(stage.events(), "\"tlsfailed\""), 1u);
}

// A 421 greeting of 100 lines of control bytes (about 60 KB of text, several times that
// once escaped): the result and its send-log line carry at most 1024 bytes of it.
TEST(RemoteFaults, LongReplyTextIsBoundedInResultsAndTheSendLog) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    behave(stage, "longbusy");
    ASSERT_TRUE(stage.startServer("max-delivertime: 10\n")) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("long1", "user@switch.test", 1024)}));
    Finals finals;
    EXPECT_TRUE(eventually(10 + 60, [&] {
        finals.take(stage);
        return finals.size() >= 1;
    })) << stage.queues();
    ASSERT_EQ(finals.failure.count("long1"), 1u);
    auto const& results = finals.failure["long1"]["results"];
    ASSERT_GE(results.size(), 1u);
    std::string text = results.get(0)["description"].str();
    EXPECT_LE(text.size(), 1024u);
    EXPECT_EQ(text.substr(text.size() - 3), "...") << results.str();
    std::string log = Testing::readFile(stage.file("send.log"));
    ASSERT_FALSE(log.empty());
    std::size_t longest = 0;
    for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
        end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        longest = std::max(longest, end - start);
    }
    // 1024 bytes escaped as \u00XX at the most, and the line's other fields
    EXPECT_LT(longest, 6 * 1024 + 4096u);
}

// A smarthost whose certificate the server cannot verify (the peers' test CA is trusted by
// nobody here): no credential reaches it, and the message is retried until its deadline,
// its results saying why.
TEST(RemoteFaults, UnverifiedSmarthostGetsNoPassword) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    behave(stage, "tlsauth");
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\nsmarthost: mx.switch.test\nsmarthost-username: user\n"
                                  "smarthost-password: secret\n"))
        << stage.serverErrors() << stage.log();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({document("relayed1", "user@a1.test", 1024)}));
    Finals finals;
    EXPECT_TRUE(eventually(20 + 60, [&] {
        finals.take(stage);
        return finals.size() >= 1;
    })) << stage.queues();
    EXPECT_LT(since(start), 20 + slack);
    ASSERT_EQ(finals.failure.count("relayed1"), 1u) << stage.queues();
    std::string why = texts(finals.failure["relayed1"]["results"]);
    EXPECT_NE(why.find("the smarthost mx.switch.test was not verified"), std::string::npos) << why;
    EXPECT_EQ(count(stage.events(), "\"auth\""), 0u);
    EXPECT_TRUE(stage.received().empty());
}
