// TLS and login of the incoming SMTP session, and the login protection: the records on
// a clock of the test's own, and sessions on a worker thread against loopback clients
// (raw sockets, smtplib, swaks, openssl s_client, haproxy) with certificates of the
// tlscerts fixture script and the rabbitmq fixture's broker.
#include <gtest/gtest.h>
#include "heap.h"
#include <poll.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "../plugin/support.h"
#include "base/event/loop.h"
#include "base/json/value.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "daemon.h"
#include "openssl/crypto/base64.h"
#include "plugin/public/postvane/plugin.h"
#include "rabbit/clients/publishers.h"
#include "rabbit/common/watchers.h"
#include "sessions.h"
#include "settings.h"
#include "smtp/login/plaincredentials.h"
#include "smtp/server/server.h"
#include "smtp/login/suspectedips.h"
#include "threads/pool.h"

namespace {

using namespace SessionTest;
using Tavolen::JSON::Value;

// --- the records, on a clock of the test's own

double clockNow = 1000;
double testClock() { return clockNow; }

TEST(LoginProtection, GreetingDelayDoublesWithEachFailureUpToTenSeconds) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock);
    // the sweep does not keep the loop running
    loop.run();
    clockNow = 1000;
    DNS::Ip const address("192.0.2.1");
    // a connection alone makes no record
    EXPECT_EQ(ips.add(address), 1000);
    EXPECT_FALSE(ips.find(address));
    for (double delay : {2, 4, 8, 10, 10, 10}) {
        ips.fail(address);
        EXPECT_EQ(ips.add(address), 1000 + delay);
    }
    auto counts = ips.find(address);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->attempts, 6u);
    EXPECT_EQ(counts->failures, 6u);
    // the other family is another client; the mapped form is the same one
    EXPECT_EQ(ips.add(DNS::Ip("2001:db8::1")), 1000);
    EXPECT_EQ(ips.add(DNS::Ip("::ffff:192.0.2.1")), 1010);
    // an IPv6 client is its /64: a failure of one address slows every address of it,
    // none of the next /64
    ips.fail(DNS::Ip("2001:db8::2"));
    EXPECT_EQ(ips.add(DNS::Ip("2001:db8::2")), 1002);
    EXPECT_EQ(ips.add(DNS::Ip("2001:db8::1")), 1002);
    EXPECT_EQ(ips.add(DNS::Ip("2001:db8::ffff:ffff:ffff:ffff")), 1002);
    EXPECT_EQ(ips.add(DNS::Ip("2001:db8:0:1::2")), 1000);
    EXPECT_EQ(ips.size(), 2u);
}

TEST(LoginProtection, RecordsGoAfterAQuietPeriodThatDoublesWithFailures) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock);
    clockNow = 5000;
    DNS::Ip const once("192.0.2.1"), twice("2001:db8::3"), back("192.0.2.4");
    ips.fail(once);
    ips.fail(twice);
    ips.fail(twice);
    ips.fail(back);
    clockNow = 5100;
    // a new failure starts the period again; a connection does not
    ips.fail(back);
    ips.add(once);
    struct Step {
        double at;
        bool once, twice, back;
    } const steps[] = {
        {5119, true, true, true},   {5120, false, true, true},  {5239, false, true, true},
        {5240, false, false, true}, {5339, false, false, true}, {5340, false, false, false},
    };
    for (auto const& step : steps) {
        clockNow = step.at;
        ips.onExpired();
        EXPECT_EQ(ips.find(once).has_value(), step.once) << step.at;
        EXPECT_EQ(ips.find(twice).has_value(), step.twice) << step.at;
        EXPECT_EQ(ips.find(back).has_value(), step.back) << step.at;
    }
    EXPECT_EQ(ips.size(), 0u);
}

using Ticket = Smtp::SuspectedIps::Ticket;
using Outcome = Smtp::SuspectedIps::Outcome;

// The checks of passwords: a client's run side by side within its free failures, then one
// at a time after its delay, whichever of its addresses (an IPv6 /64) sends them; a client
// that has failed also waits for the user name's turn, one that has not never does.
TEST(LoginProtection, ChecksOfAClientAndOfAUserNameTakeTurns) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock);
    clockNow = 1000;
    auto at = [](char const* text) { return DNS::Ip(text); };
    std::vector<Ticket> tickets(3);
    // three addresses of one /64 side by side; a fourth waits for one of them
    EXPECT_EQ(ips.turn(at("2001:db8::1"), "user", tickets[0]), 0);
    EXPECT_EQ(ips.turn(at("2001:db8::2"), "user", tickets[1]), 0);
    EXPECT_EQ(ips.turn(at("2001:db8::3"), "user", tickets[2]), 0);
    Ticket waits;
    EXPECT_EQ(ips.turn(at("2001:db8::4"), "user", waits), 1000 + Smtp::SuspectedIps::poll);
    EXPECT_FALSE(waits.held());
    for (auto& ticket : tickets) ips.end(ticket, Outcome::failed);
    EXPECT_EQ(ips.find(at("2001:db8::9"))->failures, 3u);
    EXPECT_EQ(ips.findUser("user")->failures, 3u);
    // past the free failures the /64 waits 2^3 s from its latest failure
    EXPECT_EQ(ips.turn(at("2001:db8::5"), "user", waits), 1008);
    // a client without failures is checked at once, whatever the user name's record says
    Ticket fresh;
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::5"), "user", fresh), 0);
    ips.end(fresh, Outcome::failed);
    EXPECT_EQ(ips.findUser("user")->failures, 4u);

    clockNow = 1008;
    Ticket first, second, other;
    EXPECT_EQ(ips.turn(at("2001:db8::6"), "user", first), 0);
    // the other failed client waits for the user name's turn, not for another name's
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::7"), "user", second), 1008 + Smtp::SuspectedIps::poll);
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::7"), "other", other), 0);
    ips.end(other, Outcome::abandoned);
    ips.end(first, Outcome::failed);
    // both the /64 and the user name wait 10 s now (a turn's failure set the name's time)
    EXPECT_EQ(ips.turn(at("2001:db8::6"), "user", waits), 1018);
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::7"), "user", second), 1018);
    // a clean client with the right password: at once, and it leaves nothing behind
    Ticket right;
    EXPECT_EQ(ips.turn(at("192.0.2.9"), "user", right), 0);
    ips.end(right, Outcome::succeeded);
    EXPECT_FALSE(ips.find(at("192.0.2.9")));
    EXPECT_EQ(ips.running(), 0u);

    // a success clears no failures: a guesser who knows one password gains no fresh checks
    clockNow = 1018;
    Ticket known;
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::7"), "mine", known), 0);
    ips.end(known, Outcome::succeeded);
    EXPECT_EQ(ips.find(at("2001:db8:0:1::7"))->failures, 1u);
    EXPECT_EQ(ips.turn(at("2001:db8::6"), "user", waits), 0);
    EXPECT_EQ(ips.turn(at("2001:db8:0:1::7"), "user", second), 1018 + Smtp::SuspectedIps::poll);
    ips.end(waits, Outcome::abandoned);
    EXPECT_EQ(ips.running(), 0u);
}

