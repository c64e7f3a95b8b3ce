// The delivery engine under remote refusals, as the remote server sees it: the peer on
// 127.0.0.20 (switch.test) behaves as the test switches it (peers/switch-127.0.0.20.mode):
// "busy" greets with 421 and closes, "accept" takes every message. The peers record
// every session and refusal. The last test runs the server on a schedule with a stored
// state.
#include <gtest/gtest.h>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include "base/json/value.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Session;
using Acceptance::Stage;

namespace {

std::string const listener = "switch-127.0.0.20";

void mode(Stage& stage, char const* behaviour) {
    std::ofstream(stage.file("peers/" + listener + ".mode")) << behaviour << "\n";
}

// the capacity row of switch.test (the other columns keep the table's defaults)
std::string capacity(std::string const& columns, std::string const& values) {
    return "insert into capacity (name, " + columns + ") values ('switch.test', " + values + ");"
           "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', 'switch.test', "
           "last_insert_rowid());";
}

std::vector<std::string> documents(int count, std::string const& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Acceptance::document(prefix + std::to_string(i), "user" + std::to_string(i) + "@switch.test",
                                           1024));
    return out;
}

// the times of the peer's refusals with that code (by sending address), and of the
// messages it took
std::map<std::string, std::vector<double>> refusals(Stage const& stage, int code) {
    std::map<std::string, std::vector<double>> out;
    for (auto const& line : stage.events()) {
        Tavolen::JSON::Parsed parsed(line);
        auto const& event = parsed.value();
        if (event["event"].str() != "refused" || event["listener"].str() != listener ||
            event["code"].numeric() != code)
            continue;
        std::string from = event["from"].str();
        out[from.substr(0, from.rfind(':'))].push_back(event["time"].floating());
    }
    return out;
}

std::vector<double> received(Stage const& stage) {
    std::vector<double> out;
    for (auto const& line : stage.received()) {
        Tavolen::JSON::Parsed parsed(line);
        if (parsed.value()["listener"].str() == listener) out.push_back(parsed.value()["time"].floating());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// the most sessions one sending address opened to the peer within one second
int mostPerSecond(std::vector<Session> const& all) {
    std::map<std::string, std::vector<double>> opened;
    for (Session const& session : all)
        if (session.listener == listener) opened[session.from].push_back(session.opened);
    int most = 0;
    for (auto& [from, times] : opened) {
        std::sort(times.begin(), times.end());
        for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
            while (times[last] - times[first] >= 1.0) ++first;
            most = std::max(most, int(last - first + 1));
        }
    }
    return most;
}

// every message ends once, delivered once
void deliveredOnce(Stage& stage, std::vector<std::string> const& sent, double seconds) {
    Acceptance::Finals finals;
    EXPECT_TRUE(eventually(seconds, [&] {
        finals.take(stage);
        return finals.success.size() >= sent.size();
    })) << finals.size() << " of " << sent.size() << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(finals.success.size(), sent.size());
    for (auto const& [id, times] : stage.taken()) EXPECT_EQ(times, 1) << id;
}

} // namespace

// A 421 greeting takes each sending address's route offline for its
// connection_offlinetime (20 s, every other column at the table's default). The peer
// accepts again once every sending address has met the refusal: the waiting messages
// go when the first route's offline time ends, although nothing new arrives, and at no
// time does a sending address open more connections per second than the safety bound
// allows. (The exact moment, to the second, is the route's rule on a settable clock in
// tests/status/route_test.cpp; here a slow machine gets a wide window.)
TEST(Refusals, BusyGreetingThenTheOfflineTimeEnds) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql(capacity("connection_offlinetime", "20"))) << stage.problem();
    mode(stage, "busy");
    ASSERT_TRUE(stage.startServer("retry-interval: 5\n")) << stage.serverErrors() << stage.log();
    auto sent = documents(60, "busy");
    ASSERT_TRUE(stage.publish(sent));

    ASSERT_TRUE(eventually(60, [&] { return !refusals(stage, 421).empty(); })) << stage.log();
    // Every sending address meets the refusal in the next seconds: the peer accepts once
    // no new address has been refused for 3 s (well inside the 20 s offline time)
    std::size_t addresses = 0;
    auto steady = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(15, [&] {
        std::size_t now = refusals(stage, 421).size();
        if (now != addresses) {
            addresses = now;
            steady = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - steady > std::chrono::seconds(3);
    })) << "sending addresses kept meeting the refusal";
    mode(stage, "accept");
    auto refused = refusals(stage, 421);
    double first = 1e300, end = 1e300;
    for (auto const& [from, times] : refused) {
        first = std::min(first, times.front());
        end = std::min(end, times.back() + 20);
    }
    deliveredOnce(stage, sent, 120);

    auto times = received(stage);
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.front(), first + 19) << "delivered while every route was offline";
    EXPECT_LE(times.front(), end + 15) << "the first route's offline time ended at " << std::fixed << end;
    int most = mostPerSecond(Acceptance::sessions(stage));
    EXPECT_LE(most, 10);
    std::cout << refused.size() << " sending addresses refused; first delivery " << times.front() - end
              << " s after the first offline time ended; at most " << most << " connections in a second"
              << std::endl;
}

// A capacity schedule whose state was last touched yesterday: the server's first save
// moves it on to day 1 (the first save of a UTC day), reloads the capacities, and the
// day-1 step applies. Day 0 allows one connection a minute from each sending address,
// day 1 lifts that, so 40 messages to a1.test go within a minute only on day 1.
TEST(Refusals, ASchedulesNextDayComesWithTheFirstSaveOfTheDay) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    long yesterday = long(::time(nullptr)) / 86400 * 86400 - 43200;
    std::string states;
    for (int n = 2; n <= 9; ++n)
        states += std::string(n == 2 ? "" : ", ") + "('127.0.0." + std::to_string(n) + "', 'a1.test', 0, " +
                  std::to_string(yesterday) + ")";
    ASSERT_TRUE(stage.sql("insert into capacity (id, name, domain_maxconnects, connection_maxmessages) values "
                          "(20, 'day 0', 1, 1), (21, 'day 1', 0, 1);"
                          "insert into capacity_schedules (id, name) values (1, 'warm-up');"
                          "insert into capacity_schedules_steps (schedule_id, capacity_id, day) values (1, 20, 0), "
                          "(1, 21, 1);"
                          "insert into capacity_schedules_rules (localip, domain, schedule_id) values ('', 'a1.test', 1);"
                          "insert into capacity_schedules_states (localip, domain, day, updated) values " +
                          states + ";"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    // the saver's first flush steps the day; its reload brings it to the server
    auto day = [&] {
        return Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("
                                "\"select min(day) from capacity_schedules_states\").fetchone()[0])' " +
                                stage.file("postvane.db"));
    };
    EXPECT_TRUE(eventually(60, [&] { return day() == "1\n"; })) << day();
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i)
        sent.push_back(Acceptance::document("day" + std::to_string(i), "user" + std::to_string(i) + "@a1.test", 1024));
    ASSERT_TRUE(stage.publish(sent));
    deliveredOnce(stage, sent, 60);
}
