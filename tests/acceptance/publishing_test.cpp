// Publishing to the broker in the whole server: what waits for the broker holds back only
// what must stay behind it, and a stop as clients end their messages ends in its bound
// with every client answered as the broker took its message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "smtpclient.h"
#include "stage.h"

using Acceptance::Client;
using Acceptance::count;
using Acceptance::document;
using Acceptance::eventually;
using Acceptance::queued;
using Acceptance::since;
using Acceptance::Stage;

namespace {

// the messages with that subject in the queue, by their Message-ID value (as the client
// wrote it)
std::map<std::string, int> stored(Stage& stage, std::string const& queue) {
    std::map<std::string, int> out;
    for (auto const& body : stage.drain(queue)) {
        std::string const mime = Tavolen::JSON::Parsed(body).value()["mime"].str();
        auto at = mime.find("Message-ID: <");
        if (at == std::string::npos) continue;
        at += 13;
        ++out[mime.substr(at, mime.find('>', at) - at)];
    }
    return out;
}

// a queue of the stage refuses every publish (full, rejecting what comes), or no more
bool refuse(Stage& stage, std::string const& queue, bool refusing = true) {
    std::string output;
    std::string const name = "refusing-" + queue;
    int status = refusing ? stage.brokerScript("ctl set_policy " + name + " '^" + queue +
                                                   "$' '{\"max-length\": 0, \"overflow\": \"reject-publish\"}' "
                                                   "--apply-to queues",
                                               &output)
                          : stage.brokerScript("ctl clear_policy " + name, &output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

// publishes n ordinary messages (ids prefix0 …) and tells how long until the peers took
// them all (a minute at most: 60 then)
double delivered(Stage& stage, std::string const& prefix, int n = 5) {
    std::vector<std::string> documents;
    for (int i = 0; i < n; ++i)
        documents.push_back(document(prefix + std::to_string(i), "user" + std::to_string(i) + "@a1.test", 512));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stage.publish(documents));
    bool all = eventually(60, [&] {
        auto taken = stage.taken();
        for (int i = 0; i < n; ++i)
            if (taken.count(prefix + std::to_string(i)) == 0) return false;
        return true;
    });
    return all ? since(start) : 60;
}

// the bodies of a queue's messages that hold the text, waited for (the seconds at most),
// and what comes of them in the 2 s after the first: a second copy that arrives later is
// counted too
// (first: when the first was seen)
std::vector<std::string> arrived(Stage& stage, std::string const& queue, std::string const& text, double seconds,
                                 std::vector<std::string>* others = nullptr,
                                 std::chrono::steady_clock::time_point* first = nullptr) {
    std::vector<std::string> found;
    auto take = [&] {
        for (auto const& body : stage.drain(queue)) {
            if (body.find(text) != std::string::npos) found.push_back(body);
            else if (others) others->push_back(body);
        }
    };
    if (!eventually(seconds, [&] {
            take();
            return !found.empty();
        }))
        return found;
    if (first) *first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    take();
    return found;
}

// A publish the broker refuses holds back only its own message. Each of a received copy
// that a full queue refuses (its other copy queued), a result for the full queue its
// message names (it waits in the held queue of that queue: the messages naming it go on),
// and a pickup file of which the inbox takes one document and refuses the other: ordinary
// mail published meanwhile reaches its peer at once, and the held copy or result goes
// within a second or two of the queue having room again.
TEST(Publishing, ARefusedPublishHoldsOnlyItsOwnMessage) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into locals (type, incoming, routingkey, queue) values "
                          "('exact', 'desk@local.test', 'local-desk', 1);"))
        << stage.problem();
    std::string const spool = stage.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    ASSERT_TRUE(stage.client("declare tenantA").empty());
    ASSERT_TRUE(stage.startServer("smtp-range: 127.0.0.0/8\nrabbitmq-inbox: inbox\nsmtp-timeout: 3\nspool-directory: " +
                                  spool + "\nspool-delay: 0.2\n"))
        << stage.serverErrors() << stage.log();
    ASSERT_LT(delivered(stage, "warm"), 60) << stage.log();

    {
        SCOPED_TRACE("a received copy refused, its other copy queued");
        ASSERT_TRUE(refuse(stage, "local-desk"));
        Client client;
        ASSERT_EQ(client.data("someone@a1.test,desk@local.test"), "");
        client.send("Subject: two\r\nMessage-ID: <two@accept.test>\r\n\r\nhi\r\n.\r\n");
        auto reply = std::async(std::launch::async, [&] { return client.reply(60); });
        ASSERT_TRUE(eventually(20, [&] { return count(stage.log(), "broker refused") >= 1; })) << stage.log();
        EXPECT_LT(delivered(stage, "copy"), 10) << stage.log();
        // past smtp-timeout with one copy queued: the session waits on, no 4xx
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ASSERT_TRUE(refuse(stage, "local-desk", false));
        auto room = std::chrono::steady_clock::now();
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << stage.log();
        std::string const answer = reply.get();
        EXPECT_LT(since(room), 3) << stage.log();
        EXPECT_TRUE(queued(answer)) << answer << stage.log();
        EXPECT_EQ(arrived(stage, "local-desk", "two@accept.test", 5).size(), 1u);
        EXPECT_EQ(arrived(stage, "inbox", "two@accept.test", 5).size(), 1u);
    }
    {
        SCOPED_TRACE("a result for the full queue its message names");
        ASSERT_TRUE(refuse(stage, "tenantA"));
        auto named = [](std::string const& id) {
            std::string body = document(id, "tenant@a1.test", 512);
            return "{\"queues\": {\"success\": \"tenantA\"}, " + body.substr(1);
        };
        ASSERT_TRUE(stage.publish({named("tenant0")}));
        ASSERT_TRUE(eventually(30, [&] { return stage.taken().count("tenant0") != 0; })) << stage.log();
        // its result refused, and waiting on the broker
        EXPECT_TRUE(eventually(10, [&] {
            return stage.log().find("outcomes refused by tenantA wait in held queue held:tenantA") != std::string::npos;
        })) << stage.log();
        // another message naming it goes too, and so do the others
        ASSERT_TRUE(stage.publish({named("tenant1")}));
        EXPECT_LT(delivered(stage, "named"), 10) << stage.log();
        EXPECT_TRUE(eventually(10, [&] { return stage.taken().count("tenant1") != 0; })) << stage.log();
        EXPECT_EQ(stage.log().find("messages held until theirs are published"), std::string::npos) << stage.log();
        ASSERT_TRUE(refuse(stage, "tenantA", false));
        auto room = std::chrono::steady_clock::now();
        std::vector<std::string> others;
        auto first = std::chrono::steady_clock::now() + std::chrono::hours(1);
        std::size_t results = arrived(stage, "tenantA", "\"tenant0\"", 10, &others, &first).size();
        EXPECT_LT(std::chrono::duration<double>(first - room).count(), 3) << stage.log();
        for (auto const& body : others) results += body.find("\"tenant1\"") != std::string::npos;
        if (results < 2) results += arrived(stage, "tenantA", "\"tenant1\"", 10).size();
        EXPECT_EQ(results, 2u) << stage.log();
        auto taken = stage.taken();
        EXPECT_EQ(taken["tenant0"], 1);
        EXPECT_EQ(taken["tenant1"], 1);
    }
    {
        SCOPED_TRACE("a pickup file half refused");
        stage.drain("inbox");
        std::string output;
        ASSERT_EQ(stage.brokerScript("ctl set_policy half '^inbox$' '{\"max-length\": 1, \"overflow\": \"reject-publish\"}' "
                                     "--apply-to queues",
                                     &output),
                  0)
            << output;
        std::string const file = spool + "/two";
        std::ofstream(file) << "From: sender@accept.test\r\nTo: one@a1.test, other@a1.test\r\nSubject: picked\r\n"
                            << "Message-ID: <picked@accept.test>\r\n\r\nhi\r\n";
        // one document taken, the other refused and held (said at its first retry)
        EXPECT_TRUE(eventually(20, [&] { return count(stage.log(), "publishes of received documents") >= 2; }))
            << stage.log();
        EXPECT_LT(delivered(stage, "pickup"), 10) << stage.log();
        EXPECT_EQ(::access(file.c_str(), F_OK), 0);
        // room for the other: the one it took is taken away
        std::size_t documents = arrived(stage, "inbox", "picked@accept.test", 5).size();
        auto room = std::chrono::steady_clock::now(), second = room;
        if (documents < 2) documents += arrived(stage, "inbox", "picked@accept.test", 10, nullptr, &second).size();
        EXPECT_EQ(documents, 2u) << stage.log();
        EXPECT_LT(std::chrono::duration<double>(second - room).count(), 3) << stage.log();
        EXPECT_TRUE(eventually(10, [&] { return ::access(file.c_str(), F_OK) != 0; }));
        ASSERT_EQ(stage.brokerScript("ctl clear_policy half", &output), 0) << output;
        EXPECT_TRUE(stage.drain("inbox").empty());
    }
    // nothing taken twice, a while after the last
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto const& [id, times] : stage.taken()) EXPECT_EQ(times, 1) << id;
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// An orderly stop while a pickup file has one document queued and the other refused (the
// inbox full): the file stays with what is queued of it recorded, and after the restart
// only the other goes (taken whole again, the first arrived twice).
TEST(Publishing, APickupFileHalfQueuedAtAStopGoesOnceAfterTheRestart) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string const spool = stage.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    std::string const settings = "rabbitmq-inbox: inbox\nspool-directory: " + spool + "\nspool-delay: 0.2\n";
    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_policy half '^inbox$' '{\"max-length\": 1, \"overflow\": \"reject-publish\"}' "
                                 "--apply-to queues",
                                 &output),
              0)
        << output;
    std::string const file = spool + "/two";
    std::ofstream(file) << "From: sender@accept.test\r\nTo: one@a1.test, other@a1.test\r\nSubject: picked\r\n"
                        << "Message-ID: <picked@accept.test>\r\n\r\nhi\r\n";
    EXPECT_TRUE(eventually(20, [&] { return count(stage.log(), "publishes of received documents") >= 1; }))
        << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
    ASSERT_EQ(::access(file.c_str(), F_OK), 0);
    std::map<std::string, int> recipients;
    for (auto const& body : stage.drain("inbox")) ++recipients[Tavolen::JSON::Parsed(body).value()["recipient"].str()];
    EXPECT_EQ(recipients.size(), 1u);
    ASSERT_EQ(stage.brokerScript("ctl clear_policy half", &output), 0) << output;

    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    EXPECT_TRUE(eventually(30, [&] { return ::access(file.c_str(), F_OK) != 0; })) << stage.log();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto const& body : stage.drain("inbox")) ++recipients[Tavolen::JSON::Parsed(body).value()["recipient"].str()];
    EXPECT_EQ(recipients, (std::map<std::string, int>{{"one@a1.test", 1}, {"other@a1.test", 1}})) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// Under a broker's memory alarm nothing a session cannot take back is written: the first