// The table keeps at most its capacity of records: connections make none, and a flood of
// failures from fresh clients pushes out the records that would go first, never the ones
// of a guesser with many failures or of the user name guessed. While a pushed-out client
// could come back, clients without a record wait for a guessed name's turn.
TEST(LoginProtection, TheTableIsBoundedAndAFloodFreesNoGuesser) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock, 8);
    clockNow = 2000;
    DNS::Ip const guesser("198.51.100.1");
    for (int i = 0; i < 6; ++i) ips.fail(guesser, "victim");
    for (int i = 0; i < 5000; ++i)
        ips.add(DNS::Ip(("2001:db8:" + std::to_string(i % 9000) + "::1").c_str()));
    EXPECT_EQ(ips.size(), 2u);
    for (int i = 0; i < 40; ++i) {
        clockNow = 2000 + i * 0.5;
        ips.fail(DNS::Ip(("203.0.113." + std::to_string(i)).c_str()), i % 2 ? "victim" : "u" + std::to_string(i));
        EXPECT_LE(ips.size(), 8u);
    }
    EXPECT_EQ(ips.find(guesser)->failures, 6u);
    EXPECT_EQ(ips.findUser("victim")->failures, 26u);
    EXPECT_FALSE(ips.find(DNS::Ip("203.0.113.1")));
    // pushed out (or never seen): no fresh check of the guessed name; other names at once
    Ticket ticket;
    EXPECT_GT(ips.turn(DNS::Ip("203.0.113.1"), "victim", ticket), 0);
    EXPECT_GT(ips.turn(DNS::Ip("192.0.2.200"), "victim", ticket), 0);
    EXPECT_EQ(ips.turn(DNS::Ip("192.0.2.200"), "someone", ticket), 0);
    ips.end(ticket, Outcome::succeeded);
    // once every pushed-out record would have gone, a client without one is fresh again
    clockNow = 2000 + 20 + 121;
    ips.onExpired();
    EXPECT_EQ(ips.turn(DNS::Ip("192.0.2.200"), "victim", ticket), 0);
    ips.end(ticket, Outcome::succeeded);
    EXPECT_EQ(ips.find(guesser)->failures, 6u);
}

// At its shipped capacity, under failures of 100,000 /64s each for a user name of its own
// of 2 KB: the table stays at its bound, in a few megabytes (the names alone would be 200).
TEST(LoginProtection, AtItsCapacityTheTableStaysSmall) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock);
    clockNow = 3000;
    std::size_t const before = Testing::allocatedBytes();
    std::string name(2048, 'n');
    char address[64];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(address, sizeof address, "2001:db8:%x:%x::1", i >> 16, i & 0xffff);
        std::snprintf(name.data(), 16, "%015d", i);
        ips.fail(DNS::Ip(address), name);
    }
    EXPECT_EQ(ips.size(), Smtp::SuspectedIps::defaultCapacity);
    std::size_t const grown = Testing::allocatedBytes() - std::min(Testing::allocatedBytes(), before);
    EXPECT_LT(grown, std::size_t(24) << 20) << grown;
}

TEST(LoginProtection, SwitchedOffRecordsNothing) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, false, &testClock);
    DNS::Ip const address("192.0.2.1");
    ips.fail(address);
    EXPECT_EQ(ips.add(address), 0);
    EXPECT_EQ(ips.size(), 0u);
}

