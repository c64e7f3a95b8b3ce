// The server's wall clock set back by an hour and then forward by two (as an NTP
// correction or an operator would set it), for the server's process only (a preloaded
// library moves its clock by an offset read from a file): the server keeps its broker
// connection through its heartbeats, stays up and goes on delivering.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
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
