// Every place where a message waits ends it at its deadline, in the whole server: parked
// behind a pause that stays (of a route, a tag, a sending address, a domain), parked by a
// domain's waiting list beyond its `maxqueue` while the domain's lookup goes on, and
// every place where mail for a stalling server waits. Each message gets its final result
// within 2 s after its deadline, never before it, with few messages parked and with more
// than a thousand in one parking queue; the deadlines differ, so that a message parked
// behind others whose deadline is later ends first.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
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
using Acceptance::seconds;
using Acceptance::Stage;

namespace {

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// a document with its own deadline, its sending addresses and tags (JSON members, may
// be empty)
std::string timed(std::string const& id, std::string const& recipient, std::time_t deadline,
                  std::string const& members) {
    std::string text = document(id, recipient, 1024);
    return "{" + members + (members.empty() ? "" : ", ") + R"("maxdelivertime": ")" + date(deadline) + R"(", )" +
           text.substr(1);
}

struct Place {
    char const* name;
    // the id prefix, recipient domain and the members of its documents
    char const* prefix;
    char const* domain;
    char const* members;
    int messages;
};

// each place's messages go to a domain and from a sending address of their own
Place const places[] = {
    // the routes to a remote server paused (from every sending address of the pool): the
    // route decision parks them in the queue of the first node it meets
    {"route", "route", "capa.test", "", 1200},
    // a tag paused everywhere: parked by the root
    {"tag", "tag", "a2.test", R"("ips": ["127.0.0.4"], "tags": ["held"])", 6},
    // the sending address paused: parked by the address itself
    {"source", "source", "a3.test", R"("ips": ["127.0.0.3"])", 6},
    // the domain paused: parked in its domain group's queue
    {"domain", "domain", "a4.test", R"("ips": ["127.0.0.5"])", 6},
    // a domain whose lookup never ends (its name server does not answer), `maxqueue` 5:
    // the rest is parked by its waiting list
    {"maxqueue", "lookup", "slowdns.test", R"("ips": ["127.0.0.6"])", 40},
};

} // namespace

TEST(Waits, EachParkedMessageEndsAtItsDeadlineWhileThePauseStays) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into paused (server, localip, target, tag, expire) values "
                          "(0, '', '127.0.0.17', '', 0), (0, '', '', 'held', 0), "
                          "(0, '127.0.0.3', '', '', 0), (0, '', 'a4.test', '', 0);"
                          "insert into capacity (name, maxqueue) values ('slowdns', 5);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'slowdns.test', last_insert_rowid());"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    // three deadlines, 12, 16 and 20 s ahead, taken in turn: within each parking queue a
    // later deadline lies ahead of an earlier one (three of the places park fewer than a
    // dozen, one more than a thousand)
    std::time_t const now = std::time(nullptr);
    std::map<std::string, double> deadlines;
    std::vector<std::string> documents;
    for (auto const& place : places) {
        for (int i = 0; i < place.messages; ++i) {
            std::time_t deadline = now + 20 - 4 * (i % 3);
            std::string id = std::string(place.prefix) + std::to_string(i);
            deadlines[id] = double(deadline);
            documents.push_back(timed(id, "u" + std::to_string(i) + "@" + place.domain, deadline, place.members));
        }
    }
    ASSERT_TRUE(stage.publish(documents));

    Finals finals;
    std::map<std::string, double> arrived;
    eventually(20 + 30, [&] {
        finals.take(stage);
        double seen = wallClock();
        for (auto const* kind : {&finals.success, &finals.failure})
            for (auto const& entry : *kind) arrived.emplace(entry.first, seen);
        return finals.size() >= documents.size();
    });
    EXPECT_EQ(finals.size(), documents.size()) << stage.queues() << stage.log();
    EXPECT_TRUE(finals.success.empty());
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_TRUE(stage.taken().empty());
    for (auto const& place : places) {
        SCOPED_TRACE(place.name);
        std::size_t ended = 0, early = 0, late = 0, seenLate = 0, other = 0;
        std::string examples;
        for (int i = 0; i < place.messages; ++i) {
            std::string id = std::string(place.prefix) + std::to_string(i);
            auto found = finals.failure.find(id);
            if (found == finals.failure.end()) continue;
            ++ended;
            auto const& results = found->second["results"];
            auto last = results.get(int(results.size()) - 1);
            double deadline = deadlines[id];
            // the final result's date (whole seconds) and when the test saw it
            double at = seconds(last["time"].str());
            bool wrong = std::string(last["description"].str()).rfind("Message expired before delivery", 0) != 0;
            early += at < deadline;
            late += at > deadline + 2;
            other += wrong;
            seenLate += arrived[id] > deadline + 2 + 3;
            if ((wrong || at < deadline || at > deadline + 2) && examples.size() < 2000)
                examples += id + ": " + std::to_string(at - deadline) + " s, " + last.str() + "\n";
        }
        EXPECT_EQ(ended, std::size_t(place.messages));
        EXPECT_EQ(early, 0u) << examples;
        EXPECT_EQ(late, 0u) << examples;
        EXPECT_EQ(other, 0u) << examples;
        EXPECT_EQ(seenLate, 0u);
    }
    // the pauses held all along: nothing was delivered, nothing is left on the broker
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(stage.drainQueued().empty());
}