// Records made by several workers at once: every failure and connection counts, and
// every check's turn is given back.
TEST(LoginProtection, FailuresFromManyThreadsAllCount) {
    Tavolen::Event::ThreadLoop loop;
    Smtp::SuspectedIps ips(&loop, true, &testClock);
    constexpr int threads = 8, addresses = 2000;
    auto address = [](int i) { return DNS::Ip(("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str()); };
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (int i = 0; i < addresses; ++i) {
                ips.fail(address(i));
                ips.add(address(i));
                // a check that took its turn (or found none free) ends as a failure too
                Smtp::SuspectedIps::Ticket ticket;
                if (ips.turn(address(i), "user", ticket) == 0) ips.end(ticket, Smtp::SuspectedIps::Outcome::failed);
                else ips.fail(address(i), "user");
            }
        });
    for (auto& worker : workers) worker.join();
    int wrong = 0;
    for (int i = 0; i < addresses; ++i) {
        auto counts = ips.find(address(i));
        if (!counts || counts->failures != 2 * threads || counts->attempts != threads) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ips.findUser("user")->failures, std::uint64_t(threads * addresses));
    EXPECT_EQ(ips.running(), 0u);
}

TEST(PlainCredentials, FormOfTheDecodedText) {
    using namespace std::string_literals;
    struct Row {
        std::string decoded;
        char const* user;  // null: refused
        char const* password;
    } const rows[] = {
        {"\0user\0secret"s, "user", "secret"},
        {"user\0user\0secret"s, "user", "secret"},  // the user's own authorization identity
        {"admin\0user\0secret"s, nullptr, nullptr},  // acting as someone else (RFC 4616 2)
        {"\0user\0pass\0rest"s, nullptr, nullptr},   // a fourth field
        {"\0\0secret"s, nullptr, nullptr},           // empty user
        {"\0user\0"s, nullptr, nullptr},             // no password
        {"\0user\0\0x"s, nullptr, nullptr},          // empty password
        {"\0user"s, nullptr, nullptr},
        {"user secret"s, nullptr, nullptr},
        {"*"s, nullptr, nullptr},
    };
    for (auto const& row : rows) {
        std::string const text = Tavolen::OpenSSL::Base64::encode(row.decoded);
        Smtp::PlainCredentials credentials(text.data(), text.size());
        EXPECT_EQ(credentials.valid(), row.user != nullptr) << text;
        if (!row.user || !credentials.valid()) continue;
        EXPECT_STREQ(credentials.user(), row.user);
        EXPECT_STREQ(credentials.password(), row.password);
    }
    // a line that is no Base64 at all
    Smtp::PlainCredentials star("*", 1);
    EXPECT_FALSE(star.valid());
    // what the login steps take as Base64
    struct Text {
        char const* text;
        bool valid;
    } const texts[] = {{"dXNlcg==", true}, {"c2VjcmV0", true}, {"YQ==", true}, {"ab+/", true},
                       {"", false},        {"dXNlcg", false},  {"dXN=cg==", false}, {"user name", false},
                       {"YQ===", false},   {"!!!!", false},    {"dXNlcg==\r", false}};
    for (auto const& row : texts)
        EXPECT_EQ(Smtp::base64(row.text, std::strlen(row.text)), row.valid) << row.text;
}

// whether the server protects logins, by settings
TEST(LoginProtection, OnlyWithALoginBackEnd) {
    struct Row {
        Options options;
        bool enabled;
    } const rows[] = {
        {{}, false},
        {{{"smtp-protection", "1"}}, false},
        {{{"smtp-auth", "hardcoded://user:secret"}}, true},
        {{{"smtp-auth", "hardcoded://user:secret"}, {"smtp-protection", "0"}}, false},
        {{{"smtp-username", "user"}, {"smtp-password", "secret"}}, true},
    };
    Names names;
    for (auto const& row : rows) {
        Settings settings;
        std::vector<std::string> args{"--smtp-range=127.0.0.0/8"};
        for (auto const& [key, value] : row.options) args.push_back("--" + key + "=" + value);
        auto config = settings.read(args);
        Smtp::Server server(names, *config->smtp(), nullptr);
        EXPECT_EQ(server.protection()->enabled(), row.enabled) << args.back();
    }
}

// --- sessions

std::string base64(std::string const& text) { return Tavolen::OpenSSL::Base64::encode(text); }
std::string plain(std::string const& user, std::string const& password) {
    return base64(std::string(1, '\0') + user + std::string(1, '\0') + password);
}
std::string const good = plain("user", "secret");
std::string const bad = plain("user", "wrong");
std::string const tls = R"({"tls":true})";

std::string features(bool auth, bool starttls) {
    std::string lines = std::string("250-mx.test.example Pleased to meet you\r\n250-PIPELINING\r\n250-SIZE 50307072\r\n"
                                    "250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-SMTPUTF8\r\n250-DSN\r\n") +
                        (auth ? "250-AUTH LOGIN PLAIN\r\n" : "") + (starttls ? "250-STARTTLS\r\n" : "");
    // the last extension ends the reply
    lines[lines.rfind("250-") + 3] = ' ';
    return lines;
}

std::string const greeting = "220 mx.test.example Postvane ESMTP\r\n";

// the certificates of the tlscerts fixture script, made once per process
std::string certs() {
    static Testing::TempDir dir;
    static std::string const made = [] {
        int status = -1;
        std::string out = Testing::capture("bash '" + std::string(SOURCE_DIR) + "/../fixtures/tlscerts.sh' start '" +
                                               dir.file("certs") + "' 2>&1",
                                           &status);
        return status == 0 ? dir.file("certs") : std::string();
    }();
    return made;
}

// a server on a free loopback port with the fixture's certificate, a login back end
// with the user "user" and the password "secret", and an inbox queue of its own
class Server {
public:
    explicit Server(Options options = {}) : inbox(unique("inbox")), port(Daemon::freePort()) {
        options.emplace("smtp-ip", "127.0.0.1");
        options.emplace("smtp-port", std::to_string(port));
        options.emplace("smtp-threads", "1");
        options.emplace("smtp-range", "127.0.0.0/8");
        options.emplace("smtp-certificate", certs() + "/server.crt");
        options.emplace("smtp-privatekey", certs() + "/server.key");
        options.emplace("smtp-auth", "hardcoded://user:secret");
        options.emplace("rabbitmq-address", RabbitTest::plainAddress());
        options.emplace("rabbitmq-inbox", inbox);
        options.emplace("rabbitmq-refused", "");
        std::vector<std::string> args;
        for (auto const& [key, value] : options) args.push_back("--" + key + "=" + value);
        config = settings.read(args);
        queues("declare " + sq(inbox));
        publishers = std::make_unique<Rabbit::Publishers>(&parent, watchers, nullptr, nullptr, nullptr,
                                                          config->rabbit(), config->email(), nullptr);
        server = std::make_unique<Smtp::Server>(names, *config->smtp(), publishers.get());
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot(), server.get());
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    ~Server() {
        quiesce(*pool, connections);
        publishers.reset();
        pool.reset();
        queues("delete " + sq(inbox));
    }

    // a dialog that checks the certificate against the fixture's CA
    Dialog raw(std::vector<std::string> const& steps, std::string const& source = "", std::uint16_t to = 0) {
        return dialog(to ? to : port, steps, "CAFILE=" + certs() + "/ca.crt SOURCE=" + source);
    }
    Value login(std::string const& mechanism, std::string const& password, bool initial) {
        std::string out = Testing::capture("CAFILE=" + certs() + "/ca.crt INITIAL=" + (initial ? "1" : "0") +
                                           " /usr/bin/python3 '" + std::string(SOURCE_DIR) +
                                           "/../support/smtpdialog.py' login " + std::to_string(port) + " " +
                                           mechanism + " user " + sq(password) + " a@example.com b@example.org 2>&1");
        return Tavolen::JSON::Parsed(out.c_str()).value();
    }
    std::optional<Smtp::SuspectedIps::Counts> record(char const* address) {
        return server->protection()->find(DNS::Ip(address));
    }

    std::string inbox;
    std::uint16_t port;
    Settings settings;
    std::unique_ptr<Config::File> config;
    Tavolen::Event::ThreadLoop loop;
    Tavolen::Event::ThreadLoop watcherLoop;
    Rabbit::Watchers watchers{&watcherLoop};
    Parent parent;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Names names;
    std::unique_ptr<Rabbit::Publishers> publishers;
    std::unique_ptr<Smtp::Server> server;
    std::unique_ptr<Threads::Pool> pool;
};

class Logins : public ::testing::Test {
protected:
    void SetUp() override {
        if (RabbitTest::broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        ASSERT_FALSE(certs().empty()) << "the certificates could not be made";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    }
};

// the opening of a session that switched to TLS and said EHLO again
std::vector<std::string> secured(std::vector<std::string> more) {
    std::vector<std::string> steps{replies(1), send("EHLO c\r\nSTARTTLS\r\n"), replies(3), tls,
                                   send("EHLO c\r\n"), replies(4)};
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}
std::string const opened = greeting + features(false, true) + "220 2.0.0 Ready to start TLS\r\n" + features(true, false);

TEST_F(Logins, StartTlsOffersLoginWhichThenDisappears) {
    Server server;
    Dialog out = server.raw({replies(1), send("EHLO c\r\nAUTH PLAIN " + good + "\r\n"), replies(3),
                             send("STARTTLS\r\n"), replies(4), tls,
                             send("MAIL FROM:<a@example.com>\r\nAUTH PLAIN " + good + "\r\n"), replies(6),
                             send("EHLO c\r\nSTARTTLS\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"),
                             replies(10),
                             send("RSET\r\nAUTH PLAIN " + good + "\r\nEHLO c\r\nMAIL FROM:<a@example.com>\r\n"
                                  "RCPT TO:<b@example.org>\r\n"),
                             replies(15), send("QUIT\r\n"), eof});
    EXPECT_EQ(out.text, greeting + features(false, true) +
                            "503 5.5.1 Authentication is only supported on secured connections\r\n"
                            "220 2.0.0 Ready to start TLS\r\n"
                            // the HELO name went with the switch
                            "503 5.5.1 It's polite to say HELO first\r\n503 5.5.1 It's polite to say HELO first\r\n" +
                            features(true, false) +
                            "503 5.5.1 STARTTLS: Inception not supported\r\n250 2.1.0 Sender OK\r\n"
                            "554 5.7.1 Relay access denied\r\n250 2.0.0 Ok\r\n"
                            // logged in: relaying, and no more AUTH in the list
                            "235 Welcome back\r\n" +
                            features(false, false) +
                            "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n221 2.0.0 Bye\r\n");
    EXPECT_TRUE(out.closed);
}

TEST_F(Logins, WithoutCertificateThereIsNoTls) {
    Server server(Options{{"smtp-certificate", ""}, {"smtp-privatekey", ""}});
    Dialog out = server.raw({replies(1), send("EHLO c\r\nSTARTTLS\r\nNOOP\r\n"), replies(4)});
    EXPECT_EQ(out.text, greeting + features(false, false) +
                            "502 5.5.2 Missing the key to perform this operation\r\n250 2.0.0 Ok\r\n");
}

// commands that came in plain text behind STARTTLS are dropped, never run as protected
TEST_F(Logins, InputPipelinedBehindStartTlsIsDropped) {
    Server server;
    Dialog out = server.raw({replies(1), send("STARTTLS\r\nRSET\r\nHELO evil.example\r\n"), replies(2), tls,
                             send("MAIL FROM:<a@example.com>\r\nNOOP\r\n"), replies(4), R"({"wait":0.5})"});
    EXPECT_EQ(out.text, greeting + "220 2.0.0 Ready to start TLS\r\n"
                                   "503 5.5.1 It's polite to say HELO first\r\n250 2.0.0 Ok\r\n");
    EXPECT_FALSE(out.closed);
}

TEST_F(Logins, MechanismsAndTheirReplies) {
    struct Row {
        std::string lines;
        std::string expected;
    } const rows[] = {
        {"AUTH PLAIN " + good, "235 Welcome back\r\n"},
        {"AUTH plain\r\n" + good, "334 May I see your credentials, please?\r\n235 Welcome back\r\n"},
        {"AUTH LOGIN " + base64("user") + "\r\n" + base64("secret"), "334 UGFzc3dvcmQ6\r\n235 Welcome back\r\n"},
        {"auth login\r\n" + base64("user") + "\r\n" + base64("secret"),
         "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 Welcome back\r\n"},
        {"AUTH PLAIN " + plain("", "secret"), "501 5.5.4 Credentials could not be parsed\r\n"},
        // back to commands after a refused form; "*" cancels at every prompt
        {"AUTH PLAIN\r\n" + plain("user", "") + "\r\nNOOP",
         "334 May I see your credentials, please?\r\n501 5.5.4 Credentials could not be parsed\r\n250 2.0.0 Ok\r\n"},
        {"AUTH PLAIN\r\n*\r\nNOOP",
         "334 May I see your credentials, please?\r\n501 5.7.0 Authentication cancelled\r\n250 2.0.0 Ok\r\n"},
        {"AUTH LOGIN\r\n*", "334 VXNlcm5hbWU6\r\n501 5.7.0 Authentication cancelled\r\n"},
        {"AUTH LOGIN " + base64("user") + "\r\n*", "334 UGFzc3dvcmQ6\r\n501 5.7.0 Authentication cancelled\r\n"},
        // one login per session, none inside a transaction
        {"AUTH PLAIN " + good + "\r\nAUTH PLAIN " + good, "235 Welcome back\r\n503 5.5.1 Already authenticated\r\n"},
        {"MAIL FROM:<a@example.com>\r\nAUTH PLAIN " + good,
         "250 2.1.0 Sender OK\r\n503 5.5.1 AUTH not permitted during a mail transaction\r\n"},
        {"AUTH CRAM-MD5", "502 5.5.4 Sorry, I don't support this authentication mechanism\r\n"},
        {"AUTH LOG", "502 5.5.4 Sorry, I don't support this authentication mechanism\r\n"},
        {"AUTH LOGINX", "502 5.5.4 Sorry, I don't support this authentication mechanism\r\n"},
        {"AUTH PLAINLY " + good, "502 5.5.4 Sorry, I don't support this authentication mechanism\r\n"},
        // a response that is not Base64 ends the exchange at once (RFC 4954 4)
        {"AUTH LOGIN\r\nus?r\r\nNOOP", "334 VXNlcm5hbWU6\r\n501 5.5.2 Cannot decode response\r\n250 2.0.0 Ok\r\n"},
        {"AUTH LOGIN us:er", "501 5.5.2 Cannot decode response\r\n"},
        {"AUTH LOGIN " + base64("user") + "\r\nsecret!", "334 UGFzc3dvcmQ6\r\n501 5.5.2 Cannot decode response\r\n"},
        {"AUTH PLAIN user:secret", "501 5.5.2 Cannot decode response\r\n"},
        // RFC 4616: exactly three fields, no identity other than the user's
        {"AUTH PLAIN " + base64(std::string("admin\0user\0secret", 17)),
         "501 5.5.4 Credentials could not be parsed\r\n"},
        {"AUTH PLAIN " + base64(std::string("\0user\0secret\0x", 14)), "501 5.5.4 Credentials could not be parsed\r\n"},
        {"AUTH PLAIN " + base64(std::string("user\0user\0secret", 16)), "235 Welcome back\r\n"},
        {"AUTH", "501 5.5.4 AUTH <mechanism>\r\n"},
        // pipelined commands wait for the verdict and then relay
        {"AUTH PLAIN " + good + "\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>",
         "235 Welcome back\r\n250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"},
    };
    Server server;
    for (auto const& row : rows) {
        int count = 0;
        for (std::size_t at = 0; (at = row.expected.find("\r\n", at)) != std::string::npos; at += 2) ++count;
        Dialog out = server.raw(secured({send(row.lines + "\r\n"), replies(4 + count)}));
        EXPECT_EQ(out.text, opened + row.expected) << row.lines;
    }
    // a cancelled login is no failed one: the client has no record
    Dialog cancelled = server.raw(secured({send("AUTH LOGIN " + base64("user") + "\r\n*\r\n"), replies(6)}),
                                  "127.0.0.14");
    EXPECT_EQ(cancelled.text, opened + "334 UGFzc3dvcmQ6\r\n501 5.7.0 Authentication cancelled\r\n");
    EXPECT_FALSE(server.record("127.0.0.14"));
}

// smtp-username and smtp-password are one account whose password is taken whole: with
// a comma in it, and one that only begins like a crypt hash
TEST_F(Logins, ThePasswordSettingIsTakenWhole) {
    // the user name whole as well: ":" may be in an SMTP user name
    struct Row {
        std::string user, password;
        std::string wrongUser, wrong;
    } const rows[] = {{"user", "Pw1,Pw2", "user", "Pw1"},
                      {"user", "$1$abcdefghijklmnopqrstuvwxyz", "user", "$1$abcdefgh"},
                      {"us:er%3A", "p:w", "us", "er%3A:p:w"}};
    std::string const refused = "535 5.7.1 Sorry, don't know anyone with those credentials\r\n";
    int address = 40;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.user + " " + row.password);
        Server server(Options{{"smtp-auth", ""}, {"smtp-username", row.user}, {"smtp-password", row.password}});
        std::string right = "127.0.0." + std::to_string(address++), wrong = "127.0.0." + std::to_string(address++);
        Dialog in = server.raw(secured({send("AUTH PLAIN " + plain(row.user, row.password) + "\r\n"), replies(5)}), right);
        EXPECT_EQ(in.text, opened + "235 Welcome back\r\n");
        Dialog out =
            server.raw(secured({send("AUTH PLAIN " + plain(row.wrongUser, row.wrong) + "\r\n"), replies(5)}), wrong);
        EXPECT_EQ(out.text, opened + refused);
    }
}

