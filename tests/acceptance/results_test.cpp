// Results on time and true, in the whole server: a peer that takes the message and never
// answers its end, a name server that refuses, addresses that cannot go, values that would
// forge send-log lines, and a send log on a disk that fills up.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;
using Acceptance::count;
using Acceptance::since;

namespace {

// the peers' "mute" events for the message id (its Message-ID)
std::size_t muted(Stage const& stage, std::string const& id) {
    std::size_t n = 0;
    for (auto const& line : stage.events())
        n += line.find("\"mute\"") != std::string::npos && line.find("<" + id + "@accept.test>") != std::string::npos;
    return n;
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        out.push_back(text.substr(start, at - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

} // namespace

// A peer that takes the whole message and never answers: the final result comes at the
// message's deadline (not after the time-out for the final reply), and SIGTERM does not
// wait for such a session.
TEST(Results, SilentPeerAfterTheDataEndsAtTheDeadlineAndTheStopIsPrompt) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 10\n")) << stage.serverErrors() << stage.log();

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({document("mute1", "user@mute.test", 2048)}));
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= 1;
    })) << stage.log();
    double seconds = since(start);
    ASSERT_EQ(finals.failure.count("mute1"), 1u) << stage.queues();
    // max-delivertime + 5 s, and a few for taking it from the broker on a loaded machine
    EXPECT_LT(seconds, 10 + 5 + 5) << finals.failure["mute1"].str();
    EXPECT_EQ(muted(stage, "mute1"), 1u);
    auto const& results = finals.failure["mute1"]["results"];
    ASSERT_GE(results.size(), 1u);
    EXPECT_EQ(results.get(0)["state"].str(), "message") << finals.failure["mute1"].str();
    EXPECT_EQ(results.get(0)["result"].str(), "timeout") << finals.failure["mute1"].str();

    // a second message in the same wait when the server is told to stop
    ASSERT_TRUE(stage.publish({document("mute2", "user@mute.test", 2048)}));
    ASSERT_TRUE(eventually(60, [&] { return muted(stage, "mute2") == 1; })) << stage.log();
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    EXPECT_LT(since(stopping), 15.0);
    // the message is not lost: it has its result or waits in a queue of the broker
    finals.take(stage);
    auto queued = stage.drainQueued();
    EXPECT_TRUE(finals.failure.count("mute2") + queued.count("mute2") >= 1) << stage.queues();
    EXPECT_EQ(finals.twice.size(), 0u);
}

