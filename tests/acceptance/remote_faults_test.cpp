// Remote servers that fail in the ways hostile or broken mail servers do, in the whole
// server: a 421 greeting, a greeting that never ends, STARTTLS refused or failing, and a
// long reply. Each message still ends once, at its deadline at the latest, with a result
// that says why; a failed opportunistic handshake does not keep mail back.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"

using Acceptance::date;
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

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// a document with a deadline of its own, sent from 127.0.0.2 only (one route)
std::string timed(std::string const& id, std::string const& recipient, std::time_t deadline) {
    std::string text = document(id, recipient, 1024);
    return R"({"ips": ["127.0.0.2"], "maxdelivertime": ")" + date(deadline) + R"(", )" + text.substr(1);
}

// the wall time at which each final result was first seen, until there are `expected`
// or the seconds are up
std::map<std::string, double> arrivals(Stage& stage, Finals& finals, std::size_t expected, double seconds) {
    std::map<std::string, double> seen;
    eventually(seconds, [&] {
        finals.take(stage);
        double now = wallClock();
        for (auto const* kind : {&finals.success, &finals.failure})
            for (auto const& entry : *kind) seen.emplace(entry.first, now);
        return seen.size() >= expected;
    });
    return seen;
}

// the latest deadline of the final results ("maxdelivertime", seconds since the epoch)
double latestDeadline(Finals const& finals) {
    double latest = 0;
    for (auto const* kind : {&finals.success, &finals.failure})
        for (auto const& entry : *kind) {
            std::tm parts{};
            if (!::strptime(entry.second["maxdelivertime"].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts)) continue;
            latest = std::max(latest, double(::timegm(&parts)));
        }
    return latest;
}

// the sessions the peers saw opened after the time (wall clock), with when they were
std::string openedAfter(Stage const& stage, double time) {
    std::string late;
    for (auto const& session : Acceptance::sessions(stage))
        if (session.opened > time) late += std::to_string(session.opened - time) + " s after\n";
    return late;
}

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
    // no connection is opened for mail within a second of its deadline (kept in whole
    // seconds: a connection opened after the whole second of the last one was)
    EXPECT_EQ(openedAfter(stage, latestDeadline(finals)), "");
}

TEST(RemoteFaults, BusyGreetingEndsEachMessageAtItsDeadline) { greetingFaultEndsEachMessageAtItsDeadline("busy"); }

TEST(RemoteFaults, EndlessGreetingEndsEachMessageAtItsDeadline) { greetingFaultEndsEachMessageAtItsDeadline("endless"); }

// Messages with an early deadline taken together with one whose deadline is later, all
// from one sending address: the later one opens the connection and the others wait for
// it (behind its greeting, or behind the reply to its content that the peer never
// sends). Each still gets its final result at its own deadline, and no connection is
// opened once the last deadline has passed. The mode is the switching peer's behaviour
// ("" for a peer of its own).
void earlyDeadlinesBehindALaterOneAreKept(char const* mode, std::string const& domain) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    if (*mode) behave(stage, mode);
    ASSERT_TRUE(stage.startServer("max-delivertime: 120\n")) << stage.serverErrors() << stage.log();
    std::time_t now = std::time(nullptr);
    std::map<std::string, std::time_t> deadlines{{"late", now + 45}};
    for (int i = 0; i < 4; ++i) deadlines["early" + std::to_string(i)] = now + 12;
    std::vector<std::string> documents{timed("late", "late@" + domain, deadlines["late"])};
    for (auto const& [id, deadline] : deadlines)
        if (id != "late") documents.push_back(timed(id, id + "@" + domain, deadline));
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    auto seen = arrivals(stage, finals, documents.size(), 45 + 60);
    EXPECT_TRUE(finals.twice.empty());
    for (auto const& [id, deadline] : deadlines) {
        ASSERT_EQ(finals.failure.count(id), 1u) << id << "\n" << stage.queues();
        EXPECT_LT(seen[id], double(deadline) + slack)
            << id << ": " << seen[id] - double(now) << " s\n" << finals.failure[id].str();
    }
    // none within a second of the last deadline either
    EXPECT_EQ(openedAfter(stage, double(deadlines["late"]) - 1), "");
    EXPECT_TRUE(stage.received().empty());
}

TEST(RemoteFaults, EarlyDeadlinesBehindALaterGreetingAreKept) { earlyDeadlinesBehindALaterOneAreKept("endless", "switch.test"); }