// The plug-ins' secure step runs at STARTTLS, before the ready reply; their authenticate
// step decides a login either way (PV_setAuthenticated): a veto refuses the password the
// back end knows, a grant lets in a user it does not know. A step that decides nothing
// leaves the login to the back end.
TEST_F(Logins, PluginsSeeStartTlsAndDecideLogins) {
    PluginTest::Directory dir;
    dir.add("probe", "probe.so");
    Server server(Options{{"plugin-directory", dir.path()}});
    std::atomic<int> secures{0};
    auto rule = [&](PluginTest::Call const& call) {
        if (call.hook == PluginTest::inSecure) ++secures;
        if (call.hook == PluginTest::inAuthenticate) {
            std::string const user(static_cast<char const*>(call.argument), call.size);
            if (user == "user") PV_setAuthenticated(call.connection, false);
            if (user == "guest") PV_setAuthenticated(call.connection, true);
        }
        return false;
    };
    PluginTest::Probes probes(*server.pool->plugins(), rule, [&] { quiesce(*server.pool, server.connections); });
    std::string const refused = "535 5.7.1 Sorry, don't know anyone with those credentials\r\n";
    struct Row {
        std::string lines;
        std::string expected;
    } const rows[] = {
        {"AUTH PLAIN " + good, refused},
        {"AUTH PLAIN " + plain("guest", "anything"), "235 Welcome back\r\n"},
        {"AUTH LOGIN " + base64("guest") + "\r\n" + base64("x"), "334 UGFzc3dvcmQ6\r\n235 Welcome back\r\n"},
        {"AUTH PLAIN " + plain("stranger", "secret"), refused},
    };
    int dialogs = 0;
    for (auto const& row : rows) {
        int count = 0;
        for (std::size_t at = 0; (at = row.expected.find("\r\n", at)) != std::string::npos; at += 2) ++count;
        Dialog out = server.raw(secured({send(row.lines + "\r\n"), replies(4 + count)}));
        ++dialogs;
        EXPECT_EQ(out.text, opened + row.expected) << row.lines;
    }
    EXPECT_EQ(secures.load(), dialogs);
}

