// Large and many-fold messages sent to the SMTP port of the whole server as users run it:
// a message whose document the broker would not take fails on its own (552) while the
// server and its other sessions go on, a message for many recipients holds only a few of
// its documents at once, and a session in the middle of its message at a stop is
// answered and does not hold the server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "smtpclient.h"
#include "stage.h"

using Acceptance::Client;
using Acceptance::eventually;
using Acceptance::queued;
using Acceptance::transaction;
using Acceptance::Stage;

namespace {

// lines of 998 bytes (and their line ends) of the byte, as near the size as that gives
std::string body(char byte, std::size_t size) {
    std::string line(998, byte);
    line += "\r\n";
    std::string out;
    out.reserve(size + line.size());
    while (out.size() < size) out += line;
    return out;
}

// a figure of the server's /proc status in kB (-1: not found)
long status(int pid, char const* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return -1;
}

// the sanitizer keeps freed blocks for a while (256 MB by default): the figures below
// are about what the server holds, so the server keeps few of them
void fewFreedBlocksKept() {
    char const* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (!options.empty()) options += ":";
    ::setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=8").c_str(), 1);
}

// the test's own address may send mail through the server
std::string const clients = "smtp-range: 127.0.0.0/8\n";

} // namespace

// 25 MB of control bytes would make a document of 150 MB in "mime" (each byte written as
// "\u0001"), above the broker's 128 MiB: within the advertised size, the message is
// queued, its bytes in "mime-base64" (a third more), and the server takes the next one
TEST(BigMessage, ControlBytesWithinTheAdvertisedSizeAreQueued) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients + "rabbitmq-inbox: inbox\n")) << stage.serverErrors() << stage.log();

    std::string const control = "Subject: control bytes\r\n\r\n" + body('\x01', 25 * 1024 * 1024);
    EXPECT_TRUE(queued(transaction("someone@a1.test", control))) << stage.log();
    ASSERT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    // a session after it, and a message of the same size in plain text
    std::string const plain = "Subject: plain\r\n\r\n" + body('a', 25 * 1024 * 1024);
    EXPECT_TRUE(queued(transaction("someone@a1.test", plain))) << stage.log();
    ASSERT_TRUE(eventually(60, [&] { return stage.state("inbox").first >= 2; })) << stage.queues();
    auto const documents = stage.drain("inbox");
    ASSERT_EQ(documents.size(), 2u);
    for (auto const& document : documents) {
        bool const base64 = document.find("\"mime-base64\":") != std::string::npos;
        bool const text = document.find("\"mime\":") != std::string::npos;
        EXPECT_NE(base64, text);
        // at most base64 at its longest, never six bytes for each
        EXPECT_LT(document.size(), control.size() / 3 * 8 + 65536);
    }
    EXPECT_NE(documents[0].find("\"mime-base64\":"), std::string::npos);
    EXPECT_EQ(stage.log().find("publisher channel failure"), std::string::npos) << stage.log();
}