// A name server that answers REFUSED: the messages are retried as for a failing server,
// and they expire at their deadline with the lookup failure among their results.
TEST(Results, RefusingNameServerIsRetriedUntilTheDeadline) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("max-delivertime: 20\nretry-interval: 2\n")) << stage.serverErrors() << stage.log();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({document("r1", "one@refused.test", 1024), document("r2", "two@refused.test", 1024)}));
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= 2;
    })) << stage.log();
    // not at once: retried until the deadline
    EXPECT_GT(since(start), 15.0);
    for (char const* id : {"r1", "r2"}) {
        ASSERT_EQ(finals.failure.count(id), 1u) << id;
        auto const& results = finals.failure[id]["results"];
        std::string all = finals.failure[id].str();
        ASSERT_GE(results.size(), 2u) << all;
        EXPECT_EQ(results.get(0)["state"].str(), "dns") << all;
        EXPECT_EQ(results.get(0)["status"].str(), "4.4.3") << all;
        EXPECT_EQ(all.find("5.4.4"), std::string::npos) << all;
        auto last = results.get(int(results.size()) - 1);
        // the expiry names the failure it ends
        EXPECT_EQ(last["description"].str(),
                  "Message expired before delivery (last temporary failure: 4.4.3 Lookup failure: temporary error)")
            << all;
    }
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Messages that cannot go fail at once, with a status that says why, and every result
// document is JSON in strict UTF-8.
TEST(Results, WhatCannotGoFailsAtOnceWithItsReason) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("retry-interval: 2\n")) << stage.serverErrors() << stage.log();
    std::string const mime = R"("mime": "Subject: x\r\n\r\nbody\r\n")";
    std::string const longLocal(10000, 'l');
    ASSERT_TRUE(stage.publish({
        R"({"id": "utf8", "envelope": "sender@accept.test", "recipient": "jürgen@a1.test", )" + mime + "}",
        R"({"id": "long", "envelope": "sender@accept.test", "recipient": ")" + longLocal + R"(@a2.test", )" + mime + "}",
        R"({"id": "envelope", "envelope": "not an address", "recipient": "u@a3.test", )" + mime + "}",
        R"({"id": "deadline", "envelope": "sender@accept.test", "recipient": "u@a4.test", "maxdelivertime": "yesterday", )" +
            mime + "}",
        "{\"id\": \"bytes\", \"envelope\": \"sender@accept.test\", \"recipient\": \"b\xff" "ad@a5.test\", " + mime + "}",
        R"({"id": "bounceless", "envelope": "", "recipient": "u@a6.test", )" + mime + "}",
    }));
    std::map<std::string, Tavolen::JSON::Value> results;
    std::vector<std::string> invalid;
    EXPECT_TRUE(eventually(90, [&] {
        for (char const* queue : {"failure", "success"})
            for (auto const& body : lines(stage.client(std::string("strictdrain ") + queue))) {
                if (body.empty()) continue;
                if (body.rfind("INVALID ", 0) == 0) {
                    invalid.push_back(body);
                    continue;
                }
                Tavolen::JSON::Parsed parsed(body);
                results[parsed.value()["id"].str()] = parsed.value();
            }
        return results.size() + invalid.size() >= 6;
    })) << stage.log();
    EXPECT_TRUE(invalid.empty()) << invalid.front();
    struct Expected {
        char const* id;
        char const* state;
        char const* result;
        char const* status;
    } const expected[] = {
        {"utf8", "mailfrom", "error", "5.6.7"},   {"long", "process", "invalid", "5.1.3"},
        {"envelope", "process", "invalid", "5.1.7"}, {"deadline", "process", "invalid", "5.0.0"},
        // not UTF-8, but an address: not ASCII either, so not for these peers
        {"bytes", "mailfrom", "error", "5.6.7"},
    };
    for (auto const& e : expected) {
        ASSERT_EQ(results.count(e.id), 1u) << e.id;
        std::string all = results[e.id].str();
        auto const& list = results[e.id]["results"];
        // one attempt at most: failed for good, not retried
        ASSERT_EQ(list.size(), 1u) << all;
        EXPECT_EQ(list.get(0)["state"].str(), e.state) << all;
        EXPECT_EQ(list.get(0)["result"].str(), e.result) << all;
        EXPECT_EQ(list.get(0)["status"].str(), e.status) << all;
    }
    EXPECT_NE(results["utf8"]["results"].get(0)["description"].str().find("SMTPUTF8"), std::string::npos);
    EXPECT_EQ(results["bytes"]["recipient"].str(), "b\xef\xbf\xbd" "ad@a5.test");
    // an empty envelope is the null sender, as before
    ASSERT_EQ(results.count("bounceless"), 1u);
    EXPECT_EQ(results["bounceless"]["results"].get(0)["result"].str(), "accepted");
    // the long address never reached a peer; the UTF-8 one once, without a transaction
    for (auto const& line : stage.received()) EXPECT_EQ(line.find(longLocal.substr(0, 64)), std::string::npos);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