// each failure of a connection is answered a second later than the one before, input
// waits meanwhile, and the address's record counts every failure
TEST_F(Logins, FailedLoginsWaitLongerEachTimeAndAreRemembered) {
    Server server;
    Dialog out = server.raw(secured({send("AUTH PLAIN " + bad + "\r\nNOOP\r\n"), replies(6),
                                     send("AUTH LOGIN " + base64("user") + "\r\n" + base64("wrong") + "\r\n"),
                                     replies(8), send("AUTH PLAIN\r\n" + bad + "\r\n"), replies(10)}),
                            "127.0.0.9");
    std::string const refused = "535 5.7.1 Sorry, don't know anyone with those credentials\r\n";
    EXPECT_EQ(out.text, opened + refused + "250 2.0.0 Ok\r\n334 UGFzc3dvcmQ6\r\n" + refused +
                            "334 May I see your credentials, please?\r\n" + refused);
    ASSERT_EQ(out.waits.size(), 6u);
    // the three answers: about 1, 2 and 3 seconds (a loaded machine may add to each)
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(out.waits[3 + i], i + 1 - 0.05) << i;
        EXPECT_LT(out.waits[3 + i], i + 1 + 2.5) << i;
    }
    auto record = server.record("127.0.0.9");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failures, 3u);
    // the connection came before the first failure, and a connection makes no record
    EXPECT_EQ(record->attempts, 0u);
}