// The broker's own limit below the setting (rabbitmq-maxmessagesize keeps its 128 MB): it
// refuses the publish of a 10 MB message by closing the publisher's channel. That is the
// message's failure (552), not the server's end; the limit the refusal names is used for
// the next messages (refused at once, the channel stays), and the server and a session
// open meanwhile go on.
TEST(BigMessage, BrokerRefusingAPublishForItsSizeFailsOnlyItsMessage) {
    // the broker's own limit or its restart: a broker of its own
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string output;
    // the broker's channels take the limit when they open: before the server's
    ASSERT_EQ(stage.brokerScript("ctl eval 'application:set_env(rabbit, max_message_size, 8388608).'", &output), 0)
        << output;
    ASSERT_TRUE(stage.startServer(clients)) << stage.serverErrors() << stage.log();
    // a session that waits meanwhile, greeted and mid-transaction
    Client waiting;
    ASSERT_TRUE(waiting.connected());
    ASSERT_EQ(waiting.reply().substr(0, 4), "220 ");
    waiting.send("EHLO waiting.accept.test\r\nMAIL FROM:<sender@accept.test>\r\nRCPT TO:<someone@a1.test>\r\n");
    ASSERT_NE(waiting.replies(3).find("250 2.1.5"), std::string::npos);

    std::string const large = "Subject: large\r\n\r\n" + body('a', 10 * 1024 * 1024);
    EXPECT_EQ(transaction("someone@a1.test", large), "552 5.3.4 Message too large to be queued\r\n") << stage.log();
    ASSERT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    // known now: refused before the broker sees it
    EXPECT_EQ(transaction("someone@a1.test", large), "552 5.3.4 Message too large to be queued\r\n") << stage.log();
    EXPECT_TRUE(queued(transaction("someone@a1.test", "Subject: below\r\n\r\n" + body('b', 6 * 1024 * 1024))))
        << stage.log();
    waiting.send("DATA\r\n");
    EXPECT_EQ(waiting.reply().substr(0, 4), "354 ");
    waiting.send("Subject: waited\r\n\r\nsmall\r\n.\r\n");
    EXPECT_TRUE(queued(waiting.reply())) << stage.log();
    EXPECT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    std::string const log = stage.log();
    EXPECT_EQ(Acceptance::count(log, "publisher channel of large bodies closed by the broker's refusal"), 1u) << log;
    EXPECT_EQ(log.find("publisher channel failure"), std::string::npos) << log;
}


// A queued message above the broker's limit (lowered after it was queued) that is still
// to wait: its republish into a delay queue is refused, the channel goes on, and the
// message ends as a final 5.3.4 failure without its content (the server used to end at
// every start over it)
TEST(BigMessage, WaitingMessageAboveTheBrokersLimitFailsForGood) {
    // the broker's own limit or its restart: a broker of its own
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    int status = -1;
    std::string output = stage.client("big outbox big@a1.test 10 40 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(eventually(60, [&] { return stage.state("outbox+0032").first == 1; })) << stage.queues();
    // the broker's channels take the limit when they open: those of the next start
    ASSERT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors() << stage.log();
    ASSERT_EQ(stage.brokerScript("ctl eval 'application:set_env(rabbit, max_message_size, 8388608).'", &output), 0)
        << output;
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::vector<std::string> failed;
    EXPECT_TRUE(eventually(120, [&] {
        for (auto const& body : stage.drain("failure")) failed.push_back(body);
        return !failed.empty() || !stage.serverRunning();
    })) << stage.queues() << stage.log();
    ASSERT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
    ASSERT_EQ(failed.size(), 1u) << stage.log();
    EXPECT_LT(failed[0].size(), 64u << 10);
    Tavolen::JSON::Parsed result(failed[0]);
    EXPECT_EQ(result.value()["id"].str(), "big");
    auto const& results = result.value()["results"];
    ASSERT_GE(results.size(), 1u) << failed[0];
    auto const& last = results.get(int(results.size() - 1));
    EXPECT_EQ(last["status"].str(), "5.3.4") << failed[0];
    EXPECT_EQ(last["description"].str().rfind("Message too large for the message broker", 0), 0u) << failed[0];
    // nothing of it is left to come back
    EXPECT_TRUE(eventually(30, [&] {
        auto counts = stage.readyCounts();
        long held = 0;
        for (auto const& [queue, ready] : counts)
            if (queue.rfind("outbox", 0) == 0) held += ready;
        return held == 0 && stage.state("outbox").second == 0;
    })) << stage.queues();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors() << stage.log();
    EXPECT_EQ(stage.log().find("RabbitMQ error"), std::string::npos) << stage.log();
}

namespace {

// a session in the middle of its message's content
bool midMessage(Client& client) {
    if (!client.connected() || client.reply().rfind("220 ", 0) != 0) return false;
    client.send("EHLO client.accept.test\r\nMAIL FROM:<sender@accept.test>\r\nRCPT TO:<someone@a1.test>\r\nDATA\r\n");
    if (client.replies(4).find("354 ") == std::string::npos) return false;
    return client.send("Subject: halfway\r\n\r\nthe first half\r\n");
}

} // namespace

// A stop, and a broker restart, with a client in the middle of its message: the session
// is answered 421 (its message was not published) and closed, and the server ends within
// seconds (it waited for the session, and a stop for ever)
TEST(BigMessage, StopWithASessionMidMessage) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients)) << stage.serverErrors() << stage.log();
    Client client;
    ASSERT_TRUE(midMessage(client)) << stage.log();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors() << stage.log();
    EXPECT_LT(Acceptance::since(start), 30.0);
    EXPECT_EQ(client.reply(10), "421 4.3.2 Service shutting down\r\n") << stage.log();
}

