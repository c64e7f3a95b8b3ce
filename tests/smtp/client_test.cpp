// The outgoing connection against a scripted server on loopback: every step's failure
// rows with the exact reports the owner hears, the transaction with and without
// pipelining, login, the connection counters.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "config/file.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "owner.h"
#include "peer.h"
#include "settings.h"
#include "smtp/connections.h"
#include "threads/pool.h"
#include "../email/settings.h"

using Tavolen::JSON::Parsed;
using Lines = std::vector<std::string>;

namespace {

std::shared_ptr<Database::Snapshot> emptySnapshot() {
    Database::Holder<Local::Addresses> a;
    Database::Holder<DKIM::Settings> b;
    Database::Holder<Local::DNS> c;
    Database::Holder<Capacity::Settings> d;
    Database::Holder<Local::Pools> e;
    Database::Holder<Responses::Settings> f;
    Database::Holder<Rewrites::Settings> g;
    Database::Holder<Local::Names> h;
    Database::Holder<Local::ExternalMtas> i;
    Database::Holder<Local::MxPatternGroups> j;
    Database::Holder<Local::IpRangeGroups> k;
    Database::Holder<Local::Pauses> l;
    Database::Holder<Local::Errors> m;
    Database::Holder<Local::Tokens> n;
    Database::Holder<Local::Suppressions> o;
    Database::Holder<Notifications::Settings> p;
    return std::make_shared<Database::Snapshot>(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}

struct NoLimits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

std::string quoted(std::string const& text) {
    Tavolen::JSON::Value value(text);
    return fjson_object_to_json_string_ext(value.object(), FJSON_TO_STRING_PLAIN);
}

std::string const mime = "From: Sender <from@example.com>\r\nTo: to@example.org\r\nSubject: Hello\r\n\r\n"
                         ".leading dot\r\nsecond line\r\n";

class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> args{"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()),
                                      "--smtp-threads=1"};
        config = settings.read(args);
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot());
    }
    void TearDown() override {
        pool.reset();
        EXPECT_EQ(connections.connecting.load(), 0);
        EXPECT_EQ(connections.connected.load(), 0);
    }
    std::shared_ptr<Email::Message> make(std::string const& recipient = "to@example.org",
                                         std::string const& body = mime) {
        return std::make_shared<Email::Message>(
            &handler, email.rabbit(), email.email(), 1700000000.0,
            Parsed(R"({"envelope":"from@example.com","recipient":")" + recipient + R"(","mime":)" + quoted(body) + "}")
                .value(),
            1, 0);
    }
    Lines run(SmtpTest::Owner& owner) { return owner.run(pool->context(0), *config->smtp()); }

    Tavolen::Event::ThreadLoop loop;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Settings settings;
    EmailTest::Settings email;
    EmailTest::RecordingHandler handler;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Threads::Pool> pool;
};

} // namespace

// One server script per row: what the owner hears, and what the server must (and must
// not) have received.
TEST_F(Clients, FailureRowsOfEveryStep) {
    std::string const ehlo = "250-mx.example\r\n250 8BITMIME";
    std::string const piped = "250-mx.example\r\n250 PIPELINING";
    struct Case {
        char const* name;
        Lines script;
        Lines expected;
        Lines seen = {};
        Lines unseen = {};
        double timeout = 0;  // sets every step's time-out
    } cases[] = {
        {"greeting refused", {"554 go away"}, {"patterns", "error intro error 554", "lost"}, {}, {"EHLO", "QUIT"}},
        {"EHLO 4xx: QUIT, no HELO", {"220 mx", "421 busy"}, {"patterns", "error ehlo error 421", "lost"}, {"QUIT"}, {"HELO"}},
        {"EHLO 502: HELO", {"220 mx", "502 no", "250 ok", "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected", "delivered 250", "reusable", "closed"}, {"HELO", "QUIT"}},
        {"HELO refused", {"220 mx", "500 no", "550 no"}, {"patterns", "error helo error 550", "lost"}, {"QUIT"}},
        {"MAIL refused", {"220 mx", ehlo, "550 sender"},
         {"connected", "patterns", "error mailfrom error 550", "reusable", "closed"}, {"QUIT"}, {"RCPT"}},
        {"RCPT refused", {"220 mx", ehlo, "250 ok", "550 nobody", "250 reset"},
         {"connected", "patterns", "error rcptto error 550", "invalid", "reset", "closed"}, {"RSET", "QUIT"}, {"DATA"}},
        {"DATA refused", {"220 mx", ehlo, "250 ok", "250 ok", "554 no data"},
         {"connected", "patterns", "error data error 554", "lost"}, {"QUIT"}},
        {"content refused", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "550 spam", "250 reset"},
         {"connected", "patterns", "error message error 550", "invalid", "reset", "closed"}, {"RSET"}},
        {"251 after the content is no success", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "251 forwarded", "250 ok"},
         {"connected", "patterns", "error message error 251", "invalid", "reset", "closed"}},
        {"pipelined refusals: one error", {"220 mx", piped, "550 sender", "503 no", "503 no"},
         {"connected pipelining", "patterns", "error mailfrom error 550", "patterns", "patterns", "lost"}, {"QUIT"}},
        {"pipelined refusal then 354: no QUIT", {"220 mx", piped, "550 sender", "503 no", "354 go"},
         {"connected pipelining", "patterns", "error mailfrom error 550", "patterns", "lost"}, {}, {"QUIT"}},
        {"pipelined delivery", {"220 mx", piped, "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected pipelining", "delivered 250", "reusable", "closed"}, {"MAIL FROM:<from@example.com>", "QUIT"}},
        {"silent greeting", {""}, {"error intro 20", "lost"}, {}, {}, 1},
        {"silent after EHLO", {"220 mx", ""}, {"error ehlo 20", "lost"}, {}, {"QUIT"}, 1},
        {"silent after the content", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", ""},
         {"connected", "error message 20", "lost"}, {}, {}, 1},
        {"lost at the greeting", {"<close>"}, {"error intro 21", "lost"}},
        {"lost after MAIL", {"220 mx", ehlo, "<close>"}, {"connected", "error mailfrom 21", "lost"}},
        {"lost after the content", {"220 mx", ehlo, "250 ok", "250 ok", "354 go", "<close>"},
         {"connected", "error message 21", "lost"}},
        {"lost while idle", {"220 mx", "250 ok<close>"}, {"connected", "lost"}},
        {"two digits", {"25"}, {"error intro invalid text:25", "lost"}},
        {"continuation with another code", {"220 mx", "250-mx\r\n251 more"}, {"error ehlo invalid text:251 more", "lost"}},
        {"server speaks while idle", {"220 mx", "250 ok\r\n250 surprise"}, {"connected", "lost"}, {"QUIT"}},
        {"two-line greeting", {"220-first.example says\r\n220 hello", ehlo, "250 ok", "250 ok", "354 go", "250 queued"},
         {"connected", "delivered 250", "reusable", "closed"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpTest::Peer peer(c.script);
        SmtpTest::Owner owner(peer.port());
        // the idle rows have nothing to send: the owner waits
        if (std::string(c.name).find("idle") == std::string::npos) owner.queue.push_back(make());
        else owner.holdIdle = true;
        if (c.timeout > 0)
            for (auto const& field : Capacity::Connection::timeouts) owner.setting.connection.*field.member = c.timeout;
        Lines events = run(owner);
        EXPECT_EQ(events, c.expected);
        for (auto const& line : c.seen) EXPECT_TRUE(peer.saw(line)) << line;
        for (auto const& line : c.unseen) EXPECT_FALSE(peer.saw(line)) << line;
    }
}
