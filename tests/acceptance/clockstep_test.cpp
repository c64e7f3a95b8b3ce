// The server's wall clock set back by an hour (and forward again), as an NTP correction
// or an operator would set it, for the server's process only (a preloaded library moves
// its clock by an offset read from a file): the server keeps its broker connection
// through its heartbeats, stays up and goes on delivering, and what it waits for ends
// after its duration.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::since;
using Acceptance::Stage;

TEST(Faults, WallClockSetBackAndForward) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const offset = stage.file("clock-offset");
    auto setClock = [&](char const* seconds) { std::ofstream(offset) << seconds << "\n"; };
    setClock("0");
    char const* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env{
        {"LD_PRELOAD", STEPPED_CLOCK_LIBRARY},
        {"POSTVANE_CLOCK_OFFSET", offset},
        // the preloaded library comes before the sanitizer's run-time in the list
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}};
    ASSERT_TRUE(stage.startServer("", env)) << stage.serverErrors() << stage.log();

    Finals finals;
    int sent = 0;
    // a few messages to the accepting peers, all delivered with their results
    auto deliver = [&](char const* when) {
        std::vector<std::string> documents;
        for (int d = 1; d <= 4; ++d, ++sent)
            documents.push_back(document("c" + std::to_string(sent), "user" + std::to_string(sent) + "@a" +
                                                                          std::to_string(d) + ".test", 2048));
        ASSERT_TRUE(stage.publish(documents)) << when;
        EXPECT_TRUE(eventually(120, [&] {
            finals.take(stage);
            return finals.success.size() >= std::size_t(sent);
        })) << when << ": " << finals.success.size() << " of " << sent << "\n" << stage.log();
    };
    deliver("before");
    // the server's broker connections (by name) with the packets the broker has received
    // and sent on each so far
    auto connections = [&] {
        std::string list;
        std::map<std::string, std::pair<long, long>> packets;
        if (stage.brokerScript("ctl list_connections --no-table-headers vhost name recv_cnt send_cnt", &list) != 0)
            return packets;
        for (auto const& row : Testing::tabRows(list))
            if (row.size() == 4 && row[0] == stage.vhost() && !row[2].empty() && !row[3].empty())
                packets[row[1]] = {std::atol(row[2].c_str()), std::atol(row[3].c_str())};
        return packets;
    };
    for (char const* step : {"-3600", "3600"}) {
        auto before = connections();
        ASSERT_FALSE(before.empty()) << stage.queues();
        setClock(step);
        // the same connections, each with three more packets each way while neither side
        // has anything to send but heartbeats: the broker kept hearing the server for
        // longer than it waits for one (two of their intervals), and the server kept
        // hearing the broker and its connection through as many of the broker's
        std::map<std::string, std::pair<long, long>> now;
        EXPECT_TRUE(eventually(120, [&] {
            now = connections();
            if (now.size() != before.size()) return false;
            for (auto const& [name, counts] : before) {
                auto found = now.find(name);
                if (found == now.end()) return false;
                if (found->second.first < counts.first + 3 || found->second.second < counts.second + 3) return false;
            }
            return true;
        })) << "clock at " << step << ": " << now.size() << " connections of " << before.size() << "\n"
            << stage.log();
        ASSERT_TRUE(stage.serverRunning()) << "clock at " << step << ":\n" << stage.serverErrors() << stage.log();
        deliver(step);
    }
    EXPECT_EQ(stage.log().find("RabbitMQ error"), std::string::npos) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(finals.failure.empty());
    EXPECT_TRUE(finals.twice.empty());
}