TEST(BigMessage, BrokerRestartWithASessionMidMessage) {
    // a broker of its own, restarted
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients)) << stage.serverErrors() << stage.log();
    Client client;
    ASSERT_TRUE(midMessage(client)) << stage.log();
    std::string output;
    ASSERT_EQ(stage.brokerScript("restart", &output), 0) << output;
    // the broker's loss ends the server (status 1) for its supervisor to start it again
    EXPECT_EQ(stage.waitServer(30), 1) << stage.serverErrors() << stage.log();
    EXPECT_EQ(client.reply(10), "421 4.3.2 Service shutting down\r\n");
}

// The broker lost just as sessions end their messages: every session is answered within
// the sessions' bound of the loss, not at its time-out, and the server ends (status 1, for
// its supervisor) within its own bound; a document lost unpublished names its queue.
TEST(BigMessage, BrokerLostAsMessagesEnd) {
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients + "smtp-timeout: 60\n")) << stage.serverErrors() << stage.log();
    std::vector<std::unique_ptr<Client>> sessions;
    for (int n = 0; n < 6; ++n) {
        sessions.push_back(std::make_unique<Client>());
        ASSERT_TRUE(midMessage(*sessions.back())) << stage.log();
    }
    // the documents of the messages ended now wait for their confirms when the broker
    // goes: a memory alarm holds them
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0", &output), 0) << output;
    for (auto& session : sessions) session->send(".\r\n");
    EXPECT_EQ(sessions.front()->reply(1), "");
    auto const start = std::chrono::steady_clock::now();
    std::thread restart([&] { stage.brokerScript("restart", &output); });
    for (auto& session : sessions) {
        std::string reply = session->reply(40);
        EXPECT_FALSE(reply.empty());
        EXPECT_LT(Acceptance::since(start), 15.0) << reply;
    }
    EXPECT_EQ(stage.waitServer(40), 1) << stage.serverErrors() << stage.log();
    EXPECT_LT(Acceptance::since(start), 30.0) << stage.log();
    restart.join();
    EXPECT_EQ(stage.log().find("publish to queue (none)"), std::string::npos) << stage.log();
}

