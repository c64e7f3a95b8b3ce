// Every place where a message waits ends it at its deadline, in the whole server: parked
// behind a pause that stays (of a route, a tag, a sending address, a domain), and parked
// by a domain's waiting list beyond its `maxqueue` while the domain's lookup goes on.
// Each message gets its final result within 2 s after its deadline, never before it, with
// few messages parked and with more than a thousand in one parking queue; the deadlines
// differ, so that a message parked behind others whose deadline is later ends first.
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

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;

namespace {

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// a date of the documents ("YYYY-MM-DD HH:MM:SS", UTC), and back
std::string date(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

double seconds(std::string const& text) {
    std::tm parts{};
    if (!::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts)) return 0;
    return double(::timegm(&parts));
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
    // later deadline lies ahead of an earlier one
    std::time_t const now = std::time(nullptr);
    std::map<std::string, double> deadlines;
    std::vector<std::string> documents;
    std::size_t few = 0;
    for (auto const& place : places) {
        for (int i = 0; i < place.messages; ++i) {
            std::time_t deadline = now + 20 - 4 * (i % 3);
            std::string id = std::string(place.prefix) + std::to_string(i);
            deadlines[id] = double(deadline);
            documents.push_back(timed(id, "u" + std::to_string(i) + "@" + place.domain, deadline, place.members));
        }
        if (place.messages < 12) few += std::size_t(place.messages);
    }
    ASSERT_GT(few, 0u);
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
        std::size_t ended = 0, early = 0, late = 0, seenLate = 0;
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
            seenLate += arrived[id] > deadline + 2 + 3;
            if ((wrong || at < deadline || at > deadline + 2) && examples.size() < 2000)
                examples += id + ": " + std::to_string(at - deadline) + " s, " + last.str() + "\n";
        }
        EXPECT_EQ(ended, std::size_t(place.messages));
        EXPECT_EQ(early, 0u) << examples;
        EXPECT_EQ(late, 0u) << examples;
        EXPECT_EQ(seenLate, 0u);
    }
    // the pauses held all along: nothing was delivered, nothing is left on the broker
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(stage.drainQueued().empty());
}