// the next connection of an address with one failure is greeted two seconds late, one
// with five failures ten seconds late; other addresses at once
TEST_F(Logins, GreetingWaitsAfterFailures) {
    Server server;
    for (int i = 0; i < 5; ++i) server.server->protection()->fail(DNS::Ip("127.0.0.12"));
    auto five = std::async(std::launch::async, [&] {
        return server.raw({R"({"replies":1,"timeout":30})", send("QUIT\r\n"), replies(2)}, "127.0.0.12");
    });
    Dialog failed = server.raw(secured({send("AUTH PLAIN " + bad + "\r\n"), replies(5)}), "127.0.0.10");
    ASSERT_EQ(failed.text, opened + "535 5.7.1 Sorry, don't know anyone with those credentials\r\n");
    Dialog late = server.raw({replies(1), send("QUIT\r\n"), replies(2)}, "127.0.0.10");
    Dialog other = server.raw({replies(1), send("QUIT\r\n"), replies(2)}, "127.0.0.11");
    Dialog later = five.get();
    EXPECT_EQ(late.text, greeting + "221 2.0.0 Bye\r\n");
    EXPECT_EQ(later.text, greeting + "221 2.0.0 Bye\r\n");
    ASSERT_FALSE(late.waits.empty());
    EXPECT_GE(late.waits[0], 1.95);
    EXPECT_LT(late.waits[0], 5);
    ASSERT_FALSE(later.waits.empty());
    EXPECT_GE(later.waits[0], 9.95);
    EXPECT_LT(later.waits[0], 14);
    ASSERT_FALSE(other.waits.empty());
    EXPECT_LT(other.waits[0], 1.5);
    // the connection after the failure (the one before made no record)
    EXPECT_EQ(server.record("127.0.0.10")->attempts, 1u);
}

// A client with failures waits for its greeting, but a connection of it that is refused
// (here: past smtp-connections-per-client) hears its 421 at once: held for the delay, each
// would keep an incoming place that no per-client bound counts.
TEST_F(Logins, RefusalsAreNotHeldForTheGreetingDelay) {
    Server server(Options{{"smtp-connections-per-client", "1"}});
    for (int i = 0; i < 2; ++i) server.server->protection()->fail(DNS::Ip("127.0.0.31"));
    auto held = std::async(std::launch::async, [&] {
        return server.raw({R"({"replies":1,"timeout":1})"}, "127.0.0.31");
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.connections.incoming() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.connections.incoming(), 1);
    Dialog crowded = server.raw({replies(1)}, "127.0.0.31");
    EXPECT_EQ(crowded.text, "421 4.7.0 Too many connections from your address\r\n");
    ASSERT_FALSE(crowded.waits.empty());
    EXPECT_LT(crowded.waits[0], 1.5);
    EXPECT_EQ(held.get().text, "");
}

// a balancer that ended the client's TLS says so in its PROXY header: login is allowed
// then, and the header's address is the one the protection records
TEST_F(Logins, ProxyHeaderWithTlsAllowsLogin) {
    Server server(Options{{"smtp-proxy", "127.0.0.0/8"}, {"smtp-range", "127.0.0.0/8,192.0.2.0/24"}});
    std::string const prefix = "0d0a0d0a000d0a515549540a2111";
    std::string const addresses = "c0000207c633640110e10019";  // 192.0.2.7:4321 to 198.51.100.1:25
    Dialog plain = server.raw({R"({"hex":")" + prefix + "000c" + addresses + "\"}", replies(1),
                               send("EHLO c\r\nAUTH PLAIN " + good + "\r\n"), replies(3)});
    EXPECT_EQ(plain.text, greeting + features(false, true) +
                              "503 5.5.1 Authentication is only supported on secured connections\r\n");
    Dialog secure = server.raw({R"({"hex":")" + prefix + "0014" + addresses + "2000050100000000\"}", replies(1),
                                send("EHLO c\r\nAUTH PLAIN " + bad + "\r\n"), replies(3),
                                send("AUTH PLAIN " + good + "\r\n"), replies(4)});
    EXPECT_EQ(secure.text, greeting + features(true, false) +
                               "535 5.7.1 Sorry, don't know anyone with those credentials\r\n235 Welcome back\r\n");
    auto record = server.record("192.0.2.7");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failures, 1u);
    EXPECT_FALSE(server.record("127.0.0.1"));
}

