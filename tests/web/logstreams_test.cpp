// The send log's WebSocket services over real WebSockets on 127.0.0.1: live monitors
// paced by pings (a raw client that withholds its pongs), filtered monitors, downloads
// newest first across the log's files, the cap on downloads and the end of the log
// while downloads run.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "attemptfiles.h"
#include "base/json/value.h"
#include "log/delivery/attempts.h"
#include "logs_support.h"
#include "emailsettings.h"
#include "web/live/logstreams.h"
#include "web/live/pool.h"
#include "wsclient.h"
#include "wssite.h"

namespace {

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;
using WebTesting::WsClient;

Tavolen::Httpd::Variables query(std::string const& text) {
    Tavolen::Httpd::Variables variables;
    variables.parse(text.data(), text.size());
    return variables;
}

// a send log in a temporary directory, a WebSocket pool and a site whose upgrades get
// the endpoint the test sets
struct Stage {
    Stage() { log = std::make_unique<Log::Attempts>(files, settings.log("send", Config::sendLogFormat)); }
    void attempt(std::string const& result, std::string const& description) {
        auto message = std::make_shared<Email::Message>(&handler, email.rabbit(), email.email(), 1700000000.0,
                                                        Parsed(R"({"recipient": "user@example.com"})").value(), 1, 0);
        Value value = Parsed(R"({"time": "2023-11-14 22:13:20", "state": "rcpt", "attempt": 1})").value();
        value.set("result", Value(result));
        value.set("description", Value(description));
        Email::AttemptLog& interface = *log;
        interface.append(message, value);
        ASSERT_TRUE(log->settle());
    }
    // waits (bounded) until the condition holds
    template <typename F>
    static bool until(F condition, double seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Testing::TempDir dir;
    LogsTest::Settings settings{dir.path()};
    Log::Files files;
    EmailTest::Settings email;
    EmailTest::RecordingHandler handler;
    std::unique_ptr<Log::Attempts> log;
    // the pool goes first: it closes its sockets while the site still runs
    WebTesting::Site site;
    Web::Pool pool;
};

// the next data message as JSON, answering no ping; null when none came in time
Value next(WsClient& client, double seconds = 20) {
    bool ok = false;
    std::string text = client.message(ok, seconds);
    return ok ? Parsed(text).value() : Value();
}

std::string description(Value const& json) { return json.get("description").str(); }

TEST(LogStreams, MonitorPacedByPings) {
    Stage stage;
    stage.site.endpoint = new Web::LogMonitor(stage.log.get(), stage.pool, query(""), nullptr);
    WsClient client(stage.site.port);
    ASSERT_EQ(client.upgrade("/log"), 101);
    // the watcher joins at the writer's next turn
    ASSERT_TRUE(Stage::until([&] { return stage.log->streams().watchers() == 1; }));
    for (int i = 0; i < 6; ++i) stage.attempt("delivered", "m" + std::to_string(i));
    Value first = next(client);
    EXPECT_EQ(description(first), "m0");
    EXPECT_EQ(first.get("skipped").numeric(), 0);
    EXPECT_EQ(description(next(client)), "m1");
    // two pings unanswered (the client answers none by itself): m2..m5 are counted, not
    // sent; had any gone out, it would be the next message
    client.send(WsClient::frame(10, "") + WsClient::frame(10, ""));
    // the pongs reach the monitor on the websockets thread: attempts until one is sent
    Value got;
    int sent = 6;
    for (int tries = 0; tries < 40 && got.type() == fjson_type_null; ++tries) {
        stage.attempt("delivered", "m" + std::to_string(sent++));
        got = next(client, 0.5);
    }
    ASSERT_EQ(got.type(), fjson_type_object);
    EXPECT_EQ(description(got), "m" + std::to_string(sent - 1));
    EXPECT_EQ(got.get("skipped").numeric(), sent - 3);
}

TEST(LogStreams, FilteredMonitor) {
    Stage stage;
    stage.site.endpoint = new Web::LogMonitor(stage.log.get(), stage.pool, query("results=failed"), nullptr);
    WsClient client(stage.site.port);
    ASSERT_EQ(client.upgrade("/log"), 101);
    ASSERT_TRUE(Stage::until([&] { return stage.log->streams().watchers() == 1; }));
    stage.attempt("delivered", "d0");
    stage.attempt("failed", "f1");
    Value got = next(client);
    EXPECT_EQ(description(got), "f1");
    // attempts that do not match are not counted as skipped either
    EXPECT_EQ(got.get("skipped").numeric(), 0);
    // a closed monitor leaves the log at once, with no attempt written after it
    client.send(WsClient::frame(8, ""));
    ASSERT_TRUE(client.ended());
    EXPECT_TRUE(Stage::until([&] { return stage.log->streams().watchers() == 0; }));
    // and one closed before the writer took it in leaves as well
    stage.site.endpoint = new Web::LogMonitor(stage.log.get(), stage.pool, query(""), nullptr);
    stage.log->hold(true);
    WsClient second(stage.site.port);
    ASSERT_EQ(second.upgrade("/log"), 101);
    ASSERT_TRUE(Stage::until([&] { return stage.log->streams().watchers() == 1; }));
    second.send(WsClient::frame(8, ""));
    ASSERT_TRUE(second.ended());
    EXPECT_TRUE(Stage::until([&] { return stage.log->streams().watchers() == 0; }));
    stage.log->hold(false);
}

// attempts of a download as descriptions, in the order they came; stops at the close
std::vector<std::string> receive(WsClient& client, int count, bool& closed) {
    std::vector<std::string> result;
    closed = false;
    WebTesting::Frame frame;
    std::string text;
    while ((count < 0 || int(result.size()) < count) && client.next(frame, 20)) {
        if (frame.opcode == 8) {
            closed = true;
            break;
        }
        if (frame.opcode >= 8) continue;
        text += frame.payload;
        if (!frame.final) continue;
        Value json = Parsed(text).value();
        EXPECT_FALSE(json.contains("skipped"));
        std::string d = description(json);
        result.push_back(d.substr(0, d.find(' ')));
        text.clear();
    }
    return result;
}

TEST(LogStreams, DownloadNewestFirstAcrossFiles) {
    Testing::TempDir dir;
    // the files exist before the log opens its record file
    std::string base = dir.path() + "/send.bin";
    AttemptFiles::write(base + ".2", {"a0", "a1", "a2"});
    AttemptFiles::write(base + ".1", {"b0", "b1", "b2", "b3", "b4", "b5"});
    AttemptFiles::write(base, {"c0", "c1"});
    Log::Files files;
    LogsTest::Settings settings(dir.path());
    Log::Attempts log(files, settings.log("send", Config::sendLogFormat));
    WebTesting::Site site;
    Web::Pool pool;
    site.endpoint = new Web::LogDownload(&log, pool, query("stitch=1"), nullptr);
    WsClient client(site.port);
    ASSERT_EQ(client.upgrade("/logfile"), 101);
    bool closed = false;
    client.send(WsClient::frame(1, "0") + WsClient::frame(1, "x") + WsClient::frame(1, "-4") + WsClient::frame(1, "4"));
    EXPECT_EQ(receive(client, 4, closed), (std::vector<std::string>{"c1", "c0", "b5", "b4"}));
    EXPECT_FALSE(closed);
    client.send(WsClient::frame(1, "100"));
    EXPECT_EQ(receive(client, -1, closed), (std::vector<std::string>{"b3", "b2", "b1", "b0", "a2", "a1", "a0"}));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Stage::until([&] { return log.streams().downloads() == 0; }));
}

TEST(LogStreams, DownloadRefusedNames) {
    Stage stage;
    Testing::TempDir outside;
    AttemptFiles::write(outside.path() + "/secret", {"s0"});
    ASSERT_EQ(::symlink((outside.path() + "/secret").c_str(), (stage.dir.path() + "/send.bin.1").c_str()), 0);
    for (char const* name : {"name=..", "name=send.bin.1"}) {
        stage.site.endpoint = new Web::LogDownload(stage.log.get(), stage.pool, query(name), nullptr);
        WsClient client(stage.site.port);
        ASSERT_EQ(client.upgrade("/logfile"), 101) << name;
        bool closed = false;
        client.send(WsClient::frame(1, "5"));
        EXPECT_TRUE(receive(client, -1, closed).empty()) << name;
        EXPECT_TRUE(closed) << name;
    }
}

// an endpoint whose upgrade never happens is not registered; the log goes at once
TEST(LogStreams, RefusedUpgradeLeavesNothing) {
    Stage stage;
    auto* download = new Web::LogDownload(stage.log.get(), stage.pool, query(""), nullptr);
    auto* monitor = new Web::LogMonitor(stage.log.get(), stage.pool, query(""), nullptr);
    EXPECT_EQ(stage.log->streams().downloads(), 0u);
    EXPECT_EQ(stage.log->streams().watchers(), 0u);
    delete download;
    delete monitor;
    stage.site.endpoint = nullptr;
    WsClient client(stage.site.port);
    EXPECT_EQ(client.upgrade("/logfile"), 404);
    auto start = std::chrono::steady_clock::now();
    stage.log.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// three running downloads end when the log goes (their clients see the close), and a
// fourth past the cap is closed at once
TEST(LogStreams, LogEndsRunningDownloads) {
    Stage stage;
    AttemptFiles::write(stage.dir.path() + "/send.bin.1", {"b0", "b1", "b2"});
    stage.log->streams().limit(3);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 4; ++i) {
        stage.site.endpoint = new Web::LogDownload(stage.log.get(), stage.pool, query("name=send.bin.1"), nullptr);
        clients.push_back(std::make_unique<WsClient>(stage.site.port));
        ASSERT_EQ(clients.back()->upgrade("/logfile"), 101);
        if (i < 3) {
            ASSERT_TRUE(Stage::until([&] { return stage.log->streams().downloads() == std::size_t(i + 1); }));
        }
    }
    bool closed = false;
    EXPECT_TRUE(receive(*clients[3], -1, closed).empty());
    EXPECT_TRUE(closed);
    for (int i = 0; i < 3; ++i) {
        clients[i]->send(WsClient::frame(1, "1"));
        EXPECT_EQ(receive(*clients[i], 1, closed), (std::vector<std::string>{"b2"}));
    }
    auto start = std::chrono::steady_clock::now();
    stage.log.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(receive(*clients[i], -1, closed).empty());
        EXPECT_TRUE(closed) << i;
    }
}

} // namespace