// Messages for a server that greets and then says nothing (the stalling peer), ten and
// twenty-five times as many as the sending addresses: every attempt times out, each
// route goes offline after its first, the messages wait in the group's queue and parked
// on the broker (its in-memory share follows a throughput of nearly nothing), in the
// delay queues for their one retry, and behind the connections, until each ends at its
// deadline, never more than 2 s after it. The time-outs of the stalled session and the
// route's offline time are cut down by a capacity row for the domain (every other column
// -1, so that the built-in limits apply as without a row); the ten minutes of the
// reported case become 24 s.
class Stalled : public ::testing::TestWithParam<int> {};

TEST_P(Stalled, EveryMessageEndsAtItsDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    std::string unset;
    for (char const* scope : {"domain_", "ip_"})
        for (char const* limit : {"maxmessages", "maxbytes", "maxconnects", "maxconnections", "maxidle", "maxconnecting"})
            unset += std::string(scope) + limit + " = -1, ";
    for (char const* column : {"connection_maxmessages", "connection_maxbytes", "connection_maxidletime",
                               "connection_minmessages", "connection_featurestime", "timeout_connect", "timeout_tls",
                               "maxqueue"})
        unset += std::string(column) + " = -1, ";
    std::string times;
    for (char const* step : {"intro", "ehlo", "helo", "starttls", "authplain", "authlogin", "authusername",
                             "authpassword", "authcram", "authresponse", "mailfrom", "rcptto", "data", "message", "rset"})
        times += std::string(", timeout_") + step + " = 4";
    ASSERT_TRUE(stage.sql("insert into capacity (name) values ('stall'); update capacity set " + unset +
                          "connection_offlinetime = 10" + times +
                          " where name = 'stall';"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'stall.test', (select id from capacity where name = 'stall'));"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer("retry-interval: 24\n")) << stage.serverErrors() << stage.log();
    std::time_t const deadline = std::time(nullptr) + 24;
    std::vector<std::string> documents;
    for (int i = 0; i < GetParam(); ++i)
        documents.push_back(timed("s" + std::to_string(i), "u" + std::to_string(i) + "@stall.test", deadline, ""));
    ASSERT_TRUE(stage.publish(documents));
    Finals finals;
    std::map<std::string, double> arrived;
    eventually(24 + 30, [&] {
        finals.take(stage);
        double seen = wallClock();
        for (auto const& entry : finals.failure) arrived.emplace(entry.first, seen);
        return finals.size() >= documents.size();
    });
    EXPECT_EQ(finals.failure.size(), documents.size()) << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    std::size_t early = 0, late = 0, seenLate = 0;
    std::string examples;
    for (auto const& [id, failure] : finals.failure) {
        auto const& results = failure["results"];
        double at = seconds(results.get(int(results.size()) - 1)["time"].str());
        early += at < double(deadline);
        late += at > double(deadline) + 2;
        seenLate += arrived[id] > double(deadline) + 2 + 3;
        if ((at < double(deadline) || at > double(deadline) + 2) && examples.size() < 2000)
            examples += id + ": " + std::to_string(at - double(deadline)) + " s: " + failure.str() + "\n";
    }
    EXPECT_EQ(early, 0u) << examples;
    EXPECT_EQ(late, 0u) << examples;
    EXPECT_EQ(seenLate, 0u);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(Peers, Stalled, ::testing::Values(80, 200));