// The server's wall clock set back by an hour while its delivery waits: the durations it
// counts end on time, neither an hour late nor early. switch.test greets with 421 (its
// route goes offline for 5 s) until the clock is set back, then accepts; tempfail.test
// answers 451 to every recipient (retried every 5 s, from one sending address);
// stall.test greets and then says nothing. Every message has 30 s to go
// (max-delivertime). Once the clock is set back, the offline route is used again and its
// messages are delivered, the refused ones are retried on their schedule, and all
// others get their final result by their deadline.
TEST(Faults, WallClockSetBackMovesNoDuration) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, connection_offlinetime) values ('switch.test', 5);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'switch.test', last_insert_rowid());"))
        << stage.problem();
    std::string const mode = stage.file("peers/switch-127.0.0.20.mode");
    std::ofstream(mode) << "busy\n";
    std::string const offset = stage.file("clock-offset");
    std::ofstream(offset) << "0\n";
    char const* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env{
        {"LD_PRELOAD", STEPPED_CLOCK_LIBRARY},
        {"POSTVANE_CLOCK_OFFSET", offset},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}};
    ASSERT_TRUE(stage.startServer("retry-interval: 5\nmax-delivertime: 30\n", env))
        << stage.serverErrors() << stage.log();

    // the peer's events of one kind at one listener since a time (seconds since the epoch)
    auto events = [&](char const* kind, std::string const& listener, double since) {
        std::size_t n = 0;
        for (auto const& line : stage.events()) {
            Tavolen::JSON::Parsed parsed(line);
            auto const& event = parsed.value();
            n += event["event"].str() == kind && event["listener"].str() == listener &&
                 event["time"].floating() >= since;
        }
        return n;
    };
    std::vector<std::string> documents;
    for (int i = 0; i < 5; ++i) {
        documents.push_back(document("off" + std::to_string(i), "u" + std::to_string(i) + "@switch.test", 1024));
        // from one sending address: each retry is a new attempt over the same route
        std::string retry = document("retry" + std::to_string(i), "u" + std::to_string(i) + "@tempfail.test", 1024);
        documents.push_back(retry.substr(0, retry.size() - 1) + R"(, "ips": ["127.0.0.2"]})");
    }
    for (int i = 0; i < 3; ++i)
        documents.push_back(document("stall" + std::to_string(i), "u" + std::to_string(i) + "@stall.test", 1024));
    auto published = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish(documents));
    // every route to switch.test refused once, every message to tempfail.test refused
    ASSERT_TRUE(eventually(60, [&] {
        return events("refused", "switch-127.0.0.20", 0) >= 1 && events("refused", "tempfail-127.0.0.11", 0) >= 5 &&
               events("connect", "stall-127.0.0.13", 0) >= 1;
    })) << stage.events().size() << " events\n" << stage.log();
    std::ofstream(offset) << "-3600\n";
    // the preloaded library reads the offset again within 100 ms
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double stepped = double(std::time(nullptr));  // the test's clock is not set
    std::ofstream(mode) << "accept\n";

    Finals finals;
    EXPECT_TRUE(eventually(90, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.success.size() << " delivered, " << finals.failure.size() << " failed of " << documents.size()
        << "\n" << stage.log();
    double took = since(published);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(finals.success.count("off" + std::to_string(i)), 1u) << "off" << i;
        EXPECT_EQ(finals.failure.count("retry" + std::to_string(i)), 1u) << "retry" << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(finals.failure.count("stall" + std::to_string(i)), 1u) << "stall" << i;
    // the deadline 30 s after taking, with the slack of a loaded machine, not an hour on
    EXPECT_LT(took, 75) << stage.log();
    // retried every 5 s after the step as before it (the peer's own clock was not set)
    EXPECT_GE(events("refused", "tempfail-127.0.0.11", stepped), 5u);
    for (auto const& [id, failure] : finals.failure) {
        auto const& results = failure["results"];
        std::string last = results.get(int(results.size()) - 1)["description"].str();
        EXPECT_EQ(last.rfind("Message expired before delivery", 0), 0u) << id << ": " << failure.str();
    }
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(finals.twice.empty());
}

namespace {

// the server started with the preloaded clock, its offset file at 0; the file's path
bool startStepped(Stage& stage, std::string const& settings, std::string* offset) {
    *offset = stage.file("clock-offset");
    std::ofstream(*offset) << "0\n";
    char const* asan = std::getenv("ASAN_OPTIONS");
    std::map<std::string, std::string> env{
        {"LD_PRELOAD", STEPPED_CLOCK_LIBRARY},
        {"POSTVANE_CLOCK_OFFSET", *offset},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0"}};
    return stage.startServer(settings, env);
}

// sets the server's clock; the preloaded library reads the offset again within 100 ms
void setClock(std::string const& offset, long seconds) {
    std::ofstream(offset) << seconds << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// the peers' events of one kind (all listeners)
std::size_t events(Stage const& stage, std::string const& kind) {
    std::size_t n = 0;
    for (auto const& line : stage.events()) n += line.find("\"event\": \"" + kind + "\"") != std::string::npos;
    return n;
}

} // namespace

// Messages for an MX that greets 421 (the route goes offline for its 300 s), 20 s to
// go; the server's clock set back an hour shortly before their deadline, as those parked
// on the broker come back to end at it. Each ends at its deadline on the tree's own
// clock: not an hour later, and not before it (a message read back just after a step
// took its deadline, moved by the step, for a date of the clock before it, and ended at
// once: the loops' time of their round goes on with that clock for up to half a second);
// no connection is opened for them after it.
TEST(Faults, WallClockSetBackWhileARouteIsOffline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string offset;
    ASSERT_TRUE(startStepped(stage, "", &offset)) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    std::time_t const deadline = std::time(nullptr) + 20;
    for (int i = 0; i < 1000; ++i) {
        std::string text = document("busy" + std::to_string(i), "u" + std::to_string(i) + "@busy.test", 1024);
        documents.push_back(R"({"maxdelivertime": ")" + Acceptance::date(deadline) + R"(", )" + text.substr(1));
    }
    auto published = std::chrono::steady_clock::now();
    double publishedAt = double(std::time(nullptr));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(30, [&] { return events(stage, "refused") >= 1; })) << stage.log();
    // (the test's clock is not set)
    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(deadline) - std::chrono::milliseconds(1800));
    setClock(offset, -3600);
    Finals finals;
    std::map<std::string, double> arrived;
    EXPECT_TRUE(eventually(20 + 60, [&] {
        finals.take(stage);
        for (auto const& entry : finals.failure) arrived.emplace(entry.first, double(std::time(nullptr)));
        return finals.size() >= documents.size();
    })) << finals.size() << " of " << documents.size() << "\n" << stage.queues() << stage.log();
    EXPECT_LT(since(published), 20 + 10);
    EXPECT_EQ(finals.failure.size(), documents.size());
    EXPECT_TRUE(finals.twice.empty());
    std::size_t early = 0, late = 0, other = 0;
    std::string examples;
    for (auto const& [id, failure] : finals.failure) {
        auto const& results = failure["results"];
        auto last = results.get(int(results.size()) - 1);
        // dated by the server's clock, an hour behind the test's
        double ended = Acceptance::seconds(last["time"].str()) + 3600;
        bool wrong = std::string(last["description"].str()).rfind("Message expired before delivery", 0) != 0;
        early += ended < double(deadline) || arrived[id] < double(deadline);
        late += ended > double(deadline) + 2;
        other += wrong;
        if ((wrong || ended < double(deadline) || ended > double(deadline) + 2) && examples.size() < 3000)
            examples += id + ": " + std::to_string(ended - double(deadline)) + " s: " + last.str() + "\n";
    }
    EXPECT_EQ(early, 0u) << examples;
    EXPECT_EQ(late, 0u) << examples;
    EXPECT_EQ(other, 0u) << examples;
    // no connection after the deadlines (the peers' clock and the test's were not set;
    // the results' dates are the server's): 20 s after they were taken, within a few
    // seconds of the publish
    for (auto const& session : Acceptance::sessions(stage))
        EXPECT_LE(session.opened, publishedAt + 20 + 4) << session.listener << " " << session.opened - publishedAt;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Messages refused with 451 wait 5 s in a delay queue for each retry, 30 s to go; the
// server's clock is set forward an hour. A retry that waited out its delay queue keeps
// the time it had left: the messages go on being retried and end at their deadline, not
// at once as if the hour had passed for them.
TEST(Faults, WallClockSetForwardKeepsTheRetriesTheirTime) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string offset;
    ASSERT_TRUE(startStepped(stage, "retry-interval: 5\nmax-delivertime: 30\n", &offset))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 20; ++i) {
        std::string text = document("wait" + std::to_string(i), "u" + std::to_string(i) + "@tempfail.test", 1024);
        documents.push_back(R"({"ips": ["127.0.0.2"], )" + text.substr(1));
    }
    auto published = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(30, [&] { return events(stage, "refused") >= documents.size(); })) << stage.log();
    setClock(offset, 3600);
    std::size_t before = events(stage, "refused");
    Finals finals;
    EXPECT_TRUE(eventually(30 + 60, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << " of " << documents.size() << "\n" << stage.queues();
    double took = since(published);
    EXPECT_EQ(finals.failure.size(), documents.size());
    EXPECT_TRUE(finals.twice.empty());
    // retried after the step as before it, and ended at the deadline (30 s after they
    // were taken, with the slack of a loaded machine), not within seconds of the step
    EXPECT_GE(events(stage, "refused"), before + documents.size());
    EXPECT_GE(took, 30 - 3);
    EXPECT_LT(took, 30 + 15);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Acknowledgements held behind an unsettled delivery (a message to a server that greets
// and says nothing) while the clock is set back, again and again, as messages flow: they
// still go out, and once the flow has been delivered only the unsettled one is left
// unacknowledged on the outbox.
TEST(Faults, AcknowledgementsGoOutAfterAStepBack) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string offset;
    ASSERT_TRUE(startStepped(stage, "max-delivertime: 120\n", &offset)) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(stage.publish({document("held", "u@stall.test", 1024)}));
    ASSERT_TRUE(eventually(30, [&] { return events(stage, "connect") >= 1; })) << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 600; ++i)
        documents.push_back(document("flow" + std::to_string(i), "u" + std::to_string(i) + "@a" +
                                                                   std::to_string(1 + i % 8) + ".test", 1024));
    std::thread steps([&] {
        // back by ten minutes at a time while the flow is acknowledged
        for (int i = 1; i <= 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            std::ofstream(offset) << -600 * i << "\n";
        }
    });
    ASSERT_TRUE(stage.publish(documents));
    steps.join();
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.success.size() >= documents.size();
    })) << finals.success.size() << " of " << documents.size() << "\n" << stage.queues();
    EXPECT_TRUE(eventually(20, [&] { return stage.state("outbox").second == 1; })) << stage.queues();
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