// The broker lost at the very moment sessions end their messages, some dots just before
// it and some just after (their documents handed to publishers that have failed), while a
// delivery holds an outgoing connection: each session hears at once that its message was
// not queued (or that the server goes, or its connection ends where the document may be
// queued), not at the sessions' bound of the stop nor at its time-out, and the server ends (status 1) within its own bound. The instant matters: two runs.
TEST(BigMessage, BrokerCutAsMessagesEnd) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // the dots, in milliseconds from the loss (below zero: before it)
    std::vector<int> const offsets{-20, -5, -1, 0, 0, 1, 2, 3, 5, 8, 12, 20, 35, 60, 100, 200};
    for (int run = 0; run < 2 && !HasFailure(); ++run) {
        ASSERT_TRUE(stage.startServer(clients + "smtp-timeout: 60\n")) << stage.serverErrors() << stage.log();
        // a delivery to a peer that greets and then says nothing holds its connection
        ASSERT_TRUE(stage.publish({Acceptance::document("stalled" + std::to_string(run), "u@stall.test", 1024)}));
        ASSERT_TRUE(eventually(30, [&] {
            std::size_t n = 0;
            for (auto const& line : stage.events())
                n += line.find("\"connect\"") != std::string::npos && line.find("stall-") != std::string::npos;
            return n > std::size_t(run);
        })) << stage.log();
        std::vector<std::unique_ptr<Client>> sessions;
        for (std::size_t n = 0; n < offsets.size(); ++n) {
            sessions.push_back(std::make_unique<Client>());
            ASSERT_TRUE(midMessage(*sessions.back())) << stage.log();
        }
        auto const start = std::chrono::steady_clock::now() + std::chrono::milliseconds(-offsets.front());
        for (std::size_t n = 0; n < offsets.size(); ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(offsets[n]));
            if (offsets[n] == 0 && (n == 0 || offsets[n - 1] < 0)) {
                ASSERT_TRUE(stage.cutBroker());
            }
            sessions[n]->send(".\r\n");
        }
        for (std::size_t n = 0; n < offsets.size(); ++n) {
            // a reply, or the end of the connection (a document that may be queued
            // already is not answered 4xx): either at once, not at a bound
            std::string const reply = sessions[n]->reply(70);
            EXPECT_TRUE(reply.empty() || reply[0] == '2' || reply[0] == '4') << reply;
            EXPECT_LT(Acceptance::since(start), 5.0) << "run " << run << ", the dot at " << offsets[n] << " ms: " << reply;
        }
        EXPECT_EQ(stage.waitServer(40), 1) << stage.serverErrors() << stage.log();
        EXPECT_LT(Acceptance::since(start), 30.0) << stage.log();
    }
}

// A stop as the broker refuses a publish for its size (the publisher's channel closes
// over it and a new one opens, the stop's close meeting either): every publisher ends
// within its bounds and the server with a clean exit. A few runs, the signal at another
// moment from the message's end each time (the refusal comes a little after it).
TEST(BigMessage, StopAsTheBrokerRefusesAPublish) {
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl eval 'application:set_env(rabbit, max_message_size, 8388608).'", &output), 0)
        << output;
    std::string const large = "Subject: large\r\n\r\n" + body('a', 9 * 1024 * 1024) + ".\r\n";
    for (int delay : {0, 25, 60, 120, 200, 350}) {
        ASSERT_TRUE(stage.startServer(clients)) << stage.serverErrors() << stage.log();
        Client client;
        ASSERT_TRUE(midMessage(client)) << stage.log();
        client.send(large);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        auto const start = std::chrono::steady_clock::now();
        ::kill(stage.serverPid(), SIGTERM);
        std::string const reply = client.reply(20);
        EXPECT_FALSE(reply.empty()) << "the signal " << delay << " ms after the message";
        EXPECT_EQ(stage.waitServer(40), 0) << "the signal " << delay << " ms after the message\n"
                                           << stage.serverErrors() << stage.log();
        EXPECT_LT(Acceptance::since(start), 15.0) << "the signal " << delay << " ms after the message\n" << stage.log();
        if (HasFailure()) break;
    }
}

