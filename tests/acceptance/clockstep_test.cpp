// The server's wall clock set back by an hour and then forward by two (as an NTP
// correction or an operator would set it), for the server's process only (a preloaded
// library moves its clock by an offset read from a file): the server keeps its broker
// connection through its heartbeats, stays up and goes on delivering.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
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
    struct Step {
        char const* offset;
        double seconds;  // longer than the broker waits for heartbeats, and than the server
    };
    for (Step step : {Step{"-3600", 40}, Step{"3600", 20}}) {
        setClock(step.offset);
        std::this_thread::sleep_for(std::chrono::duration<double>(step.seconds));
        ASSERT_TRUE(stage.serverRunning())
            << "clock at " << step.offset << ":\n" << stage.serverErrors() << stage.log();
        deliver(step.offset);
    }
    EXPECT_EQ(stage.log().find("RabbitMQ error"), std::string::npos) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_TRUE(finals.failure.empty());
    EXPECT_TRUE(finals.twice.empty());
}