TEST(RemoteFaults, EarlyDeadlinesBehindALaterContentAreKept) { earlyDeadlinesBehindALaterOneAreKept("", "mute.test"); }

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

namespace {

// a date of the documents as seconds since the epoch (0: none)
double seconds(std::string const& date) {
    std::tm parts{};
    if (date.empty() || !::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &parts)) return 0;
    return double(::timegm(&parts));
}

// how far the final result of a document came after its deadline (both dates in whole
// seconds): the date of its last result less its "maxdelivertime"
double lateness(Tavolen::JSON::Value const& final) {
    auto const& results = final["results"];
    if (results.size() == 0) return -1e9;
    return seconds(results.get(int(results.size()) - 1)["time"].str()) - seconds(final["maxdelivertime"].str());
}

// the documents whose final result did not come at their deadline (from it to the
// seconds after it), each with its lateness and its results
std::string offDeadline(std::map<std::string, Tavolen::JSON::Value> const& finals, double after) {
    std::string off;
    for (auto const& [id, final] : finals) {
        double late = lateness(final);
        if (late < 0 || late > after) off += id + ": " + std::to_string(late) + " s\n" + texts(final["results"]);
    }
    return off;
}

} // namespace

// A peer that takes the content a byte every 2 s: each byte it takes would start the
// content's time-out anew, but the deadline caps the wait as any other. A 2 MB message
// and three behind it on the same route all end at their deadlines, none delivered.
TEST(RemoteFaults, ContentTakenByTheByteEndsAtTheDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 8\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 4; ++i) {
        std::string text = document("drip" + std::to_string(i), "u" + std::to_string(i) + "@drip.test",
                                    i == 0 ? (2u << 20) : 1024);
        documents.push_back(R"({"ips": ["127.0.0.2"], )" + text.substr(1));
    }
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    EXPECT_TRUE(eventually(8 + 60, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << stage.queues();
    EXPECT_EQ(finals.failure.size(), documents.size()) << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(offDeadline(finals.failure, 2), "");
    EXPECT_TRUE(stage.received().empty());
    EXPECT_GE(count(stage.events(), "\"drip\""), 1u);
    EXPECT_EQ(openedAfter(stage, latestDeadline(finals) + 1), "");
}

// Many more messages than connections, to peers that fail in every temporary way at
// once: no reply to the content, a greeting that never ends, one of 10 MB, a 421
// greeting, the content taken a byte at a time, a refused port, resets, a name server
// that refuses and one that never answers; beside them, accepting peers. Every message
// gets one final result; each that met only temporary failures gets it at its deadline,
// neither before it nor more than 2 s after it. The deadlines
// are spread over 20 s and the retries 15 s apart, as in a steady flow of mail.
TEST(RemoteFaults, MixedFaultsEndEachMessageAtItsDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("retry-interval: 15\n")) << stage.serverErrors() << stage.log();
    std::vector<std::string> const faulty{"mute.test",  "endless.test", "huge.test",   "busy.test",   "drip.test",
                                          "closed.test", "reset.test",  "refused.test", "slowdns.test"};
    std::size_t const total = 2000;
    // deadlines 30 to 49 s away, spread as a steady flow of mail has them
    std::time_t const now = std::time(nullptr);
    std::vector<std::string> documents;
    for (std::size_t i = 0; i < total; ++i) {
        // one in ten to an accepting peer
        bool accepting = i % 10 == 0;
        std::string domain = accepting ? "a" + std::to_string(1 + i / 10 % 8) + ".test" : faulty[i % faulty.size()];
        std::string id = (accepting ? "ok" : "fault") + std::to_string(i);
        // the dripping peer gets more than its receive buffers hold
        std::string text =
            document(id, "u" + std::to_string(i) + "@" + domain, domain == "drip.test" ? 65536 : 1024);
        documents.push_back(R"({"maxdelivertime": ")" + date(now + 30 + std::time_t(i % 20)) + R"(", )" + text.substr(1));
    }
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    EXPECT_TRUE(eventually(50 + 90, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << " of " << total << "\n" << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(finals.success.size(), total / 10) << stage.queues();
    EXPECT_EQ(finals.failure.size(), total - total / 10) << stage.queues();
    for (auto const& [id, final] : finals.success) EXPECT_EQ(id.rfind("ok", 0), 0u) << id;
    // none before its deadline nor more than 2 s after it (whole-second dates: a
    // difference of at most 2)
    EXPECT_EQ(offDeadline(finals.failure, 2), "");
    EXPECT_EQ(openedAfter(stage, latestDeadline(finals) + 2), "");
}
