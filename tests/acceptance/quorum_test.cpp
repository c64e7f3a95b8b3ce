// The server on quorum queues that an operator declared beforehand with
// scripts/declare-quorum-queues.py from the server's own settings: the script makes every
// queue a quorum queue (the delay queues with their time to live, their way back to the
// outbox and at-least-once dead-lettering, the local recipients' queues of the
// configuration database), the server runs on them with "rabbitmq-declare: false", and a
// message refused for now goes through a delay queue and back to the outbox on time,
// delivered once.
//
// Mail parked in quorum temporary queues ("rabbitmq-temporary-type: quorum") through a
// paused sending address, with the server restarted while it is parked: every message
// is delivered once when the pause is lifted, with the type changed between the runs
// too, under a broker policy that expires unused queues sooner than the pause lasts, and
// through a flush that the outbox refuses for a while. The server used to end at the
// first parked message (a prefetch of the whole channel, which quorum queues refuse), at
// every start after that (a delete with if-unused), and left a queue of the other type
// behind at a change of type.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "parking.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::parked;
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

// runs scripts/declare-quorum-queues.py on the settings file; its exit status, and its words
int declareQuorum(std::string const& settings, std::string* said, std::string const& more = std::string()) {
    int status = -1;
    *said = Testing::capture("/usr/bin/python3 " POSTVANE_SOURCE_DIR "/scripts/declare-quorum-queues.py --config-file " +
                                 settings + more + " 2>&1",
                             &status);
    return status;
}

} // namespace

TEST(QuorumQueues, DeclaredFromTheSettingsTheyCarryTheServerAndItsRetries) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // a local recipient whose mail goes to a queue of its own
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into locals (type, incoming, routingkey, queue) values "
                          "('exact', 'desk@local.test', 'local-desk', 1);"))
        << stage.problem();
    // the settings the server will run with, as far as the script reads them
    std::string settings = stage.file("quorum.txt");
    std::ofstream(settings) << "rabbitmq-address: " << stage.url()
                            << "\nrabbitmq-results: results\nrabbitmq-success: success\nrabbitmq-failure: failure\n"
                            << "database-address: sqlite://" << stage.file("postvane.db") << "\n";
    std::string said;
    int status = declareQuorum(settings, &said);
    ASSERT_EQ(status, 0) << said;

    auto types = queueTypes(stage);
    for (char const* name : {"outbox", "results", "success", "failure", "outbox+0001", "outbox+0004", "outbox+1024",
                             "local-desk"}) {
        ASSERT_TRUE(types.count(name)) << name << "\n" << stage.queues();
        EXPECT_EQ(types[name].rfind("quorum", 0), 0u) << name << ": " << types[name];
    }
    auto const& delay = types["outbox+0004"];
    for (char const* argument : {"x-message-ttl", "4000", "x-dead-letter-routing-key", "at-least-once", "reject-publish"})
        EXPECT_NE(delay.find(argument), std::string::npos) << argument << " in " << delay;

    // settings quorum queues cannot have are refused with the reason
    std::ofstream(stage.file("lazy.txt")) << "rabbitmq-address: " << stage.url() << "\nrabbitmq-lazy: true\n";
    status = declareQuorum(stage.file("lazy.txt"), &said);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find("no lazy mode"), std::string::npos) << said;

    // run again with another number of replicas: every queue that differs is named, with
    // what to do, and the queues stay as they were
    status = declareQuorum(settings, &said, " --replicas 2");
    EXPECT_EQ(status, 1) << said;
    for (char const* name : {"queue outbox exists", "queue results exists", "queue outbox+0001 exists",
                             "queue outbox+1024 exists", "inequivalent arg", "delete_queue", "grow and shrink"})
        EXPECT_NE(said.find(name), std::string::npos) << name << " in " << said;
    EXPECT_EQ(queueTypes(stage)["outbox+1024"], types["outbox+1024"]);

    // a local recipient added after the script ran: with "rabbitmq-declare: false" the
    // server declares its queue no more than the others (it made a classic one at every
    // read of the database)
    ASSERT_TRUE(stage.sql("insert into locals (type, incoming, routingkey, queue) values "
                          "('exact', 'late@local.test', 'local-late', 1);"))
        << stage.problem();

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
    types = queueTypes(stage);
    EXPECT_EQ(types["outbox"].rfind("quorum", 0), 0u);
    EXPECT_EQ(types["local-desk"].rfind("quorum", 0), 0u);
    EXPECT_TRUE(Acceptance::count(stage.log(), "Snapshot installed") >= 1) << stage.log();
    EXPECT_EQ(types.count("local-late"), 0u) << types["local-late"];
    EXPECT_EQ(stage.stopServer(SIGTERM), 0);
}

