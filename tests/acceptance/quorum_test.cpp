// The server on quorum queues that an operator declared beforehand with
// scripts/declare-quorum-queues.py from the server's own settings: the script makes every
// queue a quorum queue (the delay queues with their time to live, their way back to the
// outbox and at-least-once dead-lettering), the server runs on them with
// "rabbitmq-declare: false", and a message refused for now goes through a delay queue
// and back to the outbox on time, delivered once.
#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "fixture.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;

namespace {

std::string const listener = "switch-127.0.0.20";

// "name type arguments" of each queue, by name
std::map<std::string, std::string> queueTypes(Stage& stage) {
    std::string text;
    stage.brokerScript("ctl list_queues -q name type arguments", &text);
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

} // namespace

TEST(QuorumQueues, DeclaredFromTheSettingsTheyCarryTheServerAndItsRetries) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // the settings the server will run with, as far as the script reads them
    std::string settings = stage.file("quorum.txt");
    std::ofstream(settings) << "rabbitmq-address: " << stage.url()
                            << "\nrabbitmq-results: results\nrabbitmq-success: success\nrabbitmq-failure: failure\n";
    int status = -1;
    std::string said = Testing::capture(
        "/usr/bin/python3 " POSTVANE_SOURCE_DIR "/scripts/declare-quorum-queues.py --config-file " + settings + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << said;

    auto types = queueTypes(stage);
    for (char const* name : {"outbox", "results", "success", "failure", "outbox+0001", "outbox+0004", "outbox+1024"}) {
        ASSERT_TRUE(types.count(name)) << name << "\n" << stage.queues();
        EXPECT_EQ(types[name].rfind("quorum", 0), 0u) << name << ": " << types[name];
    }
    auto const& delay = types["outbox+0004"];
    for (char const* argument : {"x-message-ttl", "4000", "x-dead-letter-routing-key", "at-least-once", "reject-publish"})
        EXPECT_NE(delay.find(argument), std::string::npos) << argument << " in " << delay;

    // settings quorum queues cannot have are refused with the reason
    std::ofstream(stage.file("lazy.txt")) << "rabbitmq-address: " << stage.url() << "\nrabbitmq-lazy: true\n";
    said = Testing::capture("/usr/bin/python3 " POSTVANE_SOURCE_DIR "/scripts/declare-quorum-queues.py --config-file " +
                                stage.file("lazy.txt") + " 2>&1",
                            &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find("no lazy mode"), std::string::npos) << said;

    // run again with another number of replicas: every queue that differs is named, with
    // what to do, and the queues stay as they were
    said = Testing::capture("/usr/bin/python3 " POSTVANE_SOURCE_DIR "/scripts/declare-quorum-queues.py --config-file " +
                                settings + " --replicas 2 2>&1",
                            &status);
    EXPECT_EQ(status, 1) << said;
    for (char const* name : {"queue outbox exists", "queue results exists", "queue outbox+0001 exists",
                             "queue outbox+1024 exists", "inequivalent arg", "delete_queue", "grow and shrink"})
        EXPECT_NE(said.find(name), std::string::npos) << name << " in " << said;
    EXPECT_EQ(queueTypes(stage)["outbox+1024"], types["outbox+1024"]);

    // refused for now at first: the retry waits in a delay queue and comes back
    std::ofstream(stage.file("peers/" + listener + ".mode")) << "tempfail\n";
    ASSERT_TRUE(stage.startServer("rabbitmq-declare: false\nretry-interval: 2\nmax-delivertime: 120\n"))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    for (int i = 0; i < 3; ++i) documents.push_back(document("quorum" + std::to_string(i), "u@switch.test", 512));
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(60, [&] {
        std::size_t refused = 0;
        for (auto const& line : stage.events()) refused += line.find(listener) != std::string::npos && line.find("451") != std::string::npos;
        return refused >= 3;
    })) << stage.queues() << stage.log();
    std::ofstream(stage.file("peers/" + listener + ".mode")) << "accept\n";

    Finals finals;
    ASSERT_TRUE(eventually(90, [&] {
        finals.take(stage);
        return finals.size() >= 3;
    })) << stage.queues() << stage.log();
    EXPECT_EQ(finals.success.size(), 3u);
    EXPECT_TRUE(finals.twice.empty());
    for (auto const& [id, times] : stage.taken()) EXPECT_EQ(times, 1) << id;
    EXPECT_EQ(stage.taken().size(), 3u);
    // the server declared nothing of its own: the queues are still quorum queues
    EXPECT_EQ(queueTypes(stage)["outbox"].rfind("quorum", 0), 0u);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0);
}
