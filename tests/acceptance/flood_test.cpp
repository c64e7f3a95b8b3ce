// The end of a flood reduction, as the remote server sees it: the peer on 127.0.0.20
// (switch.test) first answers every recipient with "451 4.3.0 try again later", which a
// flood response matches, then takes every message slowly (each message's end is
// answered after half a second, so that a sender needs several connections to keep up).
// The peers record every session with the client's address.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Session;
using Acceptance::Stage;

namespace {

std::string const listener = "switch-127.0.0.20";

void mode(Stage& stage, char const* behaviour) {
    std::ofstream(stage.file("peers/" + listener + ".mode")) << behaviour << "\n";
}

// the sending addresses whose node the flood response has reduced so far
std::set<std::string> reduced(Stage const& stage) {
    std::set<std::string> out;
    static std::regex const line(R"(\[FLOOD\] 'slow down' \(\d+\) triggered for [^ ]+ \(([0-9.]+)\))");
    std::string log = stage.log();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> documents(int count, std::string const& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Acceptance::document(prefix + std::to_string(i), "user" + std::to_string(i) + "@switch.test",
                                           1024));
    return out;
}

// The most sessions to the peer open at once from each sending address, looked at every
// tenth of a second from `from` to `until`, among the sessions opened after `since`. The
// peer notices a connection that the server has closed a moment after the server counted
// it closed: a session within a fifth of a second of its end is not counted.
std::map<std::string, int> mostAtOnce(std::vector<Session> const& all, double since, double from, double until) {
    std::map<std::string, int> most;
    for (double t = from; t < until; t += 0.1) {
        std::map<std::string, int> open;
        for (Session const& session : all)
            if (session.listener == listener && session.opened > since && session.opened <= t &&
                session.closed > t + 0.2)
                ++open[session.from];
        for (auto const& [address, n] : open) most[address] = std::max(most[address], n);
    }
    return most;
}

} // namespace

// A capacity row allows 4 connections at once from each sending address to switch.test
// (100 messages in a node's memory); the flood response "slow down" (matching "try again
// later") pauses a node for 5 s, then allows it one connection for 10 s. The peer refuses
// until every sending address has met the refusal, then accepts; 600 messages arrive
// while the reductions hold, and most of them are parked at a paused node. Once the
// reductions have ended, every sending address opens its 4 connections again (a node's
// parked messages used to flow back one at a time for good: one connection per address
// and two messages a second in all), never more, and every message is delivered
// exactly once.
TEST(Flood, AfterTheReductionTheConfiguredConcurrencyComesBack) {
    int const limit = 4;
    double const pause = 5, duration = 10;
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, domain_maxconnections, connection_minmessages, maxqueue) "
                          "values ('switch.test', " + std::to_string(limit) + ", 1, 100);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'switch.test', last_insert_rowid());"
                          "insert into flood_responses (type, pattern, name, domain_maxconnections, "
                          "connection_minmessages, pause, duration) values ('substr', 'try again later', "
                          "'slow down', 1, 1, " + std::to_string(int(pause)) + ", " +
                          std::to_string(int(duration)) + ");"))
        << stage.problem();
    mode(stage, "tempfail");
    ASSERT_TRUE(stage.startServer("retry-interval: 5\n")) << stage.serverErrors() << stage.log();

    // refusals until every sending address's node is reduced; the time is taken before
    // the probes go, since the server takes them (and reduces nodes) while the client
    // that publishes them may still take seconds to end on a loaded machine
    auto sent = documents(24, "probe");
    double probing = now();
    ASSERT_TRUE(stage.publish(sent));
    std::cout << "probes published in " << now() - probing << " s" << std::endl;
    ASSERT_TRUE(eventually(60, [&] { return reduced(stage).size() == 8; })) << stage.log();
    mode(stage, "slow");
    double accepting = now();
    auto bulk = documents(600, "bulk");
    ASSERT_TRUE(stage.publish(bulk));
    sent.insert(sent.end(), bulk.begin(), bulk.end());

    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(180, [&] {
        finals.take(stage);
        return finals.size() >= sent.size();
    })) << finals.size() << " of " << sent.size() << "\n" << stage.queues();
    double done = now();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_TRUE(finals.failure.empty());
    EXPECT_EQ(finals.success.size(), sent.size());
    auto taken = stage.taken();
    EXPECT_EQ(taken.size(), sent.size());
    for (auto const& [id, times] : taken) EXPECT_EQ(times, 1) << id;

    // Every reduction started before the peer accepted, none before the probes went: in
    // between, one connection at most from each address; within 20 s after the last one
    // ended, the configured four (while the backlog lasts, which takes longer at one
    // connection per address).
    auto all = Acceptance::sessions(stage);
    double ended = accepting + pause + duration;
    auto during = mostAtOnce(all, accepting, accepting, probing + pause + duration - 0.5);
    auto after = mostAtOnce(all, accepting, ended + 0.5, std::min(done, ended + 20));
    auto later = mostAtOnce(all, accepting, ended + 0.5, done);
    for (auto const& address : reduced(stage)) {
        SCOPED_TRACE(address);
        EXPECT_LE(during[address], 1);
        EXPECT_EQ(after[address], limit);
        EXPECT_LE(later[address], limit);
        std::cout << address << ": at most " << during[address] << " connection(s) at once during the reduction, "
                  << after[address] << " in the 20 s after it" << std::endl;
    }
    std::cout << sent.size() << " messages delivered " << done - accepting << " s after the peer accepted"
              << std::endl;
}