// session of each publisher connection (the broker tells of the alarm only after a
// connection's next publish) is answered 421 at smtp-timeout like the others, and a
// client that gives up while its message waits takes it back; once the alarm is lifted
// none of their copies is queued.
TEST(Publishing, UnderAnAlarmNothingIsQueuedThatWasNotAnswered250) {
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0.4", &output), 0) << output;
    ASSERT_TRUE(stage.startServer("smtp-range: 127.0.0.0/8\nrabbitmq-inbox: inbox\nsmtp-timeout: 3\n"
                                  "rabbitmq-publishers: 2\n"))
        << stage.serverErrors() << stage.log();
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0", &output), 0) << output;
    // two sessions wait for their answers, two give up
    std::vector<std::unique_ptr<Client>> clients;
    for (int n = 0; n < 4; ++n) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_EQ(clients.back()->data("alarm" + std::to_string(n) + "@a1.test"), "") << stage.log();
        clients.back()->send("Subject: alarm\r\nMessage-ID: <alarm" + std::to_string(n) + "@accept.test>\r\n\r\nhi\r\n.\r\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clients[2]->leave();
    clients[3]->leave();
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 2; ++n) {
        std::string const reply = clients[std::size_t(n)]->reply(30);
        EXPECT_EQ(reply.rfind("421 ", 0), 0u) << n << ": " << reply << stage.log();
    }
    EXPECT_LT(since(start), 10);
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0.4", &output), 0) << output;
    // what the broker held in its connections is read now: none of it is there
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(stored(stage, "inbox"), (std::map<std::string, int>{})) << stage.log();
    // and the server takes mail again
    EXPECT_TRUE(queued(Acceptance::transaction("after@a1.test", "Subject: after\r\n\r\nhi\r\n"))) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// The broker lost as clients end their messages (its connections reset at once): a copy
// written to the broker and gone without its answer may be queued, so only a message of
// which nothing was written hears a 4xx ("451 4.3.0"; one that may be queued gets no reply
// at all); every message answered 4xx is absent from the inbox, every one answered 250 is
// there. Two rounds, the dots spread around the loss.
TEST(Publishing, BrokerLostAsMessagesEnd) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::vector<int> const offsets{-20, -5, -2, -1, 0, 0, 0, 1, 1, 2, 3, 4, 5, 7, 10, 15, 25, 40, 70, 120};
    std::map<std::string, std::string> answers;
    for (int round = 0; round < 2 && !HasFailure(); ++round) {
        ASSERT_TRUE(stage.startServer("smtp-range: 127.0.0.0/8\nrabbitmq-inbox: inbox\nsmtp-connections-per-client: 0\n"))
            << stage.serverErrors() << stage.log();
        std::vector<std::unique_ptr<Client>> clients;
        for (std::size_t n = 0; n < offsets.size(); ++n) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_EQ(clients.back()->data("lost" + std::to_string(n) + "@a1.test"), "") << stage.log();
        }
        auto const start = std::chrono::steady_clock::now() + std::chrono::milliseconds(-offsets.front());
        for (std::size_t n = 0; n < offsets.size(); ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(offsets[n]));
            if (offsets[n] == 0 && (n == 0 || offsets[n - 1] < 0)) {
                ASSERT_TRUE(stage.cutBroker());
            }
            std::string const id = "lost" + std::to_string(round) + "-" + std::to_string(n) + "@accept.test";
            clients[n]->send("Subject: lost\r\nMessage-ID: <" + id + ">\r\n\r\nhi\r\n.\r\n");
        }
        for (std::size_t n = 0; n < offsets.size(); ++n)
            answers["lost" + std::to_string(round) + "-" + std::to_string(n) + "@accept.test"] = clients[n]->reply(40);
        EXPECT_EQ(stage.waitServer(40), 1) << stage.serverErrors() << stage.log();
    }
    auto inbox = stored(stage, "inbox");
    for (auto const& [id, reply] : answers) {
        if (queued(reply)) {
            EXPECT_EQ(inbox[id], 1) << id;
        } else if (!reply.empty() && reply[0] == '4') {
            EXPECT_EQ(inbox[id], 0) << id << ": " << reply;
        }
    }
}