namespace {

struct Parking {
    char const* name;
    // rabbitmq-temporary-type of the first run and of the second
    char const* first;
    char const* second;
    // how the first run ends while the mail is parked: SIGTERM flushes its temporary
    // queues into the outbox, SIGKILL leaves them to the next run's take-up
    int stop;
    // a broker policy expires unused temporary queues after 4 s, and the mail stays
    // parked for longer in each run
    bool expiring;
    // the outbox refuses publishes while the second run's flush begins (a classic outbox
    // of the server's own: a quorum queue of this broker version takes publishes past the
    // max-length of a policy)
    bool refusing;
};

class ParkedOnQuorumQueues : public ::testing::TestWithParam<Parking> {};

TEST_P(ParkedOnQuorumQueues, EveryMessageIsDeliveredOnceAfterTheRestart) {
    Parking const& parking = GetParam();
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string settings = stage.file("quorum.txt");
    std::ofstream(settings) << "rabbitmq-address: " << stage.url()
                            << "\nrabbitmq-results: results\nrabbitmq-success: success\nrabbitmq-failure: failure\n";
    std::string said;
    if (!parking.refusing) {
        ASSERT_EQ(declareQuorum(settings, &said), 0) << said;
    }
    if (parking.expiring) {
        ASSERT_EQ(stage.brokerScript("ctl set_policy parked-expiry '^from:' '{\"expires\": 4000}' --apply-to queues",
                                     &said),
                  0)
            << said;
    }
    // the sending address is paused towards the domain from the start
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into paused (server, localip, target, tag, expire) values "
                          "(0, '127.0.0.2', 'a3.test', '', 0);"))
        << stage.problem();
    auto run = [&](char const* type) {
        return std::string(parking.refusing ? "" : "rabbitmq-declare: false\n") +
               "database-ttl: 2\nrabbitmq-temporary-type: " + type + "\n";
    };
    ASSERT_TRUE(stage.startServer(run(parking.first))) << stage.serverErrors() << stage.log();

    std::vector<std::string> documents = Acceptance::pausedDocuments("q");
    ASSERT_TRUE(stage.publish(documents));
    ASSERT_TRUE(eventually(60, [&] { return parked(stage, "from:127.0.0.2") == 5; })) << stage.queues() << stage.log();
    std::string type = queueTypes(stage)["from:127.0.0.2 to:a3.test"];
    EXPECT_EQ(type.rfind(parking.first, 0), 0u) << type << "\n" << stage.queues();
    if (parking.expiring) {
        // parked past the queues' expiry: still all there
        std::this_thread::sleep_for(std::chrono::seconds(10));
        EXPECT_EQ(parked(stage, "from:127.0.0.2"), 5) << stage.queues();
    }
    ASSERT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    int status = stage.stopServer(parking.stop);
    if (parking.stop == SIGTERM) {
        EXPECT_EQ(status, 0) << stage.serverErrors();
    }

    // the second run parks them again (taking up what the first one left)
    ASSERT_TRUE(stage.startServer(run(parking.second))) << stage.serverErrors() << stage.log();
    ASSERT_TRUE(eventually(60, [&] {
        auto types = queueTypes(stage);
        long here = 0;
        for (auto const& [name, kind] : types)
            if (name.rfind("from:127.0.0.2", 0) == 0 && kind.rfind(parking.second, 0) == 0) here = parked(stage, name);
        return here == 5 && parked(stage, "from:127.0.0.2") == 5;
    })) << stage.queues() << stage.log();
    if (parking.expiring) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        EXPECT_EQ(parked(stage, "from:127.0.0.2"), 5) << stage.queues();
    }
    EXPECT_TRUE(stage.taken().empty());
    if (parking.refusing) {
        ASSERT_EQ(stage.brokerScript("ctl set_policy refusing '^outbox$' "
                                     "'{\"max-length\": 0, \"overflow\": \"reject-publish\"}' --priority 1 "
                                     "--apply-to queues",
                                     &said),
                  0)
            << said;
    }

    ASSERT_TRUE(Acceptance::changeConfiguration(stage, "delete from paused;")) << stage.problem() << stage.log();
    if (parking.refusing) {
        // the flush keeps what the outbox refuses in the temporary queue
        EXPECT_TRUE(eventually(30, [&] { return Acceptance::count(stage.log(), "the broker refused") >= 1; }))
            << stage.log();
        EXPECT_EQ(parked(stage, "from:127.0.0.2"), 5) << stage.queues();
        EXPECT_TRUE(stage.taken().empty());
        ASSERT_EQ(stage.brokerScript("ctl clear_policy refusing", &said), 0) << said;
    }
    Finals finals;
    EXPECT_TRUE(eventually(90, [&] {
        finals.take(stage);
        return finals.success.size() >= documents.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    auto taken = stage.taken();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(taken["q" + std::to_string(i)], 1) << i;
    EXPECT_TRUE(finals.twice.empty());
    // and their queues are gone, the taken-up ones included (a quorum queue refused the
    // take-up's delete with if-unused: it stayed, its flush failing every 30 s)
    EXPECT_TRUE(eventually(30, [&] {
        for (auto const& [name, kind] : queueTypes(stage))
            if (name.rfind("from:", 0) == 0) return false;
        return true;
    })) << stage.queues();
    EXPECT_EQ(Acceptance::count(stage.log(), "flush failure"), 0u) << stage.log();
    EXPECT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    EXPECT_EQ(Acceptance::count(stage.log(), "RabbitMQ error"), 0u) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, ParkedOnQuorumQueues,
    ::testing::Values(Parking{"Stopped", "quorum", "quorum", SIGTERM, false, false},
                      Parking{"Killed", "quorum", "quorum", SIGKILL, false, false},
                      Parking{"ClassicToQuorum", "classic", "quorum", SIGKILL, false, false},
                      Parking{"QuorumToClassic", "quorum", "classic", SIGKILL, false, false},
                      Parking{"PastTheirExpiry", "quorum", "quorum", SIGTERM, true, false},
                      Parking{"FlushedIntoARefusingOutbox", "quorum", "quorum", SIGTERM, false, true}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