namespace {

class StepWhileWaiting : public ::testing::TestWithParam<long> {};

} // namespace

// Messages waiting for a name server that never answers, 15 s to go; the server's clock
// set back (or forward) an hour before their deadline. Each ends at its deadline (the
// tree's instant), its result dated by the server's clock as set, and its final document
// tells a deadline of that clock too: its "maxdelivertime" moved by the step, so that the
// result comes at it, not an hour before or after.
TEST_P(StepWhileWaiting, TheFinalDocumentTellsItsDeadlineOnTheClockAsSet) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string offset;
    ASSERT_TRUE(startStepped(stage, "max-delivertime: 15\n", &offset)) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 20; ++i)
        documents.push_back(document("w" + std::to_string(i), "u" + std::to_string(i) + "@slowdns.test", 512));
    double const first = double(std::time(nullptr));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(10, [&] { return stage.state("outbox") == std::make_pair(0L, 20L); })) << stage.queues();
    setClock(offset, GetParam());
    Finals finals;
    EXPECT_TRUE(eventually(15 + 30, [&] {
        finals.take(stage);
        return finals.size() >= documents.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(finals.failure.size(), documents.size());
    std::string wrong;
    for (auto const& [id, failure] : finals.failure) {
        auto const& results = failure["results"];
        auto last = results.get(int(results.size()) - 1);
        // dated by the server's clock: on the test's, the deadline of the first taking
        double const ended = Acceptance::seconds(last["time"].str());
        double const deadline = Acceptance::seconds(failure["maxdelivertime"].str());
        if (ended - double(GetParam()) < first + 15 - 1 || ended - double(GetParam()) > first + 15 + 4 ||
            ended < deadline || ended > deadline + 2)
            wrong += id + ": ended " + std::to_string(ended - deadline) + " s after its deadline, " +
                     std::to_string(ended - double(GetParam()) - first) + " s after the publish (test's clock): " +
                     failure.str() + "\n";
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(Faults, StepWhileWaiting, ::testing::Values(-3600L, 3600L),
                         [](auto const& info) { return info.param < 0 ? std::string("Back") : std::string("Forward"); });