struct Race {
    int clients;
    // the dots arrive from `from` to `to` seconds after the signal (spread evenly)
    double from, to;
};

// SIGTERM while clients end their messages: the stop ends in its bound with status 0,
// every client is answered (a dot read before the sessions wind up, 0.25 s after the
// signal, is published and answered 250; one still to come then gets 421), every 250 is
// queued once and no message answered 4xx is queued.
TEST(Publishing, SigtermAsClientsEndTheirMessages) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    for (Race race : {Race{20, 0.0, 0.1}, Race{100, -0.5, 0.5}}) {
        SCOPED_TRACE(std::to_string(race.clients) + " clients");
        ASSERT_TRUE(stage.startServer("smtp-range: 127.0.0.0/8\nrabbitmq-inbox: inbox\nsmtp-connections-per-client: 0\n"))
            << stage.serverErrors() << stage.log();
        std::vector<std::unique_ptr<Client>> clients;
        for (int n = 0; n < race.clients; ++n) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_EQ(clients.back()->data("someone" + std::to_string(n) + "@a1.test"), "") << n << stage.log();
        }
        std::vector<std::string> replies(clients.size());
        std::vector<std::thread> threads;
        auto const signal = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        for (std::size_t n = 0; n < clients.size(); ++n) {
            double const at = race.from + (race.to - race.from) * double(n) / double(clients.size());
            threads.emplace_back([&, n, at] {
                std::this_thread::sleep_until(signal + std::chrono::microseconds(long(at * 1e6)));
                clients[n]->send("Subject: race\r\nMessage-ID: <race" + std::to_string(n) + "@accept.test>\r\n\r\nhi\r\n.\r\n");
                replies[n] = clients[n]->reply(40);
            });
        }
        std::this_thread::sleep_until(signal);
        auto start = std::chrono::steady_clock::now();
        ::kill(stage.serverPid(), SIGTERM);
        int status = stage.waitServer(40);
        double seconds = since(start);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(status, 0) << stage.log();
        EXPECT_LT(seconds, 10) << stage.log();
        auto inbox = stored(stage, "inbox");
        for (std::size_t n = 0; n < clients.size(); ++n) {
            std::string const id = "race" + std::to_string(n) + "@accept.test";
            std::string const& reply = replies[n];
            EXPECT_FALSE(reply.empty()) << id << " not answered";
            if (queued(reply)) {
                EXPECT_EQ(inbox[id], 1) << id;
            } else if (!reply.empty() && reply[0] == '4') {
                EXPECT_EQ(inbox[id], 0) << id << ": " << reply;
            }
        }
    }
}

} // namespace