// --- guessers behind a balancer: the PROXY header gives each session the client's
// address and says that the client used TLS, so that AUTH is offered

// the version 2 PROXY header of a TLS connection from the address
std::string proxyHeader(std::string const& source) {
    DNS::Ip const from(source.c_str());
    bool const v6 = from.version() == 6;
    DNS::Ip const to(v6 ? "2001:db8:ffff::25" : "198.51.100.25");
    std::string body(reinterpret_cast<char const*>(from.data()), from.size());
    body.append(reinterpret_cast<char const*>(to.data()), to.size());
    body += std::string("\x10\xe1\x00\x19", 4);                  // ports 4321 and 25
    body += std::string("\x20\x00\x05\x01\x00\x00\x00\x00", 8);  // the client used TLS
    std::string header("\r\n\r\n\0\r\nQUIT\n\x21", 13);
    header += char(v6 ? 0x21 : 0x11);
    header += char(body.size() >> 8);
    header += char(body.size() & 0xff);
    return header + body;
}

using Steady = std::chrono::steady_clock;

// the next complete reply line of the socket before the deadline (empty: none)
std::string line(int fd, std::string& buffer, Steady::time_point deadline) {
    for (;;) {
        if (auto end = buffer.find("\r\n"); end != std::string::npos) {
            std::string out = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, int(left)) <= 0) return {};
        char chunk[4096];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return {};
        buffer.append(chunk, std::size_t(got));
    }
}

// One session from the address: EHLO and one AUTH PLAIN once greeted. The code of the
// login's reply (0: none before the deadline; the greeting's code when that refused) and
// the seconds from the AUTH line to it.
struct Attempt {
    int code = 0;
    double seconds = 0;
};
Attempt attempt(std::uint16_t port, std::string const& source, std::string const& credentials,
                Steady::time_point deadline) {
    Attempt out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string buffer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string const header = proxyHeader(source);
        ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        std::string const greeting = line(fd, buffer, deadline);
        if (greeting.rfind("220 ", 0) != 0) {
            out.code = greeting.size() >= 3 ? std::atoi(greeting.c_str()) : 0;
        } else {
            std::string const lines = "EHLO c\r\nAUTH PLAIN " + credentials + "\r\n";
            ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
            auto const sent = Steady::now();
            for (std::string reply; !(reply = line(fd, buffer, deadline)).empty();) {
                if (reply.rfind("250", 0) == 0) continue;
                out.code = std::atoi(reply.c_str());
                out.seconds = std::chrono::duration<double>(Steady::now() - sent).count();
                break;
            }
            ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        }
    }
    if (fd >= 0) ::close(fd);
    return out;
}

// Guessers of the password of "user": 8 sessions at once from ever new addresses of one
// IPv6 /64, and 8 from ever new addresses of 8 other /64s, for 12 s. The /64 alone gets
// its 3 free checks and then one after 8 s; the others their free checks and then the
// user name's turns (one every 10 s at most) together. Meanwhile the right password from
// a client that has not failed is answered at once, each time; and a flood of sessions
// from 300 more /64s (and refused ones from outside smtp-range) leaves no record.
TEST_F(Logins, GuessesFromOneSixtyFourAndFromManyAreBounded) {
    // a login that would wait past 3 s for its turn is answered 454 at once, so that the
    // sessions the guessers leave behind at the end are gone soon
    struct Wait {
        double saved = Smtp::SuspectedIps::longestWait;
        Wait() { Smtp::SuspectedIps::longestWait = 3; }
        ~Wait() { Smtp::SuspectedIps::longestWait = saved; }
    } wait;
    Server server(Options{{"smtp-proxy", "127.0.0.0/8"}, {"smtp-range", "127.0.0.0/8,192.0.2.0/24,2001:db8::/32"}});
    auto const end = Steady::now() + std::chrono::seconds(12);
    std::atomic<int> fromOne{0}, fromMany{0}, temporary{0}, sessions{0};
    std::vector<std::thread> guessers;
    for (int worker = 0; worker < 16; ++worker)
        guessers.emplace_back([&, worker] {
            for (int n = 0; Steady::now() < end; ++n) {
                char source[64];
                if (worker < 8) std::snprintf(source, sizeof source, "2001:db8:1:0:%x::%x", worker, n + 1);
                else std::snprintf(source, sizeof source, "2001:db8:2:%x:%x::%x", n % 8, worker, n + 1);
                Attempt const result = attempt(server.port, source, bad, end);
                ++sessions;
                if (result.code == 535) ++(worker < 8 ? fromOne : fromMany);
                if (result.code == 454) ++temporary;
            }
        });
    std::vector<Attempt> right;
    while (Steady::now() + std::chrono::seconds(2) < end) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        right.push_back(attempt(server.port, "192.0.2.77", good, Steady::now() + std::chrono::seconds(20)));
    }
    for (auto& guesser : guessers) guesser.join();
    EXPECT_LE(fromOne.load(), 5) << sessions.load() << " sessions";
    EXPECT_LE(fromMany.load(), 8 * 3 + 3) << sessions.load() << " sessions";
    EXPECT_GE(fromOne.load() + fromMany.load(), 3);
    ASSERT_GE(right.size(), 4u);
    for (auto const& login : right) {
        EXPECT_EQ(login.code, 235);
        EXPECT_LT(login.seconds, 2.0);
    }
    EXPECT_FALSE(server.record("192.0.2.77"));

    // records: the two groups' /64s and the user name; connections make none, refused
    // ones neither (a login that cannot be parsed is no failure)
    EXPECT_LE(server.server->protection()->size(), 10u);
    std::vector<std::thread> flood;
    std::atomic<int> answered{0};
    for (int worker = 0; worker < 10; ++worker)
        flood.emplace_back([&, worker] {
            for (int n = 0; n < 30; ++n) {
                char source[64];
                std::snprintf(source, sizeof source, "%s:%x::1", n % 3 ? "2001:db8:4" : "2001:db9:4", worker << 8 | n);
                if (attempt(server.port, source, plain("user", ""), Steady::now() + std::chrono::seconds(20)).code != 0)
                    ++answered;
            }
        });
    for (auto& thread : flood) thread.join();
    EXPECT_EQ(answered.load(), 300);
    EXPECT_LE(server.server->protection()->size(), 10u);
}