// Whoever publishes chooses the envelope and the recipient: line breaks in them do not
// make lines of their own in the send log.
TEST(Results, SendLogLinesCannotBeForged) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();
    std::string const mime = R"("mime": "Subject: x\r\n\r\nbody\r\n")";
    ASSERT_TRUE(stage.publish({
        R"({"id": "f1", "envelope": "a@accept.test\r\n[2026-01-01 00:00:00] rcptto:accepted 1 <x@y> <z@a1.test>", "recipient": "u@a1.test", )" +
            mime + "}",
        R"({"id": "f2", "envelope": "a@accept.test", "recipient": "u@a2.test>\n[2026-01-01 00:00:00] data:accepted 1 <forged", )" +
            mime + "}",
        R"({"id": "f3", "envelope": "a@accept.test", "recipient": "u@a3.test", )" + mime + "}",
    }));
    Finals finals;
    EXPECT_TRUE(eventually(90, [&] {
        finals.take(stage);
        return finals.size() >= 3;
    })) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    std::size_t records = 0;
    for (auto const* side : {&finals.success, &finals.failure})
        for (auto const& [id, document] : *side) records += document["results"].size();
    auto logged = lines(Testing::readFile(stage.file("send.log")));
    EXPECT_EQ(logged.size(), records) << Testing::readFile(stage.file("send.log"));
    for (auto const& line : logged) EXPECT_EQ(line.rfind("[20", 0), 0u) << line;
    EXPECT_EQ(count(Testing::readFile(stage.file("send.log")), "\\r\\n[2026-01-01 00:00:00]"), 1u);
}

// The send log on a 1 MB disk that fills up: lost lines are counted and reported once,
// and the log goes on when there is room again.
TEST(Results, SendLogOnAFullDiskIsReportedAndRecovers) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    std::string disk = stage.file("disk");
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::ofstream(disk + "/send.log").close();
    std::ofstream(stage.file("send.log")).close();
    ASSERT_EQ(::mount((disk + "/send.log").c_str(), stage.file("send.log").c_str(), nullptr, MS_BIND, nullptr), 0);
    // all but a few kilobytes taken
    int status = -1;
    Testing::capture("dd if=/dev/zero of=" + disk + "/filler bs=4k count=254 2>/dev/null", &status);
    ASSERT_TRUE(stage.startServer()) << stage.serverErrors() << stage.log();

    auto batch = [&](std::string const& prefix, int n) {
        std::vector<std::string> documents;
        for (int i = 0; i < n; ++i)
            documents.push_back(document(prefix + std::to_string(i), "user" + std::to_string(i) + "@a1.test", 512));
        return stage.publish(documents);
    };
    ASSERT_TRUE(batch("full", 200));
    Finals finals;
    EXPECT_TRUE(eventually(120, [&] {
        finals.take(stage);
        return finals.size() >= 200;
    })) << stage.log();
    std::string log = stage.log();
    EXPECT_EQ(count(log, "[Logs] Failed to write to log file " + stage.file("send.log")), 1u) << log;
    std::size_t before = lines(Testing::readFile(stage.file("send.log"))).size();
    EXPECT_LT(before, 200u);

    // room again: the next lines go out, and the loss is told
    Testing::capture("rm -f " + disk + "/filler");
    ASSERT_TRUE(batch("room", 20));
    EXPECT_TRUE(eventually(90, [&] {
        finals.take(stage);
        return finals.size() >= 220;
    })) << stage.log();
    EXPECT_TRUE(eventually(30, [&] { return count(stage.log(), "Writing to log file again: ") == 1; })) << stage.log();
    auto logged = lines(Testing::readFile(stage.file("send.log")));
    EXPECT_GE(logged.size(), before + 20);
    log = stage.log();
    auto at = log.find("Writing to log file again: ");
    ASSERT_NE(at, std::string::npos);
    std::string told = log.substr(at, log.find('\n', at) - at);
    // every record is in the file or counted as lost (a line cut short counts as lost)
    auto open = told.rfind('(');
    ASSERT_NE(open, std::string::npos) << told;
    std::size_t lost = std::stoul(told.substr(open + 1));
    EXPECT_TRUE(lost + before == 200 || lost + before == 201) << told << " with " << before << " lines";
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    ::umount2(stage.file("send.log").c_str(), MNT_DETACH);
    ::umount2(disk.c_str(), MNT_DETACH);
}