// A broker that blocks publishers (a memory alarm) while sessions wait for the confirms of
// their messages: at a stop each session ends within the sessions' bound (10 s from the
// signal), and the server ends within its own, not at the sessions' time-out. The first
// document of the publisher's connection is not written before the broker has answered a
// publish that goes nowhere (the broker tells of the block only after a publish), so it
// waits unwritten like the others: each is withdrawn and answered 421, and none of them is
// queued when the alarm lifts.
TEST(BigMessage, StopWhileTheBrokerBlocksPublishers) {
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // one publisher: it hears of the block with the first document (each connection would)
    ASSERT_TRUE(stage.startServer(clients + "rabbitmq-inbox: inbox\nrabbitmq-publishers: 1\n"))
        << stage.serverErrors() << stage.log();
    std::string output;
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0", &output), 0) << output;
    std::vector<std::unique_ptr<Client>> sessions;
    for (int n = 0; n < 4; ++n) {
        sessions.push_back(std::make_unique<Client>());
        ASSERT_TRUE(midMessage(*sessions.back())) << stage.log();
        ASSERT_TRUE(sessions.back()->send(".\r\n"));
        if (n == 0) {
            ASSERT_TRUE(eventually(30, [&] { return stage.log().find("broker blocks publishing") != std::string::npos; }))
                << stage.log();
        }
    }
    // their documents wait for the blocked broker
    EXPECT_EQ(sessions.front()->reply(2), "");
    auto const start = std::chrono::steady_clock::now();
    ::kill(stage.serverPid(), SIGTERM);
    for (std::size_t n = 0; n < sessions.size(); ++n) {
        std::string reply = sessions[n]->reply(20);
        EXPECT_EQ(reply, "421 4.3.2 Service shutting down\r\n") << n;
        EXPECT_LT(Acceptance::since(start), 12.0);
    }
    EXPECT_EQ(stage.waitServer(40), 0) << stage.serverErrors() << stage.log();
    EXPECT_LT(Acceptance::since(start), 25.0) << stage.log();
    // nothing answered 421 is published once the alarm lifts
    ASSERT_EQ(stage.brokerScript("ctl set_vm_memory_high_watermark 0.4", &output), 0) << output;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(stage.state("inbox").first, 0) << stage.queues();
}

// 1,000 recipients of a 1 MB message: the server's resident memory grows by a few copies
// of the message, not by one document per recipient (that was a gigabyte)
TEST(BigMessage, ManyRecipientsHoldFewDocumentsAtOnce) {
    fewFreedBlocksKept();
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // the documents wait in a queue nobody reads, so delivering them costs nothing here
    ASSERT_TRUE(stage.startServer(clients + "rabbitmq-inbox: inbox\n")) << stage.serverErrors() << stage.log();
    int const pid = stage.serverPid();
    // a first message of the size warms the server's buffers
    std::string const message = "Subject: many\r\n\r\n" + body('m', 1024 * 1024);
    ASSERT_TRUE(queued(transaction("one@a1.test", message))) << stage.log();
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    long const before = status(pid, "VmHWM:");
    std::string recipients;
    for (int i = 0; i < 1000; ++i) recipients += (i ? ",r" : "r") + std::to_string(i) + "@a1.test";
    std::string const reply = transaction(recipients, message);
    EXPECT_TRUE(queued(reply)) << reply.substr(0, 200) << stage.log();
    long const grown = status(pid, "VmHWM:") - before;
    ASSERT_GT(before, 0);
    EXPECT_LT(grown, 200 * 1024) << grown << " kB for 1,000 copies of a 1 MB message";
    EXPECT_TRUE(eventually(60, [&] { return stage.state("inbox").first >= 1001; })) << stage.queues();
}

