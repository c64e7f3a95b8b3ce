#pragma once
// The test base of the outgoing connection's tests: a worker pool with the connection
// counters (checked to be back at zero after each test), message documents, and a
// watcher that records every event.
#include <gtest/gtest.h>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "config/files/file.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "owner.h"
#include "settings.h"
#include "smtp/shared/connections.h"
#include "threads/pool.h"
#include "web/live/spies.h"
#include "../email/emailsettings.h"

// named, so that test files compiled in one unit with these keep their own helpers of
// the same names; file-local inside, as the configuration helper it holds (Settings,
// tests/config/settings.h) is, so that a program of the group's own builds too
namespace ClientTest {
namespace {

using Lines = std::vector<std::string>;

inline std::shared_ptr<Database::Snapshot> emptySnapshot() {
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

inline std::string quoted(std::string const& text) {
    Tavolen::JSON::Value value(text);
    return fjson_object_to_json_string_ext(value.object(), FJSON_TO_STRING_PLAIN);
}

inline std::string const mime = "From: Sender <from@example.com>\r\nTo: to@example.org\r\nSubject: Hello\r\n\r\n"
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
            &handler, email.rabbit(), email.email(), double(std::time(nullptr)),
            Tavolen::JSON::Parsed(R"({"envelope":"from@example.com","recipient":")" + recipient + R"(","mime":)" + quoted(body) + "}")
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


// every event as its JSON text
struct Recorder : Web::Spy {
    std::vector<std::string> events;
    void notify(Events::Message const& event) override { events.push_back(event.json().str()); }
};


} // namespace
} // namespace ClientTest