// a real balancer that ends the client's TLS and says so in its header
TEST_F(Logins, BehindHaproxyEndingTls) {
    Server server(Options{{"smtp-proxy", "127.0.0.1"}});
    std::uint16_t const front = Daemon::freePort();
    Testing::TempDir dir;
    std::string const pem = dir.file("server.pem");
    std::ofstream(pem) << Testing::readFile(certs() + "/server.crt") << Testing::readFile(certs() + "/server.key");
    Balancer balancer(dir.file("haproxy.cfg"),
                      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                      "  timeout server 60s\nfrontend smtp\n  bind 127.0.0.1:" +
                          std::to_string(front) + " ssl crt " + pem + "\n  default_backend mail\nbackend mail\n"
                          "  server s1 127.0.0.1:" + std::to_string(server.port) + " send-proxy-v2-ssl\n",
                      front);
    ASSERT_TRUE(balancer.started());
    Dialog out =
        server.raw({tls, replies(1), send("EHLO c\r\nAUTH PLAIN " + good + "\r\nQUIT\r\n"), replies(4)}, "", front);
    EXPECT_EQ(out.text, greeting + features(true, false) + "235 Welcome back\r\n221 2.0.0 Bye\r\n");
}

// TLS from the first byte on the TLS port
TEST_F(Logins, TlsPort) {
    std::uint16_t const secure = Daemon::freePort();
    Server server(Options{{"smtp-secure-port", std::to_string(secure)}});
    Dialog out = server.raw({tls, replies(1), send("EHLO c\r\nSTARTTLS\r\nAUTH PLAIN " + good + "\r\n"), replies(4)},
                            "", secure);
    EXPECT_EQ(out.text, greeting + features(true, false) +
                            "503 5.5.1 STARTTLS: Inception not supported\r\n235 Welcome back\r\n");
}

// smtplib, swaks and openssl as clients; the published message names the user
TEST_F(Logins, RealClients) {
    Server server;
    Value login = server.login("LOGIN", "secret", false);
    EXPECT_EQ(login.get("code").numeric(), 250) << login.str();
    EXPECT_EQ(login.get("features").str().find("STARTTLS"), std::string::npos) << login.str();
    EXPECT_NE(login.get("features").str().find("AUTH LOGIN PLAIN"), std::string::npos) << login.str();
    EXPECT_EQ(login.get("after").str().find("AUTH"), std::string::npos) << login.str();
    Value initial = server.login("PLAIN", "secret", true);
    EXPECT_EQ(initial.get("code").numeric(), 250) << initial.str();
    Value wrong = server.login("PLAIN", "wrong", true);
    EXPECT_EQ(wrong.get("code").numeric(), 535) << wrong.str();
    EXPECT_EQ(wrong.get("text").str(), "5.7.1 Sorry, don't know anyone with those credentials");

    int status = -1;
    std::string out = Testing::capture("swaks --server 127.0.0.1:" + std::to_string(server.port) +
                                           " --tls --auth LOGIN --auth-user user --auth-password secret"
                                           " --from a@example.com --to c@example.org 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("235 Welcome back"), std::string::npos) << out;
    std::string shown = Testing::capture("openssl s_client -starttls smtp -connect 127.0.0.1:" +
                                         std::to_string(server.port) + " -CAfile " + certs() +
                                         "/ca.crt </dev/null 2>&1");
    EXPECT_NE(shown.find("CN = localhost"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Verify return code: 0 (ok)"), std::string::npos) << shown;

    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 3u);
    for (auto const& document : documents) {
        EXPECT_EQ(document.get("connection").get("user").str(), "user");
        EXPECT_TRUE(document.get("connection").get("secure").boolean());
    }
    EXPECT_EQ(documents[2].get("recipient").str(), "c@example.org");
}

// a connection keeps its first user (a second AUTH is refused); without a back end
// everyone is logged in and no user is named
TEST_F(Logins, TheUserOfAConnection) {
    std::string const message = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n";
    Server server;
    Dialog again = server.raw(secured({send("AUTH PLAIN " + good + "\r\nAUTH PLAIN " + plain("other", "wrong") +
                                            "\r\n" + message),
                                       replies(9), send("Subject: a\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(11)}));
    EXPECT_NE(again.text.find(opened + "235 Welcome back\r\n503 5.5.1 Already authenticated\r\n250 2.1.0"),
              std::string::npos)
        << again.text;
    Server open(Options{{"smtp-auth", ""}});
    Dialog anyone = open.raw({replies(1), send("EHLO c\r\nSTARTTLS\r\n"), replies(3), tls,
                              send("EHLO c\r\nAUTH PLAIN " + plain("nobody", "x") + "\r\n" + message), replies(8),
                              send("Subject: b\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(10)});
    EXPECT_NE(anyone.text.find("220 2.0.0 Ready to start TLS\r\n" + features(false, false) + "235 Welcome back\r\n"),
              std::string::npos)
        << anyone.text;
    auto first = take(server.inbox);
    auto second = take(open.inbox);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].get("connection").get("user").str(), "user");
    EXPECT_FALSE(second[0].get("connection").contains("user"));
    EXPECT_TRUE(second[0].get("connection").get("secure").boolean());
}

// a back end that cannot be made refuses logins; its address, which may carry a
// password, appears nowhere in the log
TEST_F(Logins, BackEndAddressStaysOutOfTheLog) {
    RabbitTest::LogRecorder log;
    Server server(Options{{"smtp-auth", "ldap://admin:topsecret@127.0.0.1/"}});
    Dialog out = server.raw(secured({send("AUTH PLAIN " + good + "\r\n"), replies(5)}));
    EXPECT_EQ(out.text, opened + "535 5.7.1 Sorry, don't know anyone with those credentials\r\n");
    EXPECT_FALSE(log.matching("SMTP login back end not available").empty());
    EXPECT_TRUE(log.matching("topsecret").empty());
}

} // namespace