// A 12 MB Latin-1 message with BODY=8BITMIME: its document carries the bytes once, in
// base64 (about 1.33 times the message, where each byte written as \udcXX in "mime" and
// in base64 again made 7.3 times), as a strict JSON reader takes it, and the server's
// peak grows by a few times the message (it was 22 times)
TEST(BigMessage, EightBitMailCostsAFewTimesItsSize) {
    fewFreedBlocksKept();
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients + "rabbitmq-inbox: inbox\n")) << stage.serverErrors() << stage.log();
    int const pid = stage.serverPid();
    auto send = [](std::string const& message) {
        Client client;
        if (!client.connected()) return std::string("no connection");
        client.reply();
        client.send("EHLO client.accept.test\r\nMAIL FROM:<sender@accept.test> BODY=8BITMIME\r\n"
                    "RCPT TO:<someone@a1.test>\r\nDATA\r\n");
        std::string out = client.replies(4);
        if (out.find("354 ") == std::string::npos) return "DATA refused: " + out;
        client.send(message + ".\r\n");
        return client.reply(300);
    };
    // a first message of the size warms the server's buffers
    std::string const message = "Subject: latin\r\n\r\n" + body('\xe9', 12 * 1024 * 1024);
    ASSERT_TRUE(queued(send(message))) << stage.log();
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    long const before = status(pid, "VmHWM:");
    ASSERT_TRUE(queued(send(message))) << stage.log();
    long const grown = status(pid, "VmHWM:") - before;
    ASSERT_GT(before, 0);
#ifndef __SANITIZE_THREAD__
    long const size = long(message.size() / 1024);
    EXPECT_LT(grown, 8 * size) << grown << " kB for a message of " << size << " kB";
#else
    (void)grown;
#endif
    ASSERT_TRUE(eventually(60, [&] { return stage.state("inbox").first >= 2; })) << stage.queues();
    std::string const documents = stage.client("strictdrain inbox");
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = documents.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string const line = documents.substr(at, end - at);
        ++lines;
        EXPECT_EQ(line.rfind("INVALID", 0), std::string::npos) << line.substr(0, 200);
        EXPECT_LT(line.size(), message.size() * 14 / 10) << line.size() << " bytes for a message of " << message.size();
        EXPECT_EQ(line.find("\\udc"), std::string::npos);
    }
    EXPECT_EQ(lines, 2u);
}

// Hostile shapes at the size limit: the resident memory grows by a few times the message,
// as for any message (its data, text, document and broker frame; a 30 MB h= list took a
// gigabyte, 34 times, and 2,400 parts of 9,999 empty fields three; 1,200 of them now, the
// most under the advertised size)
TEST(BigMessage, HostileHeadersCostAFewTimesTheMessage) {
    fewFreedBlocksKept();
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer(clients + "rabbitmq-inbox: inbox\n")) << stage.serverErrors() << stage.log();
    int const pid = stage.serverPid();
    std::string names = "DKIM-Signature: v=1; a=rsa-sha256; d=accept.test; s=sel; bh=YWJj; b=ZGVm; h=from";
    while (names.size() < 30 * 1024 * 1024) names += ":to";
    std::string fields = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    std::string part = "--b\r\n";
    for (int i = 0; i < 9999; ++i) part += "a:\r\n";
    part += "\r\nx\r\n";
    // (48 MB: under the advertised size of the default broker limit)
    for (int i = 0; i < 1200; ++i) fields += part;
    fields += "--b--\r\n";
    struct Row {
        char const* name;
        std::string message;
        bool accepted;
    } const rows[] = {
        {"h= list", names + "\r\nSubject: names\r\n\r\nbody\r\n", true},
        {"empty fields", fields, false},
    };
    for (auto const& row : rows) {
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        long const before = status(pid, "VmHWM:");
        std::string const reply = transaction("one@a1.test", row.message);
        long const grown = status(pid, "VmHWM:") - before;
        if (row.accepted) EXPECT_TRUE(queued(reply)) << row.name << ": " << reply;
        else EXPECT_EQ(reply, "552 5.3.4 Message too complex\r\n") << row.name;
#ifndef __SANITIZE_THREAD__
        // (ThreadSanitizer's shadow memory multiplies every allocation of the server)
        long const size = long(row.message.size() / 1024);
        EXPECT_LT(grown, 10 * size) << row.name << ": " << grown << " kB for a message of " << size << " kB";
#else
        (void)grown;
#endif
    }
    EXPECT_TRUE(stage.serverRunning()) << stage.serverErrors() << stage.log();
}
