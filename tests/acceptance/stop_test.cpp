// The orderly stop of the whole server within its bound, whatever a party outside does: a
// management client that trickles its request body, a results queue that refuses every
// outcome, a broker that blocks publishers (a memory alarm), a configuration database
// whose tables stay locked at the start. Each case times SIGTERM to the process's end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "process.h"
#include "stage.h"

using Acceptance::count;
using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::since;
using Acceptance::Stage;

namespace {

// the stop as a service manager sends it: the exit status and the seconds from the signal
// to the end (a server still there after the seconds is killed: status -1)
struct Ended {
    int status;
    double seconds;
};

Ended stopTimed(Stage& stage, double seconds) {
    auto start = std::chrono::steady_clock::now();
    ::kill(stage.serverPid(), SIGTERM);
    int status = stage.waitServer(seconds);
    return {status, since(start)};
}

char const* const web = "www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n";

// a client of the management port that sends a request header and then its body one
// byte a second, until the server ends the connection or the client is destroyed
class Trickler {
public:
    explicit Trickler(std::string const& header) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8485);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        connected_ = ::send(fd_, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size());
        thread_ = std::thread([this] {
            for (int n = 0; n < 120 && !stop_; ++n) {
                if (::send(fd_, "a", 1, MSG_NOSIGNAL) != 1) break;
                for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Trickler() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    Trickler(Trickler const&) = delete;
    Trickler& operator=(Trickler const&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A request that trickles in (no login needed: the body comes before the check) holds
// neither the stop nor, for longer than its own bound, its connection.
TEST(Stop, TricklingRequestsEndWithTheServer) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(web)) << stage.serverErrors() << stage.log();
    std::vector<std::unique_ptr<Trickler>> clients;
    // a body, a header without its end, and a chunked body
    for (char const* header : {"POST /login HTTP/1.1\r\nHost: accept.test\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n",
                               "GET / HTTP/1.1\r\nHost: accept.test\r\nX-Slow: ",
                               "POST /v1/pauses HTTP/1.1\r\nHost: accept.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "100000\r\n"}) {
        clients.push_back(std::make_unique<Trickler>(header));
        ASSERT_TRUE(clients.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    ASSERT_TRUE(stage.serverRunning()) << stage.log();
    Ended ended = stopTimed(stage, 30);
    EXPECT_EQ(ended.status, 0) << stage.log();
    EXPECT_LT(ended.seconds, 5) << stage.log();
}

// Outcomes that the broker refuses at an orderly stop: results for the queues of the
// settings (held in memory while the outbox pauses), or for a full queue that the messages
// name (waiting in its held queue already). The stop puts every one on the broker, in the
// held queue of its target, and settles its message: the consumers' messages settle and
// the server ends within its bound, and after the restart no message is delivered again
// (let go at the stop, 9 of 10 were); once the queue has room each result arrives once.
struct Refused {
    char const* name;
    // the queues that refuse every publish, and the success queue the messages name (none:
    // the settings')
    char const* pattern;
    char const* named;
};

class StopWithRefusedOutcomes : public ::testing::TestWithParam<Refused> {};

TEST_P(StopWithRefusedOutcomes, TheyWaitOnTheBrokerAndGoOnceAfterTheRestart) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const named = GetParam().named;
    if (!named.empty()) {
        ASSERT_TRUE(stage.client("declare " + named).empty());
    }
    std::string output;
    ASSERT_EQ(stage.brokerScript(std::string("ctl set_policy refusing '") + GetParam().pattern +
                                     "' '{\"max-length\": 0, \"overflow\": \"reject-publish\"}' --apply-to queues",
                                 &output),
              0)
        << output;
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::vector<std::string> documents;
    std::set<std::string> ids;
    for (int n = 0; n < 10; ++n) {
        std::string id = "held" + std::to_string(n);
        std::string body = document(id, "user" + std::to_string(n) + "@a" + std::to_string(n % 8 + 1) + ".test", 1024);
        if (!named.empty()) body = "{\"queues\": {\"success\": \"" + named + "\"}, " + body.substr(1);
        documents.push_back(body);
        ids.insert(id);
    }
    ASSERT_TRUE(stage.publish(documents));
    if (named.empty()) {
        // the settings' queues: the outbox pauses, and what was on the wire is held
        ASSERT_TRUE(eventually(60, [&] {
            return stage.log().find("messages held until theirs are published") != std::string::npos;
        })) << stage.log();
    } else {
        // a named queue: messages go, their results refused
        ASSERT_TRUE(eventually(60, [&] { return !stage.taken().empty(); })) << stage.log();
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    std::size_t const attempted = stage.taken().size();
    ASSERT_GE(attempted, 1u);
    Ended ended = stopTimed(stage, 40);
    EXPECT_EQ(ended.status, 0) << stage.log();
    EXPECT_LT(ended.seconds, 10) << stage.log();
    EXPECT_EQ(count(stage.log(), "lost, message-id"), 0u) << stage.log();

    // the next run, the queues still refusing: nothing attempted is attempted again
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ(stage.brokerScript("ctl clear_policy refusing", &output), 0) << output;
    std::map<std::string, int> results;
    std::string const queue = named.empty() ? "results" : named;
    EXPECT_TRUE(eventually(90, [&] {
        for (auto const& body : stage.drain(queue)) ++results[Tavolen::JSON::Parsed(body).value()["id"].str()];
        return results.size() >= ids.size();
    })) << results.size() << "\n" << stage.queues() << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto const& body : stage.drain(queue)) ++results[Tavolen::JSON::Parsed(body).value()["id"].str()];
    auto taken = stage.taken();
    for (auto const& id : ids) {
        EXPECT_EQ(results[id], 1) << id;
        EXPECT_EQ(taken[id], 1) << id;
    }
    EXPECT_EQ(results.size(), ids.size());
    EXPECT_EQ(stopTimed(stage, 40).status, 0) << stage.log();
}

INSTANTIATE_TEST_SUITE_P(Queues, StopWithRefusedOutcomes,
                         ::testing::Values(Refused{"Settings", "^(results|success)$", ""},
                                           Refused{"Named", "^tenantS$", "tenantS"}),
                         [](auto const& info) { return std::string(info.param.name); });

// A broker that blocks publishers (a memory alarm) answers none of their closes, while its
// heartbeats go on: the cluster connection's leave and the publishers' closes are bounded;
// an injected document that waits for its confirm holds neither the web thread nor the stop.
TEST(Stop, BrokerBlockingPublishers) {
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const base = "http://127.0.0.1:8485";
    auto curl = [](std::string const& arguments) {
        return Testing::capture("curl -s -i --max-time 40 " + arguments + " 2>&1");
    };
    for (bool injecting : {false, true}) {
        SCOPED_TRACE(injecting ? "an injection waiting" : "nothing in flight");
        std::string output;
        ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0.4", &output), 0) << output;
        ASSERT_TRUE(stage.startServer(web)) << stage.serverErrors() << stage.log();
        std::string const jar = "-b " + stage.file("cookies") + " -c " + stage.file("cookies") + " ";
        ASSERT_EQ(curl(jar + "-d 'password=s3cret-pass' " + base + "/login").rfind("HTTP/1.1 200", 0), 0u);
        ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0", &output), 0) << output;
        std::string injected;
        std::thread inject;
        if (injecting)
            inject = std::thread([&] {
                injected = curl(jar + "-H 'content-type: application/json' -d '{\"id\": \"injected\"}' " + base +
                                "/v1/inject");
            });
        // the alarm holds (the broker lists the server's connections as blocking), and an
        // injection has met it (the publisher heard of the block)
        ASSERT_TRUE(eventually(20, [&] {
            std::string states;
            stage.brokerScript("ctl list_connections state", &states);
            return states.find("blocking") != std::string::npos || states.find("blocked") != std::string::npos;
        })) << stage.log();
        if (injecting) {
            ASSERT_TRUE(eventually(20, [&] { return stage.log().find("broker blocks publishing") != std::string::npos; }))
                << stage.log();
        }
        Ended ended = stopTimed(stage, 40);
        if (inject.joinable()) inject.join();
        EXPECT_EQ(ended.status, 0) << stage.log();
        EXPECT_LT(ended.seconds, 25) << stage.log();
        EXPECT_EQ(stage.log().find("[Shutdown] Failed"), std::string::npos) << stage.log();
        // the caller hears that its document was not taken (or the connection ends)
        if (injecting) {
            EXPECT_EQ(injected.find("HTTP/1.1 200"), std::string::npos) << injected;
        }
    }
}

// the wall-clock time of the peers' first event of the kind for the message, 0 when none
double eventTime(Stage const& stage, std::string const& kind, std::string const& id) {
    for (auto const& line : stage.events()) {
        Tavolen::JSON::Parsed parsed(line);
        auto const& event = parsed.value();
        if (event["event"].str() == kind && event["id"].str() == "<" + id + "@accept.test>")
            return event["time"].floating();
    }
    return 0;
}

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An outgoing connection that has sent a message's end marker waits for its answer at a
// stop, within the outgoing connections' bound of 15 s: a peer that answers 6 s after the
// signal has its answer read (the message accepted once, not sent again); one that would
// answer after 20 s has its connection cut at the bound (the message not taken, kept
// for another attempt). Both were cut within the timer's next round, at 0 to 5 s.
TEST(Stop, AMessageOnItsWayWaitsForItsAnswerUntilTheBound) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const mode = stage.file("peers/switch-127.0.0.20.mode");
    struct Phase {
        char const* id;
        int answer;  // seconds from the end marker to the peer's answer
    };
    for (Phase phase : {Phase{"late6", 6}, Phase{"late20", 20}}) {
        SCOPED_TRACE(phase.id);
        std::ofstream(mode) << "late " << phase.answer << "\n";
        ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
        ASSERT_TRUE(stage.publish({document(phase.id, "user@switch.test", 2048)}));
        ASSERT_TRUE(eventually(40, [&] { return eventTime(stage, "dot", phase.id) > 0; })) << stage.log();
        double signalled = wallNow();
        Ended ended = stopTimed(stage, 30);
        EXPECT_EQ(ended.status, 0) << stage.log();
        EXPECT_EQ(stage.log().find("[Shutdown] Failed"), std::string::npos) << stage.log();
        auto queued = stage.drainQueued();
        if (phase.answer < 15) {
            // answered, and the answer heard: taken once, acknowledged, its result out
            EXPECT_EQ(stage.taken()[phase.id], 1) << stage.log();
            EXPECT_EQ(eventTime(stage, "cut", phase.id), 0) << stage.log();
            EXPECT_EQ(queued.count(phase.id), 0u) << queued[phase.id] << stage.log();
            Finals finals;
            finals.take(stage);
            EXPECT_EQ(finals.success.count(phase.id), 1u) << stage.log();
            EXPECT_LT(ended.seconds, 12) << stage.log();
        } else {
            // cut at the bound, before its answer; the message waits for another attempt
            double cut = eventTime(stage, "cut", phase.id);
            ASSERT_GT(cut, 0) << stage.log();
            EXPECT_GT(cut - signalled, 13.5) << stage.log();
            EXPECT_LT(cut - signalled, 16.5) << stage.log();
            EXPECT_EQ(stage.taken().count(phase.id), 0u);
            EXPECT_EQ(queued.count(phase.id), 1u) << stage.log();
            EXPECT_LT(ended.seconds, 20) << stage.log();
        }
    }
}

// A termination signal while the start waits for its configuration database (its tables
// locked by another program) ends the start at once, logged as at any other time.
TEST(Stop, WhileTheStartWaitsForTheDatabase) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ServerTest::Process lock("/usr/bin/python3",
                             {"-c", "import sqlite3, sys, time\n"
                                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                    "db.execute('begin exclusive')\n"
                                    "print('locked', flush=True)\n"
                                    "time.sleep(120)\n",
                              stage.file("postvane.db")});
    ASSERT_TRUE(eventually(20, [&] { return lock.out().find("locked") != std::string::npos; })) << lock.err();
    ASSERT_TRUE(stage.launchServer()) << stage.serverErrors();
    // the start has reached the database (the server holds its file open) and waits there
    auto opened = [&] {
        std::error_code error;
        std::string const fds = "/proc/" + std::to_string(stage.serverPid()) + "/fd";
        for (auto const& entry : std::filesystem::directory_iterator(fds, error)) {
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && target.string() == stage.file("postvane.db")) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(30, [&] { return opened() || !stage.serverRunning(); })) << stage.log();
    ASSERT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    Ended ended = stopTimed(stage, 30);
    EXPECT_EQ(ended.status, 0) << stage.serverErrors() << stage.log();
    EXPECT_LT(ended.seconds, 2) << stage.log();
    EXPECT_NE(stage.log().find("SIGTERM signal caught"), std::string::npos) << stage.log();
}

} // namespace
