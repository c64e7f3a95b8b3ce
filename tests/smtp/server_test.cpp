// The incoming SMTP session on a worker thread against loopback clients (Python's
// smtplib and raw sockets) with the private broker of the rabbitmq fixture: replies,
// pipelining, the message data, admission, relaying, PROXY headers and the final reply
// written only after the broker confirmed every copy.
#include <gtest/gtest.h>
#include <limits>
#include <regex>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "config/files/file.h"
#include "config/sections/rabbit.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "emailsettings.h"
#include "database/tables.h"
#include "fixture.h"
#include "local/addresses.h"
#include "openssl/crypto/base64.h"
#include "rabbit/clients/publishers.h"
#include "rabbit/common/watchers.h"
#include "settings.h"
#include "smtp/client/commands.h"
#include "smtp/client/envelope.h"
#include "smtp/client/features.h"
#include "smtp/client/reply.h"
#include "smtp/shared/connections.h"
#include "smtp/shared/credentials.h"
#include "smtp/server/receiver.h"
#include "smtp/server/server.h"
#include "../plugin/support.h"
#include "plugin/public/postvane/plugin.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "status/core/mtainfo.h"
#include "status/root/root.h"
#include "support.h"
#include "threads/pool.h"
#include "sessions.h"

namespace {

using namespace SessionTest;
using RabbitTest::Alarm;
using RabbitTest::PrivateBroker;
using RabbitTest::heardBlocked;
using RabbitTest::broker;
using RabbitTest::fixture;
using RabbitTest::plainAddress;

// a snapshot whose only part is the local recipients of the given locals rows
// ("type, incoming, routingkey, queue" values), none when there are no rows
std::shared_ptr<Database::Snapshot> snapshot(std::vector<std::string> const& locals = {}) {
    Database::Holder<Local::Addresses> a;
    if (!locals.empty()) {
        Testing::TempDir dir;
        Tavolen::Sql::Dsn const dsn("sqlite://" + dir.file("config.db"));
        Database::Tables(dsn).create();
        Tavolen::Sql::Connection db(dsn);
        for (auto const& row : locals)
            if (!db.query("insert into locals (type, incoming, routingkey, queue) values (" + row + ")"))
                throw std::runtime_error("insert failed: " + row);
        Local::Broker none;
        a.store(std::make_shared<Local::Addresses const>(db, none));
    }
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

// a server on a free loopback port with its own inbox (and refused) queue
class Server {
public:
    explicit Server(Options options = {}, std::vector<std::string> const& locals = {}, bool publish = true)
        : inbox(unique("inbox")), port(Daemon::freePort()) {
        options.emplace("smtp-ip", "127.0.0.1");
        options.emplace("smtp-port", std::to_string(port));
        options.emplace("smtp-threads", "1");
        options.emplace("smtp-range", "127.0.0.0/8");
        options.emplace("rabbitmq-address", plainAddress());
        options.emplace("rabbitmq-inbox", inbox);
        options.emplace("rabbitmq-refused", "");
        std::vector<std::string> args;
        for (auto const& [key, value] : options) args.push_back("--" + key + "=" + value);
        config = settings.read(args);
        declare(inbox);
        if (!config->rabbit().refused().empty()) declare(config->rabbit().refused());
        std::string const local = config->rabbit().local().str();
        if (!local.empty() && local != inbox) declare(local);
        publishers = std::make_unique<Rabbit::Publishers>(&parent, watchers, nullptr, nullptr, nullptr,
                                                          config->rabbit(), config->email(), nullptr);
        server = std::make_unique<Smtp::Server>(names, *config->smtp(), publish ? publishers.get() : nullptr);
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, snapshot(locals), server.get());
    }
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    ~Server() {
        // confirms reach the workers while they still run
        if (pool) quiesce(*pool, connections);
        publishers.reset();
        pool.reset();
        queues("delete" + created);
    }
    void declare(std::string const& name) {
        queues("declare " + sq(name));
        created += " " + sq(name);
    }

    // the received text, and whether the server closed the connection
    std::pair<std::string, bool> raw(std::vector<std::string> const& steps) {
        Dialog out = dialog(port, steps);
        return {out.text, out.closed};
    }
    Value smtplib(std::string const& from, std::string const& to, std::string const& options,
                  std::string const& body, std::uint16_t through = 0, std::string const& source = "") {
        std::string out = Testing::capture("SOURCE=" + source + " /usr/bin/python3 '" + std::string(SOURCE_DIR) +
                                           "/../support/smtpdialog.py' smtplib " +
                                           std::to_string(through ? through : port) + " " +
                                           sq(from) + " " + sq(to) + " " + sq(options) + " " +
                                           sq(body) + " 2>&1");
        return Tavolen::JSON::Parsed(out.c_str()).value();
    }

    Testing::TempDir dir;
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
    std::string created;
};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    }
};

// the message of a document without the Received field the server put in front
std::string delivered(Value const& document) {
    std::string mime = document.get("mime").str();
    EXPECT_EQ(mime.rfind("Received: from ", 0), 0u) << mime;
    std::size_t end = 0;
    while ((end = mime.find("\r\n", end)) != std::string::npos && end + 2 < mime.size() && mime[end + 2] == '\t')
        end += 2;
    return end == std::string::npos ? mime : mime.substr(end + 2);
}

std::string const ehlo = "250-mx.test.example Pleased to meet you\r\n250-PIPELINING\r\n250-SIZE 50307072\r\n"
                         "250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250-SMTPUTF8\r\n250 DSN\r\n";

// The size the README's table of limits gives for a message is the one the server
// advertises with the defaults (the README said 100MB, the settings' value alone).
TEST(SessionDocuments, TheReadmeNamesTheAdvertisedSize) {
    std::string readme = Testing::readFile(SOURCE_DIR "/../../README.md");
    auto row = readme.find("| message size |");
    ASSERT_NE(row, std::string::npos);
    std::string line = readme.substr(row, readme.find('\n', row) - row);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, std::regex(R"((\d{1,3}(,\d{3})+) advertised)"))) << line;
    std::string number = std::regex_replace(match[1].str(), std::regex(","), "");
    EXPECT_NE(ehlo.find("250-SIZE " + number + "\r\n"), std::string::npos) << line;
}

TEST_F(Sessions, RepliesOfEveryCommand) {
    Server server;
    // early input waits for the greeting; every reply byte for byte
    auto [text, closed] = server.raw({send("EHLO early.example\r\n"), replies(2),
                                      send("MAIL FROM:<a@example.com>\r\n"), replies(3),
                                      send("RSET\r\nNOOP\r\nHELO   \r\nEHLO\r\nmail from:<a@example.com>\r\n"
                                           "DATA\r\nRCPT TO:<b@example.org>\r\nRCPT FROM:<x@example.org>\r\n"
                                           "RCPT TO:<>\r\nMAIL TO:<a@example.com>\r\nMAIL FROM:<not an address>\r\n"
                                           "DATA\r\nBDAT 10 LAST\r\nX\x01Y\r\nQUIT\r\n"),
                                      replies(15)});
    EXPECT_EQ(text, "220 mx.test.example Postvane ESMTP\r\n" + ehlo +
                        "250 2.1.0 Sender OK\r\n"
                        "250 2.0.0 Ok\r\n250 2.0.0 Ok\r\n501 5.5.4 Syntax: HELO hostname\r\n"
                        "501 5.5.4 Syntax: EHLO hostname\r\n250 2.1.0 Sender OK\r\n503 5.5.1 No recipients\r\n"
                        "250 2.1.5 Recipient OK\r\n501 5.5.4 Syntax: RCPT TO:<address>\r\n"
                        "501 5.1.3 Invalid email address\r\n501 5.5.4 Syntax: MAIL FROM:<address>\r\n"
                        "503 5.5.1 Sender already specified\r\n354 End data with <CR><LF>.<CR><LF>\r\n")
        << text;
    EXPECT_FALSE(closed);
}

TEST_F(Sessions, OrderingChecksAndUnknownVerbs) {
    Server server;
    auto [text, closed] = server.raw({replies(1),
                                      send("MAIL FROM:<a@example.com>\r\nRSET\r\nNOOP\r\nHELO client\r\n"
                                           "RCPT TO:<b@example.org>\r\nDATA\r\nBDAT 10 LAST\r\nX\x01Y\r\n"
                                           "STARTTLS\r\n\r\nQUIT\r\nNOOP\r\n"),
                                      replies(12), eof});
    EXPECT_EQ(text, "220 mx.test.example Postvane ESMTP\r\n503 5.5.1 It's polite to say HELO first\r\n"
                    "250 2.0.0 Ok\r\n250 2.0.0 Ok\r\n250 Pleased to meet you\r\n"
                    "503 5.5.1 Send Mail From: first\r\n503 5.5.1 Send Mail From: first\r\n"
                    "502 5.5.1 Command BDAT not recognized\r\n502 5.5.1 Command X?Y not recognized\r\n"
                    "502 5.5.2 Missing the key to perform this operation\r\n502 5.5.1 Command  not recognized\r\n"
                    "221 2.0.0 Bye\r\n")
        << text;
    EXPECT_TRUE(closed);
}

TEST_F(Sessions, PipelinedTransactionIsPublishedOnceConfirmed) {
    Server server;
    std::string const message = "From: a@example.com\r\nTo: b@example.org\r\nSubject: one\r\n\r\n..dot\r\nbody\r\n";
    auto [text, closed] = server.raw(
        {replies(1), send("EHLO client.example\r\n"), replies(2),
         send("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nRCPT TO:<c@example.net>\r\nDATA\r\n"),
         replies(6), send(message + ".\r\nQUIT\r\n"), replies(8), eof});
    EXPECT_TRUE(closed);
    // one multi-line reply: opening line, one line per recipient in position order
    std::string const go = "354 End data with <CR><LF>.<CR><LF>\r\n";
    auto at = text.find(go);
    ASSERT_NE(at, std::string::npos) << text;
    std::string reply = text.substr(at + go.size());
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 2u);
    std::string first = documents[0].get("message-id").str(), second = documents[1].get("message-id").str();
    EXPECT_NE(first, second);
    EXPECT_EQ(reply, "250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n"
                     "250-2.0.0 " + first + " for b@example.org\r\n250 2.0.0 " + second +
                         " for c@example.net\r\n221 2.0.0 Bye\r\n");
    EXPECT_EQ(documents[0].get("recipient").str(), "b@example.org");
    EXPECT_EQ(documents[1].get("recipient").str(), "c@example.net");
    EXPECT_EQ(delivered(documents[0]), "From: a@example.com\r\nTo: b@example.org\r\nSubject: one\r\n\r\n.dot\r\nbody\r\n");
    EXPECT_EQ(documents[0].get("envelope").str(), "a@example.com");
    Value connection = documents[0].get("connection");
    EXPECT_EQ(connection.str(), std::string(R"({ "local-ip": "127.0.0.1", "local-port": )") +
                                    std::to_string(server.port) + R"(, "remote-ip": "127.0.0.1", "remote-port": )" +
                                    std::to_string(connection.get("remote-port").numeric()) + R"(, "secure": false })");
}

// a dot after a bare line end is data: exactly one message holds the whole text
TEST_F(Sessions, SmugglingIsData) {
    // the dot that starts a line after CR LF is taken as a stuffed one
    std::pair<std::string, std::string> const rows[] = {
        {"\n.\n", "\n.\n"}, {"\r\n.\n", "\r\n\n"}, {"\n.\r\n", "\n.\r\n"}};
    for (auto const& [smuggled, kept] : rows) {
        Server server;
        std::string const rest = "MAIL FROM:<evil@example.com>\r\nRCPT TO:<victim@example.org>\r\nDATA\r\n"
                                 "Subject: smuggled\r\n";
        std::string const body = "Subject: s\r\n\r\nfirst" + smuggled + rest;
        auto [text, closed] = server.raw({replies(1),
                                          send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                               "DATA\r\n"),
                                          replies(5), send(body + ".\r\nQUIT\r\n"), replies(7), eof});
        auto documents = take(server.inbox);
        ASSERT_EQ(documents.size(), 1u) << text;
        EXPECT_EQ(delivered(documents[0]), "Subject: s\r\n\r\nfirst" + kept + rest) << text;
        EXPECT_TRUE(closed);
    }
}

TEST_F(Sessions, SizeLimitAndItsRefusal) {
    Server server(Options{{"smtp-maxsize", "100"}});
    std::string exact = "Subject: x\r\n\r\n";
    exact += std::string(100 - exact.size() - 2, 'a') + "\r\n";
    ASSERT_EQ(exact.size(), 100u);
    std::string over = "Subject: x\r\n\r\n";
    over += std::string(101 - over.size() - 2, 'a') + "\r\n";
    std::string const start = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n";
    auto [text, closed] = server.raw({replies(1), send("EHLO c\r\n" + start), replies(5), send(over + ".\r\n"),
                                      replies(6), send(start), replies(9), send(exact + ".\r\n"), replies(10),
                                      send("QUIT\r\n"), replies(11)});
    EXPECT_NE(text.find("250-SIZE 100\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("354 End data with <CR><LF>.<CR><LF>\r\n552 5.3.4 Message size exceeded\r\n250 2.1.0"),
              std::string::npos)
        << text;
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 1u) << text;
    EXPECT_EQ(delivered(documents[0]), exact);
    // a declared size above the limit is refused before any data (RFC 1870)
    struct Row {
        std::string mail;
        std::string reply;
    } const rows[] = {
        {"MAIL FROM:<a@example.com> SIZE=101", "552 5.3.4 Message size exceeds fixed maximum message size"},
        {"MAIL FROM:<a@example.com> SIZE=99999999999999999999999", "501 5.5.4 Syntax: SIZE=<number>"},
        {"MAIL FROM:<a@example.com> SIZE=x1", "501 5.5.4 Syntax: SIZE=<number>"},
        {"MAIL FROM:<a@example.com> SIZE=100", "250 2.1.0 Sender OK"},
    };
    for (auto const& row : rows) {
        auto [reply, shut] = server.raw({replies(1), send("EHLO c\r\n" + row.mail + "\r\n"), replies(3)});
        EXPECT_EQ(reply.substr(reply.rfind("\r\n", reply.size() - 3) + 2), row.reply + "\r\n") << row.mail;
    }
}

TEST_F(Sessions, SmtplibInternationalAndEightBitMail) {
    Server server;
    Value utf8 = server.smtplib("jörg@example.com", "müller@example.org", R"(["SMTPUTF8", "BODY=8BITMIME"])",
                                "From: jörg@example.com\r\nSubject: Grüße\r\n\r\nÄrger\r\n");
    EXPECT_EQ(utf8.get("code").numeric(), 250) << utf8.str();
    // the EHLO reply's first line is the server's name: every extension is read as one
    EXPECT_EQ(utf8.get("features").str(),
              R"([ "8bitmime", "dsn", "enhancedstatuscodes", "pipelining", "size", "smtputf8" ])");
    Value eight = server.smtplib("a@example.com", "b@example.org,c@example.org", R"(["BODY=8BITMIME"])",
                                 "Subject: 8bit\r\n\r\n\xc3\xa9t\xc3\xa9\r\n");
    EXPECT_EQ(eight.get("code").numeric(), 250) << eight.str();
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].get("recipient").str(), "müller@example.org");
    EXPECT_NE(documents[0].get("mime").str().find("Ärger"), std::string::npos);
    EXPECT_NE(documents[2].get("mime").str().find("\xc3\xa9t\xc3\xa9"), std::string::npos);
}

TEST_F(Sessions, AdmissionRelayAndRefusedQueue) {
    struct Case {
        Options options;
        std::string expected;
    } cases[] = {
        {{{"smtp-range", "10.0.0.0/8,::1"}}, "554 5.7.1 Access denied\r\n"},
        {{{"smtp-range", ""}}, "554 5.7.1 Access denied\r\n"},
        {{{"smtp-auth", "hardcoded://user:secret"}},
         "220 mx.test.example Postvane ESMTP\r\n250 Pleased to meet you\r\n250 2.1.0 Sender OK\r\n"
         "554 5.7.1 Relay access denied\r\n503 5.5.1 No recipients\r\n221 2.0.0 Bye\r\n"},
    };
    for (auto const& row : cases) {
        Server server(row.options);
        auto [text, closed] = server.raw({replies(1),
                                          send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                               "DATA\r\nQUIT\r\n"),
                                          replies(6), eof});
        EXPECT_EQ(text, row.expected);
        EXPECT_TRUE(closed);
    }
    // with a refused queue the recipient is kept and the message goes there
    std::string refused = unique("refused");
    Server server(Options{{"smtp-auth", "hardcoded://user:secret"}, {"rabbitmq-refused", refused}});
    auto [text, closed] = server.raw({replies(1),
                                      send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                           "DATA\r\n"),
                                      replies(5), send("Subject: r\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(7)});
    EXPECT_NE(text.find("250 2.1.5 Recipient-OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
                        "550 5.7.1 Sorry, don't recognize you\r\n221"),
              std::string::npos)
        << text;
    EXPECT_EQ(take(server.inbox).size(), 0u);
    EXPECT_EQ(take(refused).size(), 1u);
}

TEST_F(Sessions, IdleTimeoutAndLongLines) {
    Server server(Options{{"smtp-timeout", "1"}});
    auto idle = server.raw({replies(1), send("HELO c\r\n"), replies(3), eof});
    EXPECT_EQ(idle.first, "220 mx.test.example Postvane ESMTP\r\n250 Pleased to meet you\r\n421 4.4.2 Timeout\r\n");
    EXPECT_TRUE(idle.second);
    // 10240 bytes without a line end wait (and are refused as too long a command); one
    // more closes the connection without a reply
    auto fits = server.raw({replies(1), send(std::string(10240, 'x')), R"({"wait":0.3})", send("\r\nNOOP\r\n"),
                            replies(3)});
    EXPECT_NE(fits.first.find("500 5.5.2 Line too long\r\n"), std::string::npos);
    EXPECT_NE(fits.first.find("250 2.0.0 Ok\r\n"), std::string::npos);
    auto longer = server.raw({replies(1), send(std::string(10241, 'x')), R"({"wait":3})"});
    EXPECT_EQ(longer.first, "220 mx.test.example Postvane ESMTP\r\n");
    EXPECT_TRUE(longer.second);
}

// the broker refuses the copy: 451 and nothing published; the retry goes through. The
// same when the copy of a refused message is lost (not a final 550).
TEST_F(Sessions, LostCopyAnswers451AndTheRetryIsQueued) {
    Server server;
    Server refusing(Options{{"smtp-auth", "hardcoded://user:secret"}, {"rabbitmq-refused", server.inbox + "-refused"}});
    std::string const policy = server.inbox + "-full";
    int status = -1;
    auto out = fixture("ctl", "set_policy " + policy + " '^" + server.inbox +
                                  "' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' --apply-to queues",
                       &status);
    ASSERT_EQ(status, 0) << out;
    for (int i = 0; i < 100 && fixture("ctl", "list_queues name policy").find(policy) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Value lost = server.smtplib("a@example.com", "b@example.org", "[]", "Subject: lost\r\n\r\nx\r\n");
    Value lostRefused = refusing.smtplib("a@example.com", "b@example.org", "[]", "Subject: lost\r\n\r\nx\r\n");
    fixture("ctl", "clear_policy " + policy);
    for (int i = 0; i < 100 && fixture("ctl", "list_queues name policy").find(policy) != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lost.get("code").numeric(), 451) << lost.str();
    EXPECT_EQ(lost.get("text").str().rfind("4.3.0", 0), 0u) << lost.str();
    Value retry = server.smtplib("a@example.com", "b@example.org", "[]", "Subject: lost\r\n\r\nx\r\n");
    EXPECT_EQ(retry.get("code").numeric(), 250) << retry.str();
    EXPECT_EQ(take(server.inbox).size(), 1u);
    EXPECT_EQ(lostRefused.get("code").numeric(), 451) << lostRefused.str();
    Value refused = refusing.smtplib("a@example.com", "b@example.org", "[]", "Subject: lost\r\n\r\nx\r\n");
    EXPECT_EQ(refused.get("code").numeric(), 550) << refused.str();
    EXPECT_EQ(take(server.inbox + "-refused").size(), 1u);
}

// a server without publishers cannot queue anything: every message is answered 451
TEST_F(Sessions, WithoutPublishersNothingIsConfirmed) {
    Server server(Options{}, {}, false);
    auto [text, closed] = server.raw({replies(1),
                                      send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                           "DATA\r\n"),
                                      replies(5), send("Subject: n\r\n\r\nx\r\n.\r\n"), replies(6)});
    EXPECT_NE(text.find("354 End data with <CR><LF>.<CR><LF>\r\n451 4.3.0 "), std::string::npos) << text;
}

// under the alarm a connection that publishes is "blocked", one that has not "blocking":
// waits until a publish is with the broker, unconfirmed (false when none is within a
// minute)
bool publishBlocked() {
    auto blocked = [] { return fixture("ctl", "list_connections state").find("blocked") != std::string::npos; };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!blocked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return blocked();
}

// the stop's bound on a session, for one test
struct StopBound {
    explicit StopBound(double seconds) { Smtp::Receiver::stopTime = seconds; }
    ~StopBound() { Smtp::Receiver::stopTime = kept; }
    double kept = Smtp::Receiver::stopTime;
};

// the dialog of one message to the recipients, through DATA and QUIT, to the server's
// close
std::vector<std::string> oneMessage(std::vector<std::string> const& recipients, std::string const& subject) {
    std::string envelope = "HELO c\r\nMAIL FROM:<a@example.com>\r\n";
    for (auto const& recipient : recipients) envelope += "RCPT TO:<" + recipient + ">\r\n";
    int const count = int(recipients.size());
    return {replies(1), send(envelope + "DATA\r\n"), replies(count + 4),
            send("Subject: " + subject + "\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(count + 6), eof};
}

// the documents that reach the queue within the seconds (copies that would wait for the
// broker's read once an alarm lifts)
std::vector<Value> arriving(std::string const& queue, double seconds) {
    std::vector<Value> out;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& document : take(queue)) out.push_back(document);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return out;
}

std::string const queuedReply = "250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n";

// For its span, a received copy is written without the small publish that would first
// learn of a block however long the broker has confirmed nothing (the quiet time never
// passes): the first copy under an alarm is written before the broker's notice however
// long the alarm took to raise. Made before the server, so that its threads start after.
struct Unprobed {
    Unprobed() { Rabbit::Lane::quiet = std::numeric_limits<double>::infinity(); }
    ~Unprobed() { Rabbit::Lane::quiet = 1.0; }
    Unprobed(Unprobed const&) = delete;
    Unprobed& operator=(Unprobed const&) = delete;
};

// While the broker's memory alarm blocks publishing, a session at smtp-timeout takes its
// copies back (the publisher holds them unwritten once it knows of the block) and answers
// "421 4.4.2 Timeout": when the alarm lifts, none of them is queued, so the client's
// retry makes no second copy; sessions at once, one of them for two recipients, do the
// same. The copy that met the alarm first was written before the broker's notice: it may
// still be queued, so that session gets no 4xx; it hears 250 once the alarm lifts, and the
// inbox holds it once. (That first copy is written at once however long the alarm took
// to raise: on a loaded machine the quiet time after the copy before could pass first.)
TEST_F(Sessions, ATimeOutWhileTheBrokerBlocksPublishingWithdrawsTheCopies) {
    PrivateBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    Unprobed unprobed;
    Server quick(Options{{"smtp-timeout", "2"}});
    ASSERT_EQ(quick.smtplib("a@example.com", "b@example.org", "[]", "Subject: before\r\n\r\nx\r\n")
                  .get("code")
                  .numeric(),
              250);
    RabbitTest::LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    auto written = std::async(std::launch::async, [&] { return quick.raw(oneMessage({"b@example.org"}, "written")); });
    ASSERT_TRUE(heardBlocked(log));
    std::vector<std::future<std::pair<std::string, bool>>> held;
    for (auto const& recipients : std::vector<std::vector<std::string>>{
             {"c@example.org"}, {"d@example.org", "e@example.org"}, {"f@example.org"}})
        held.push_back(std::async(std::launch::async, [&quick, recipients] {
            return quick.raw(oneMessage(recipients, "held"));
        }));
    std::vector<std::pair<std::string, bool>> answers;
    for (auto& session : held) answers.push_back(session.get());
    // past twice the time-out the first session still waits
    bool const early = written.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    alarm.lift();
    EXPECT_FALSE(early);
    std::string const go = "354 End data with <CR><LF>.<CR><LF>\r\n";
    for (auto const& [text, closed] : answers) {
        ASSERT_NE(text.find(go), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.find(go) + go.size()), "421 4.4.2 Timeout\r\n");
        EXPECT_TRUE(closed);
    }
    auto [text, closed] = written.get();
    auto copies = arriving(quick.inbox, 3);
    ASSERT_EQ(copies.size(), 2u) << text;
    EXPECT_NE(copies[0].get("mime").str().find("Subject: before"), std::string::npos);
    EXPECT_NE(copies[1].get("mime").str().find("Subject: written"), std::string::npos);
    ASSERT_NE(text.find(go), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(go) + go.size()), queuedReply + "250 2.0.0 " +
                                                          copies[1].get("message-id").str() +
                                                          " for b@example.org\r\n221 2.0.0 Bye\r\n");
    EXPECT_TRUE(closed);
}

// At shutdown the worker pool ends before the broker connection. A session whose copy
// is with the broker, unconfirmed, when the stop's bound runs out is closed without a
// reply (no 4xx: the copy may still be queued); the confirm that comes after the session
// and its worker went is dropped, it reaches nothing of them. A session whose copy waits
// unwritten (the publisher knows of the block) takes it back and hears 421: nothing of it
// is published when the alarm lifts.
TEST_F(Sessions, ALateConfirmAfterTheWorkersWentIsDropped) {
    PrivateBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    // the first copy of the publisher's connection goes without the small publish that
    // would first learn of the block: it is written under the alarm, with the broker
    // unconfirmed
    Unprobed unprobed;
    Server server(Options{{"smtp-timeout", "2"}});
    RabbitTest::LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    auto client = std::async(std::launch::async, [&] {
        return server.raw({replies(1),
                           send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"),
                           replies(5), send("Subject: late\r\n\r\nx\r\n.\r\n"), replies(6), eof});
    });
    ASSERT_TRUE(publishBlocked());
    ASSERT_TRUE(heardBlocked(log));
    auto held = std::async(std::launch::async, [&] { return server.raw(oneMessage({"c@example.org"}, "held")); });
    // its copy is with the publisher
    Rabbit::Publisher& publisher = server.publishers->current();
    for (int i = 0; i < 300 && publisher.inflight() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(publisher.inflight(), 2u);
    StopBound bound(1);
    server.pool.reset();
    auto [text, closed] = client.get();
    EXPECT_EQ(text.find("\r\n4"), std::string::npos) << text;
    std::string const go = "354 End data with <CR><LF>.<CR><LF>\r\n";
    EXPECT_EQ(text.size() >= go.size() ? text.substr(text.size() - go.size()) : text, go) << text;
    EXPECT_TRUE(closed);
    auto [heldText, heldClosed] = held.get();
    ASSERT_NE(heldText.find(go), std::string::npos) << heldText;
    EXPECT_EQ(heldText.substr(heldText.find(go) + go.size()), "421 4.3.2 Service shutting down\r\n");
    EXPECT_TRUE(heldClosed);
    alarm.lift();
    // the written copy goes out once publishing may go on; its confirm finds no worker
    std::vector<Value> copies;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (copies.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto& document : take(server.inbox)) copies.push_back(document);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& document : arriving(server.inbox, 2)) copies.push_back(document);
    server.publishers.reset();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0].get("mime").str().find("Subject: late"), std::string::npos);
}

// A message for two recipients whose second copy the broker refuses (a full queue that
// rejects publishes) while the first is queued: no 4xx may answer it (its sender would
// send the message again, and the first recipient would get it twice). The refused copy
// goes again until the broker takes it, then the message is answered 250: every copy
// once, whatever the sender does after a 4xx.
TEST_F(Sessions, ACopyTheBrokerRefusesGoesAgainWhileAnotherIsQueued) {
    Server server;
    queues("delete " + sq(server.inbox));
    queues("declare " + sq(server.inbox) + " '{\"x-max-length\": 1, \"x-overflow\": \"reject-publish\"}'");
    std::string const dialog = "EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                               "RCPT TO:<c@example.org>\r\nDATA\r\n";
    auto client = std::async(std::launch::async, [&] {
        return server.raw({replies(1), send(dialog), replies(6), send("Subject: two\r\n\r\nx\r\n.\r\nQUIT\r\n"),
                           replies(8), eof});
    });
    // the first copy fills the queue; once it is taken, the second finds room
    std::vector<std::string> recipients;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    auto drain = [&] {
        for (auto const& document : take(server.inbox)) recipients.push_back(document.get("recipient").str());
    };
    while (client.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        drain();
    auto [text, closed] = client.get();
    if (text.find("\r\n451 ") != std::string::npos) {
        // what a sender does after a 4xx
        drain();
        queues("delete " + sq(server.inbox));
        queues("declare " + sq(server.inbox));
        server.raw({replies(1), send(dialog), replies(6), send("Subject: two\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(8), eof});
    }
    drain();
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"b@example.org", "c@example.org"})) << text;
    EXPECT_NE(text.find("\r\n250-2.0.0 Ok, your message has been queued"), std::string::npos) << text;
}

// whether a socket listens on the loopback port (IPv4)
bool listening(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", unsigned(port));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}

// A stop that comes while a message is being published: the client hears its 250 once
// the broker confirmed the copy (it must not send the message again), then the 421 and
// the close, and the worker ends.
TEST_F(Sessions, StopWhilePublishingAnswersTheMessageFirst) {
    PrivateBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    Server server;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    ASSERT_EQ(fixture("ctl", "list_connections state").find("blocked"), std::string::npos);
    auto client = std::async(std::launch::async, [&] {
        return server.raw({replies(1),
                           send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"),
                           replies(5), send("Subject: held\r\n\r\nx\r\n.\r\n"), replies(2), eof});
    });
    // the copy is with the broker, unconfirmed
    ASSERT_TRUE(publishBlocked());
    ASSERT_TRUE(listening(server.port));
    // the session waits for the confirm longer than a loaded machine takes to lift the alarm
    StopBound bound(60);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto stop = std::async(std::launch::async, [&] { server.pool.reset(); });
    // the stop has begun: the worker took its listener away
    while (listening(server.port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(listening(server.port));
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    alarm.lift();
    auto [text, closed] = client.get();
    stop.get();
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 1u) << text;
    std::string const go = "354 End data with <CR><LF>.<CR><LF>\r\n";
    ASSERT_NE(text.find(go), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(go) + go.size()),
              "250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n250 2.0.0 " +
                  documents[0].get("message-id").str() + " for b@example.org\r\n421 4.3.2 Service shutting down\r\n");
    EXPECT_TRUE(closed);
}

// a version 2 PROXY header: signature, version and command, family, length, block
std::string header(int command, std::string const& block = "") {
    char head[16];
    std::snprintf(head, sizeof head, "%02x%02x%04x", unsigned(0x20 | command), block.empty() ? 0u : 0x11u,
                  unsigned(block.size() / 2) & 0xffffu);
    return "0d0a0d0a000d0a515549540a" + std::string(head) + block;
}

TEST_F(Sessions, ProxyHeadersFromTrustedBalancers) {
    // set before the workers start, put back after they have ended
    struct ProxyTimeout {
        ProxyTimeout() { Smtp::Receiver::proxyTimeout = 60; }
        ~ProxyTimeout() { Smtp::Receiver::proxyTimeout = 5; }
    } proxyTimeout;
    Server server(Options{{"smtp-proxy", "127.0.0.0/8"}, {"smtp-range", "127.0.0.0/8,192.0.2.0/24"}});
    // a balancer connection that stays silent holds nothing up meanwhile
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::string const tls = "2000050100000000";  // the client's TLS flag, as a balancer sends it
    struct Case {
        std::string hex;
        std::string expected;  // the published "connection", or the whole reply text
    } cases[] = {
        {header(1, "c0000207c633640110e10019"),
         R"({ "local-ip": "198.51.100.1", "local-port": 25, "remote-ip": "192.0.2.7", "remote-port": 4321, "secure": false })"},
        {header(1, "c0000207c633640110e10019" + tls),
         R"({ "local-ip": "198.51.100.1", "local-port": 25, "remote-ip": "192.0.2.7", "remote-port": 4321, "secure": true })"},
        {header(0), "127.0.0.1"},
        {header(1, "cb007109c633640110e10019"), "554 5.7.1 Access denied\r\n"},
        {"474554202f20485454502f312e300d0a0d0a", ""},
    };
    for (auto const& row : cases) {
        auto [text, closed] = server.raw({R"({"hex":")" + row.hex + "\"}", R"({"replies":1,"timeout":20})",
                                          send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                               "DATA\r\n"),
                                          replies(5), send("Subject: p\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(7),
                                          eof});
        EXPECT_TRUE(closed) << row.hex;
        auto documents = take(server.inbox);
        if (row.expected.rfind("{", 0) == 0) {
            ASSERT_EQ(documents.size(), 1u) << text;
            EXPECT_EQ(documents[0].get("connection").str(), row.expected);
        } else if (row.expected == "127.0.0.1") {
            // a LOCAL header: the socket's own ends
            ASSERT_EQ(documents.size(), 1u) << text;
            EXPECT_EQ(documents[0].get("connection").get("remote-ip").str(), "127.0.0.1");
            EXPECT_EQ(documents[0].get("connection").get("local-port").numeric(), server.port);
        } else {
            EXPECT_EQ(text, row.expected);
            EXPECT_EQ(documents.size(), 0u);
        }
    }
    close(silent);
}

// the server behind a real balancer that sends version 2 headers; and swaks as client
TEST_F(Sessions, BehindHaproxyAndWithSwaks) {
    Server server(Options{{"smtp-proxy", "127.0.0.1"}});
    std::uint16_t const front = Daemon::freePort();
    std::string const file = server.dir.file("haproxy.cfg");
    std::ofstream(file) << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                           "  timeout server 60s\nfrontend smtp\n  bind 127.0.0.1:"
                        << front << "\n  default_backend mail\nbackend mail\n  server s1 127.0.0.1:" << server.port
                        << " send-proxy-v2\n";
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/sbin/haproxy", "haproxy", "-db", "-q", "-f", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // until the balancer listens
    for (int i = 0; i < 200; ++i) {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(front);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool const up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Value sent = server.smtplib("a@example.com", "b@example.org", "[]", "Subject: via\r\n\r\nx\r\n", front,
                                "127.0.0.5");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(sent.get("code").numeric(), 250) << sent.str();

    int status = -1;
    // from another address than the trusted balancer
    std::string out = Testing::capture("swaks -li 127.0.0.6 --server 127.0.0.1:" + std::to_string(server.port) +
                                           " --from a@example.com --to b@example.org,c@example.org --pipeline"
                                           " --header 'Subject: swaks' 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("<-  250-2.0.0 Ok, your message has been queued"), std::string::npos) << out;

    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 3u);
    EXPECT_EQ(documents[0].get("connection").get("remote-ip").str(), "127.0.0.5");
    EXPECT_EQ(documents[0].get("connection").get("local-port").numeric(), front);
    EXPECT_EQ(documents[1].get("connection").get("local-port").numeric(), server.port);
    EXPECT_EQ(documents[1].get("connection").get("remote-ip").str(), "127.0.0.6");
    EXPECT_EQ(documents[2].get("recipient").str(), "c@example.org");
}

// recipients whose address starts with "local" are local; the transaction hands the
// local group over first
TEST_F(Sessions, MixedRecipientsAnswerInPositionOrder) {
    std::string const local = unique("local");
    Server server(Options{{"rabbitmq-local", local}}, {"'fnmatch', 'local*', '', 0"});
    auto [text, closed] = server.raw({replies(1),
                                      send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                           "RCPT TO:<local@example.net>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n"),
                                      replies(7), send("Subject: m\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(9), eof});
    auto remote = take(server.inbox);
    auto locals = take(local);
    ASSERT_EQ(remote.size(), 2u) << text;
    ASSERT_EQ(locals.size(), 1u) << text;
    std::string const go = "354 End data with <CR><LF>.<CR><LF>\r\n";
    ASSERT_NE(text.find(go), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(go) + go.size()),
              "250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n"
              "250-2.0.0 " + remote[0].get("message-id").str() + " for b@example.org\r\n"
              "250-2.0.0 " + locals[0].get("message-id").str() + " for local@example.net\r\n"
              "250 2.0.0 " + remote[1].get("message-id").str() + " for c@example.org\r\n221 2.0.0 Bye\r\n");
}

// A document the broker would not take, known by its size before the publish: 552 (the
// same message would be too large again), with compression as without, where only the
// publisher knows the compressed size; a message that fits goes on.
TEST_F(Sessions, ADocumentTooLargeForTheBrokerIs552WithAndWithoutCompression) {
    // text that hardly compresses: a document far above 16 KB either way
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string noise;
    std::uint32_t seed = 7;
    for (int i = 0; i < 48000; ++i) {
        seed = seed * 1103515245 + 12345;
        noise += alphabet[(seed >> 16) % 62];
        if (i % 76 == 75) noise += "\r\n";
    }
    for (char const* encoding : {"gzip", "identity"}) {
        SCOPED_TRACE(encoding);
        Server server(Options{{"rabbitmq-encoding", encoding}, {"rabbitmq-maxmessagesize", "16384"}});
        auto [text, closed] = server.raw({replies(1),
                                          send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"),
                                          replies(5), send("Subject: noise\r\n\r\n" + noise + "\r\n.\r\n"), replies(6),
                                          send("MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n"),
                                          replies(9), send("Subject: small\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(11), eof});
        // (without compression the size is known before the data: refused as it comes)
        EXPECT_NE(text.find(std::string("354 End data with <CR><LF>.<CR><LF>\r\n552 5.3.4 ") +
                            (std::string(encoding) == "gzip" ? "Message too large to be queued" : "Message size exceeded") +
                            "\r\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\r\n250 2.0.0 "), std::string::npos) << text;
        EXPECT_EQ(take(server.inbox).size(), 1u);
    }
}

// A publish that goes nowhere is never a confirm: with rabbitmq-inbox or rabbitmq-local
// empty (where the settings reader lets the value through) the message is answered 451,
// never "queued" and dropped, and the start says why
TEST_F(Sessions, AnEmptyQueueSettingNeverConfirms) {
    std::string const local = unique("local");
    struct {
        char const* name;
        Options options;
        char const* recipient;
        char const* warning;
    } cases[] = {
        {"empty inbox", {{"rabbitmq-inbox", ""}, {"rabbitmq-local", local}}, "b@example.org", "rabbitmq-inbox is empty"},
        {"empty local queue", {{"rabbitmq-local", ""}}, "local@example.net", "rabbitmq-local is empty"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Server> server;
        try {
            server = std::make_unique<Server>(c.options, std::vector<std::string>{"'fnmatch', 'local*', '', 0"});
        } catch (std::exception const& refused) {
            // the settings reader refuses the empty value: nothing starts without a queue
            continue;
        }
        std::string warnings;
        for (auto const& line : Smtp::Server::warnings(server->config->rabbit())) warnings += line + "\n";
        EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        auto [text, closed] = server->raw({replies(1),
                                           send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<" +
                                                std::string(c.recipient) + ">\r\nDATA\r\n"),
                                           replies(5), send("Subject: m\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(7), eof});
        EXPECT_NE(text.find("354 End data with <CR><LF>.<CR><LF>\r\n451 4.3.0 "), std::string::npos) << text;
    }
}

} // namespace

// A spam daemon on a free loopback port: reads each request to its end, then answers
// "not spam, 1.5 of 5" after the given delay. Stops with the object.
class Spamd {
public:
    explicit Spamd(int delayMs) : port(Daemon::freePort()), delay_(delayMs) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0)
            throw std::runtime_error("spamd: cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~Spamd() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t port;

private:
    void run() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            if (poll(&waiting, 1, 100) <= 0) continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[4096];
            std::size_t total = 0;
            for (ssize_t got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;) total += std::size_t(got);
            // the start-up probe sends nothing
            if (total > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
                std::string const reply = "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.5 / 5.0\r\n\r\n";
                send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            close(client);
        }
    }
    int fd_;
    int delay_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// a check that runs pauses the session: the QUIT sent with the data is answered after
// the message's reply, and the check's result travels in the document
TEST_F(Sessions, ChecksPauseTheSessionUntilTheyAnswered) {
    Spamd spamd(1000);
    Server server(Options{{"smtp-check", "spam"},
                          {"spamassassin-host", "127.0.0.1"},
                          {"spamassassin-port", std::to_string(spamd.port)}});
    auto [text, closed] = server.raw({replies(1),
                                      send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                           "DATA\r\n"),
                                      replies(5), send("Subject: c\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(7), eof});
    EXPECT_TRUE(closed);
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 1u) << text;
    EXPECT_NE(text.find("250 2.0.0 " + documents[0].get("message-id").str() +
                        " for b@example.org\r\n221 2.0.0 Bye\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(documents[0].get("checks").str(), R"([ { "spam": false, "score": 1.5, "limit": 5.0 } ])");
}

// x-pv- lines set message properties: applied for a client that may relay on its own,
// removed unapplied for one that may only send to local recipients
TEST_F(Sessions, InternalHeaderLinesOnlyFromTrustedClients) {
    struct Case {
        Options options;
        std::string envelope;
    } cases[] = {
        {{}, "other@example.net"},
        {{{"smtp-auth", "hardcoded://user:secret"}}, "a@example.com"},
    };
    for (auto const& row : cases) {
        std::string const local = unique("local");
        Options options = row.options;
        options.emplace("rabbitmq-local", local);
        Server server(options, {"'exact', 'local@example.org', '', 0"});
        Value sent = server.smtplib("a@example.com", "local@example.org", "[]",
                                    "X-Pv-Envelope: other@example.net\r\nSubject: i\r\n\r\nx\r\n");
        EXPECT_EQ(sent.get("code").numeric(), 250) << sent.str();
        auto documents = take(local);
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(documents[0].get("envelope").str(), row.envelope);
        EXPECT_EQ(documents[0].get("mime").str().find("X-Pv-"), std::string::npos) << documents[0].get("mime").str();
    }
}

// Plug-ins on the session's steps: a held connect step delays the greeting (the HELO
// sent early still waits for it), a held sender step keeps the pipelined lines waiting,
// a recipient step's reply decides acceptance either way, a reply written in the data
// step does not break the message's final reply, a message step that refuses one
// recipient leaves the reply well formed (and answers alone when it refuses all), and
// the close step runs.
TEST_F(Sessions, PluginStepsHoldAndDecide) {
    PluginTest::Directory dir;
    dir.add("probe", "probe.so");
    std::string const local = unique("local");
    Server server(Options{{"plugin-directory", dir.path()}, {"rabbitmq-local", local},
                          {"smtp-auth", "hardcoded://user:secret"}},
                  {"'exact', 'no@local.example', '', 0"});
    std::atomic<int> closes{0};
    auto rule = [&](PluginTest::Call const& call) {
        auto write = [&](char const* text) { PV_send(call.connection, text, std::strlen(text)); };
        switch (call.hook) {
        case PluginTest::inConnect:
        case PluginTest::inMailFrom:
            PV_startTimer(call.context, [](void* handle) { PV_complete(static_cast<PV_Connection*>(handle)); },
                          call.connection, 0.3f);
            return true;
        case PluginTest::inRcptTo: {
            std::string const email = PV_email(static_cast<PV_Address*>(const_cast<void*>(call.argument)));
            if (email != "no@local.example" && email != "relay@example.org") write("250 2.1.5 Plugin says yes\r\n");
            if (email == "no@local.example") write("550 5.7.1 Plugin says no\r\n250 and more\r\n");
            return false;
        }
        case PluginTest::inData: write("554 5.7.1 Not from the data step\r\n"); return false;
        case PluginTest::inMessage: {
            auto* message = static_cast<PV_Message*>(const_cast<void*>(call.argument));
            if (std::string(PV_email(PV_recipient(message))) == "second@example.net") {
                write("550 5.7.1 Not this one\r\n");
                return false;
            }
            // the first recipient's step is held a while: the second one waits for it
            PV_startTimer(call.context, [](void* handle) { PV_complete(static_cast<PV_Connection*>(handle)); },
                          call.connection, 0.3f);
            return true;
        }
        case PluginTest::inClose: ++closes; return false;
        default: return false;
        }
    };
    PluginTest::Probes probes(*server.pool->plugins(), rule, [&] { quiesce(*server.pool, server.connections); });
    auto [text, closed] = server.raw(
        {send("HELO c\r\n"), replies(2),
         send("MAIL FROM:<a@example.com>\r\nRCPT TO:<yes@example.net>\r\nRCPT TO:<no@local.example>\r\n"
              "RCPT TO:<relay@example.org>\r\nRCPT TO:<second@example.net>\r\nDATA\r\n"),
         replies(8), send("Subject: p\r\n\r\nx\r\n.\r\n"), replies(9),
         send("MAIL FROM:<a@example.com>\r\nRCPT TO:<second@example.net>\r\nDATA\r\n"), replies(12),
         send("Subject: q\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(14), eof});
    EXPECT_TRUE(closed);
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 1u) << text;
    EXPECT_EQ(take(local).size(), 0u);
    EXPECT_EQ(text, "220 mx.test.example Postvane ESMTP\r\n250 Pleased to meet you\r\n250 2.1.0 Sender OK\r\n"
                    "250 2.1.5 Plugin says yes\r\n550 5.7.1 Plugin says no\r\n554 5.7.1 Relay access denied\r\n"
                    "250 2.1.5 Plugin says yes\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
                    "250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n"
                    "250 2.0.0 " + documents[0].get("message-id").str() + " for yes@example.net\r\n"
                    "250 2.1.0 Sender OK\r\n250 2.1.5 Plugin says yes\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
                    "550 5.7.1 Not this one\r\n221 2.0.0 Bye\r\n");
    for (int i = 0; i < 100 && closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closes, 1);
}

// --- under load and by the RFCs

// the resident memory of this process (the server runs in it), in bytes
std::size_t resident() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// a raw loopback connection from the given source address (its greeting read)
struct Client {
    explicit Client(std::uint16_t port, char const* source = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        timeval timeout{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        char buffer[512];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) greeting.assign(buffer, std::size_t(got));
    }
    ~Client() { close(fd); }
    Client(Client const&) = delete;
    int fd;
    std::string greeting;
};

// The advertised SIZE is what the broker's limit can take whatever the message's bytes
// are: an 8-bit message that is no UTF-8 goes in base64, and its JSON text writes each
// "/" of it as "\/" (bytes 0xff give nothing but "/": 8 bytes for 3). A message of the
// advertised size is queued with every byte, Latin-1 text and that worst case alike, also
// with a large header of such bytes (the session is logged on: its document would carry
// the header's summary too, six bytes a byte, and goes without it); a declared size one
// above is refused at MAIL FROM.
TEST_F(Sessions, TheAdvertisedSizeIsWhatCanBeQueued) {
    Server server(Options{{"smtp-maxsize", "2MB"}, {"rabbitmq-maxmessagesize", "1MB"}});
    std::uint64_t const advertised = (1048576 - 65536) / 8 * 3;
    std::string header = "Subject: 8-bit\r\nX-Bytes: ";
    for (int line = 0; line < 100; ++line) header += std::string(998, '\xff') + "\r\n\t";
    header += "end\r\n\r\n";
    struct Row {
        char fill;
        std::string header;
    };
    std::string const small = "Subject: 8-bit\r\n\r\n";
    for (Row const& row : {Row{'\xe9', small}, Row{'\xff', small}, Row{'\xff', header}}) {
        char const fill = row.fill;
        SCOPED_TRACE(std::to_string(int(static_cast<unsigned char>(fill))) + (row.header.size() > 100 ? ", large header" : ""));
        std::string body = row.header;
        while (body.size() + 78 <= advertised) body += std::string(76, fill) + "\r\n";
        body += std::string(advertised - body.size() - 2, fill) + "\r\n";
        ASSERT_EQ(body.size(), advertised);
        Client client(server.port);
        ASSERT_FALSE(client.greeting.empty());
        std::string const input = "EHLO c\r\nMAIL FROM:<a@example.com> SIZE=" + std::to_string(body.size()) +
                                  "\r\nRCPT TO:<b@example.org>\r\nDATA\r\n" + body +
                                  ".\r\nMAIL FROM:<a@example.com> SIZE=" + std::to_string(advertised + 1) +
                                  "\r\nQUIT\r\n";
        for (std::size_t sent = 0; sent < input.size();) {
            ssize_t n = ::send(client.fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent += std::size_t(n);
        }
        std::string text;
        char buffer[4096];
        for (ssize_t got;
             text.find("221 ") == std::string::npos && (got = recv(client.fd, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, std::size_t(got));
        EXPECT_NE(text.find("250-SIZE " + std::to_string(advertised) + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\n250 2.0.0 "), std::string::npos) << text;
        EXPECT_NE(text.find("552 5.3.4 Message size exceeds fixed maximum message size\r\n221"), std::string::npos)
            << text;
        auto documents = take(server.inbox);
        ASSERT_EQ(documents.size(), 1u);
        Value document = documents[0];
        ASSERT_TRUE(document.contains("mime-base64"));
        std::string const bytes = Tavolen::OpenSSL::Base64::decode(document.get("mime-base64").str());
        document.set("mime", Value(bytes.data(), bytes.size()));
        EXPECT_EQ(delivered(document), body);
    }
}

// A message holding NUL bytes is queued with every byte, in "mime" (UTF-8, each NUL
// written "\u0000") or in "mime-base64" (no UTF-8): the outbox reader and the client
// take it from there whole.
TEST_F(Sessions, NulBytesAreQueuedWithEveryByte) {
    Server server;
    for (std::string const& body : {std::string("Subject: n\r\n\r\nbefore\0after\r\n\0\r\n", 31),
                                   std::string("Subject: n\r\n\r\ncaf\xe9\0after\r\n", 26)}) {
        Client client(server.port);
        ASSERT_FALSE(client.greeting.empty());
        std::string const input =
            "HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n" + body + ".\r\nQUIT\r\n";
        ASSERT_EQ(::send(client.fd, input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
        std::string text;
        char buffer[4096];
        for (ssize_t got; text.find("221 ") == std::string::npos && (got = recv(client.fd, buffer, sizeof buffer, 0)) > 0;)
            text.append(buffer, std::size_t(got));
        EXPECT_NE(text.find("\r\n250 2.0.0 "), std::string::npos) << text;
        auto documents = take(server.inbox);
        ASSERT_EQ(documents.size(), 1u);
        Value document = documents[0];
        if (document.contains("mime-base64")) {
            std::string const bytes = Tavolen::OpenSSL::Base64::decode(document.get("mime-base64").str());
            document.set("mime", Value(bytes.data(), bytes.size()));
        }
        EXPECT_EQ(delivered(document), body);
    }
}

// A session whose start fails (here the delivery state's answer for its address) leaves
// nothing behind: not registered with the server (its stop would reach freed memory),
// not counted, its client address's slot free again; the next session is greeted.
TEST_F(Sessions, ASessionThatCannotStartLeavesNothingBehind) {
    Server server(Options{{"smtp-connections-per-client", "1"}});
    std::string const welcome = "220 mx.test.example Postvane ESMTP\r\n";
    server.names.failing = 2;
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Client(server.port).greeting.empty());
    EXPECT_EQ(server.names.failing.load(), 0);
    EXPECT_EQ(Client(server.port).greeting, welcome);
    Value sent = server.smtplib("a@example.com", "b@example.org", "[]", "Subject: after\r\n\r\nx\r\n");
    EXPECT_EQ(sent.get("code").numeric(), 250) << sent.str();
    // every session went: the server's stop finds none of them
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.connections.incoming() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.connections.incoming(), 0u);
}

// Sessions per client address are capped; other addresses and a freed slot get in.
TEST_F(Sessions, SessionsPerClientAddress) {
    Server server(Options{{"smtp-connections-per-client", "2"}});
    std::string const welcome = "220 mx.test.example Postvane ESMTP\r\n";
    auto first = std::make_unique<Client>(server.port);
    Client second(server.port);
    Client third(server.port);
    Client elsewhere(server.port, "127.0.0.2");
    EXPECT_EQ(first->greeting, welcome);
    EXPECT_EQ(second.greeting, welcome);
    EXPECT_EQ(third.greeting, "421 4.7.0 Too many connections from your address\r\n");
    EXPECT_EQ(elsewhere.greeting, welcome);
    first.reset();
    // the slot comes back once the server saw the close
    std::string greeting;
    for (int i = 0; i < 100 && greeting != welcome; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        greeting = Client(server.port).greeting;
    }
    EXPECT_EQ(greeting, welcome);
}

// A connection its client reset while it waited to be taken has no peer address when the
// worker takes it: the session never starts, and leaves nothing behind that the stop of
// the workers would reach (it did: a session that failed in its constructor stayed
// registered, and the stop touched it after it was freed).
TEST_F(Sessions, ConnectionsResetBeforeTheyAreTakenLeaveNothingBehind) {
    Server server;
    server.pool->pause();
    // until the pause has reached the worker (a function handed to it after the pause has
    // run): a connection then waits in the backlog
    for (std::size_t i = 0; i < server.pool->size(); ++i) {
        std::promise<void> passed;
        auto reached = passed.get_future();
        server.pool->context(i)->transfer(new Threads::Function([&passed] { passed.set_value(); }));
        reached.wait();
    }
    for (int i = 0; i < 20; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // closed with a reset, before the server took it
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
    }
    server.pool->resume();
    // the server goes on answering, and its stop (the fixture's end) finds only live sessions
    std::string const welcome = "220 mx.test.example Postvane ESMTP\r\n";
    std::string greeting;
    for (int i = 0; i < 100 && greeting != welcome; ++i) {
        greeting = Client(server.port).greeting;
        if (greeting != welcome) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(greeting, welcome);
    Value sent = server.smtplib("a@example.com", "b@example.org", "[]", "Subject: after\r\n\r\nx\r\n");
    EXPECT_EQ(sent.get("code").numeric(), 250) << sent.str();
}

// Each command line and the data of a message have a deadline that trickled input does
// not extend.
TEST_F(Sessions, TrickledInputMeetsItsDeadline) {
    Server server(Options{{"smtp-timeout", "2"}, {"smtp-data-timeout", "3"}});
    std::vector<std::string> line{replies(1)};
    for (char c : std::string("NOOP NOOP NOOP")) line.insert(line.end(), {send(std::string(1, c)), R"({"wait":0.4})"});
    line.push_back(replies(2));
    auto [text, closed] = server.raw(line);
    EXPECT_EQ(text, "220 mx.test.example Postvane ESMTP\r\n421 4.4.2 Timeout\r\n");
    EXPECT_TRUE(closed);
    // a line of the message every half second: the data as a whole is late
    std::vector<std::string> data{replies(1), send("HELO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                                                   "DATA\r\n"),
                                  replies(5)};
    for (int i = 0; i < 12; ++i) data.insert(data.end(), {send("line\r\n"), R"({"wait":0.5})"});
    data.push_back(replies(6));
    auto [late, shut] = server.raw(data);
    EXPECT_NE(late.find("354 End data with <CR><LF>.<CR><LF>\r\n421 4.4.2 Timeout\r\n"), std::string::npos) << late;
    EXPECT_TRUE(shut);
    EXPECT_EQ(take(server.inbox).size(), 0u);
}

// A client that sends commands and never reads their replies: the server stops reading
// it, its memory stays put, and the session ends at the command deadline.
TEST_F(Sessions, UnreadRepliesStopTheReading) {
    Server server(Options{{"smtp-timeout", "3"}});
    Client client(server.port);
    ASSERT_EQ(client.greeting.rfind("220 ", 0), 0u);
    int small = 4096;
    setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{3, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string chunk;
    while (chunk.size() < 65536) chunk += "NOOP\r\n";
    std::size_t const before = resident();
    std::size_t const offered = 64u << 20;
    std::size_t sent = 0;
    while (sent < offered) {
        ssize_t n = ::send(client.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::size_t const grown = resident() - std::min(before, resident());
    // 64 MB of commands would be 150 MB of replies; the kernel's buffers hold a few MB
    EXPECT_LT(sent, 32u << 20) << "the server read every command";
    EXPECT_LT(grown, 48u << 20) << sent;
    // nothing read and nothing answered for the command deadline: the session goes
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        char buffer[65536];
        ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ended = true;
        else if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended);
}

// Recipients: a repeated one gets one copy, "postmaster" alone is this host's, and a
// transaction holds a bounded number.
TEST_F(Sessions, RecipientsRepeatedPostmasterAndTheirLimit) {
    std::string const queue = unique("local");
    Server server(Options{{"smtp-max-recipients", "3"}, {"smtp-auth", "hardcoded://user:secret"},
                          {"smtp-connections-per-client", "0"}, {"rabbitmq-local", queue}},
                  {"'exact', 'b@example.org', '', 0", "'exact', 'c@example.org', '', 0",
                   "'exact', 'd@example.org', '', 0"});
    auto [text, closed] = server.raw(
        {replies(1), send("EHLO c\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"
                          "RCPT TO:<b@EXAMPLE.org>\r\nRCPT TO:<Postmaster>\r\nRCPT TO:<c@example.org>\r\n"
                          "RCPT TO:<d@example.org>\r\nDATA\r\n"),
         replies(9), send("Subject: x\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(11), eof});
    EXPECT_NE(text.find("250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
                        "250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n452 4.5.3 Too many recipients\r\n354 "),
              std::string::npos)
        << text;
    auto inbox = take(server.inbox);
    auto local = take(queue);
    std::vector<std::string> recipients;
    for (auto const* list : {&inbox, &local})
        for (auto const& document : *list) recipients.push_back(document.get("recipient").str());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"b@example.org", "c@example.org", "postmaster@mx.test.example"}));
}

// The order of commands and their parameters.
TEST_F(Sessions, CommandOrderAndParameters) {
    struct Row {
        std::string lines;
        std::string replies;
    } const rows[] = {
        {"MAIL FROM:<a@example.com> FOO=bar", "555 5.5.4 Unsupported parameter FOO\r\n"},
        {"MAIL FROM:<a@example.com> body=8bitmime smtputf8", "250 2.1.0 Sender OK\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> XNOTIFY=1",
         "250 2.1.0 Sender OK\r\n555 5.5.4 Unsupported parameter XNOTIFY\r\n"},
        {"MAIL FROM:<a@example.com>\r\nMAIL FROM:<b@example.com>",
         "250 2.1.0 Sender OK\r\n503 5.5.1 Sender already specified\r\n"},
        // a greeting ends the transaction
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nEHLO again\r\nDATA",
         "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n" + ehlo + "503 5.5.1 Send Mail From: first\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\nHELO again\r\nRCPT TO:<c@example.org>",
         "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n250 Pleased to meet you\r\n"
         "503 5.5.1 Send Mail From: first\r\n"},
        // addresses that are not UTF-8 (RFC 6531)
        {"MAIL FROM:<j\xf6rg@example.com>", "553 5.6.7 Address is not valid UTF-8\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<m\xfcller@example.org>",
         "250 2.1.0 Sender OK\r\n553 5.6.7 Address is not valid UTF-8\r\n"},
        // only the body types the EHLO reply names (RFC 3030 needs CHUNKING for BINARYMIME)
        {"MAIL FROM:<a@example.com> BODY=BINARYMIME", "555 5.5.4 Unsupported BODY type BINARYMIME\r\n"},
        {"MAIL FROM:<a@example.com> BODY=7bit", "250 2.1.0 Sender OK\r\n"},
        {"MAIL FROM:<a@example.com> body=binarymime", "555 5.5.4 Unsupported BODY type binarymime\r\n"},
        // a source route is read and ignored (RFC 5321 4.1.1.3, appendix C)
        {"MAIL FROM:<@relay.example,@other.example:a@example.com>\r\nRCPT TO:<@relay.example:b@example.org>",
         "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"},
        // a command line is at most 512 bytes with its line end (RFC 5321 4.5.3.1.4)
        {"NOOP " + std::string(505, 'x'), "250 2.0.0 Ok\r\n"},
        {"MAIL FROM:<a@example.com> " + std::string(486, 'x'), "500 5.5.2 Line too long\r\n"},
        // DSN parameters (RFC 3461 4) that do not parse are refused, never repaired
        {"MAIL FROM:<a@example.com> ENVID=+ZZ+00+FF+", "501 5.5.4 Syntax error in ENVID\r\n"},
        {"MAIL FROM:<a@example.com> ENVID=a+00b", "501 5.5.4 Syntax error in ENVID\r\n"},
        {"MAIL FROM:<a@example.com> ENVID=" + std::string(101, 'e'), "501 5.5.4 Syntax error in ENVID\r\n"},
        {"MAIL FROM:<a@example.com> ENVID=" + std::string(100, 'e') + " RET=hdrs", "250 2.1.0 Sender OK\r\n"},
        {"MAIL FROM:<a@example.com> ENVID=id+2B1 RET=FULL", "250 2.1.0 Sender OK\r\n"},
        {"MAIL FROM:<a@example.com> RET=ALL", "501 5.5.4 Syntax: RET=FULL|HDRS\r\n"},
        {"MAIL FROM:<a@example.com> envid=+FF", "501 5.5.4 Syntax error in ENVID\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> ORCPT=rfc822;x+00y@example.org",
         "250 2.1.0 Sender OK\r\n501 5.5.4 Syntax error in ORCPT\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> ORCPT=b@example.org",
         "250 2.1.0 Sender OK\r\n501 5.5.4 Syntax error in ORCPT\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> ORCPT=rfc822;b+2Bx@example.org NOTIFY=success,DELAY",
         "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> ORCPT=utf-8;m\\x{FC}ller@example.org NOTIFY=NEVER",
         "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> ORCPT=utf-8;a\\x{0}b@example.org",
         "250 2.1.0 Sender OK\r\n501 5.5.4 Syntax error in ORCPT\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> NOTIFY=NEVER,SUCCESS",
         "250 2.1.0 Sender OK\r\n501 5.5.4 Syntax: NOTIFY=NEVER|SUCCESS,FAILURE,DELAY\r\n"},
        {"MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org> NOTIFY=SUCCESS" + [] {
             std::string more;
             while (more.size() < 400) more += ",SUCCESS";
             return more;
         }(),
         "250 2.1.0 Sender OK\r\n501 5.5.4 Syntax: NOTIFY=NEVER|SUCCESS,FAILURE,DELAY\r\n"},
    };
    Server server;
    for (auto const& row : rows) {
        // the greeting, the EHLO reply and the final lines of the row
        int count = 2;
        for (std::size_t at = 0; at < row.replies.size(); at = row.replies.find("\r\n", at) + 2)
            count += row.replies.compare(at + 3, 1, " ") == 0 ? 1 : 0;
        auto [text, closed] = server.raw({replies(1), send("EHLO c\r\n" + row.lines + "\r\n"), replies(count)});
        EXPECT_EQ(text, "220 mx.test.example Postvane ESMTP\r\n" + ehlo + row.replies) << row.lines;
    }
}

// Every message gets a Received field; one that carries too many is a loop.
TEST_F(Sessions, TraceFieldAndLoops) {
    Server server;
    auto send1 = [&](std::string const& helo, std::string const& head) {
        return server.raw({replies(1), send(helo + " client.example\r\nMAIL FROM:<a@example.com>\r\n"
                                                   "RCPT TO:<b@example.org>\r\nDATA\r\n"),
                           replies(5), send(head + "Subject: t\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(7)});
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "Received: from hop" + std::to_string(i) + " by x; date\r\n";
    auto [accepted, closed] = send1("EHLO", hundred);
    EXPECT_NE(accepted.find("250 2.0.0 "), std::string::npos) << accepted;
    // the obsolete form with white space before the colon counts as well
    std::string spaced;
    for (int i = 0; i < 101; ++i) spaced += std::string(i % 2 ? "Received :" : "RECEIVED\t :") + " from hop\r\n";
    for (std::string const& head : {hundred + "received: from one more\r\n", spaced}) {
        auto [looping, shut] = send1("HELO", head);
        EXPECT_NE(
            looping.find("354 End data with <CR><LF>.<CR><LF>\r\n554 5.4.6 Too many hops, mail loop suspected\r\n"),
            std::string::npos)
            << looping;
    }
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), 1u);
    std::string const mime = documents[0].get("mime").str();
    std::string const id = documents[0].get("message-id").str();
    std::string const opening = "Received: from client.example ([127.0.0.1])\r\n\tby mx.test.example (Postvane) with "
                                "ESMTP id ";
    ASSERT_EQ(mime.rfind(opening, 0), 0u) << mime;
    // one id: the trace field's is the queue id of the reply and the document
    EXPECT_EQ(mime.compare(opening.size(), id.size() + 3, id + "\r\n\t"), 0) << id << "\n" << mime;
    EXPECT_NE(accepted.find("250 2.0.0 " + id + " for b@example.org\r\n"), std::string::npos) << accepted;
    std::size_t const line = mime.find("\r\n\tfor <b@example.org>;\r\n\t", opening.size());
    ASSERT_NE(line, std::string::npos) << mime;
    EXPECT_NE(mime.find(" +0000\r\nReceived: from hop0 by x; date\r\n"), std::string::npos) << mime;
    EXPECT_EQ(delivered(documents[0]), hundred + "Subject: t\r\n\r\nx\r\n");
}

// An 8-bit message and its document: JSON in UTF-8 that gives back every byte.
TEST_F(Sessions, EightBitMessagesMakeUtf8Documents) {
    Server server;
    std::string const latin = "Subject: caf\xe9\r\n\r\nGr\xfc\xdf" "e \xff\x80\r\n";
    auto [text, closed] = server.raw({replies(1), send("EHLO c\r\nMAIL FROM:<a@example.com> BODY=8BITMIME\r\n"
                                                       "RCPT TO:<b@example.org>\r\nDATA\r\n"),
                                      replies(5), send(latin + ".\r\nQUIT\r\n"), replies(7)});
    // the queue helper decodes every body as strict UTF-8 and Python's json reads it
    std::string const strict = queues("get " + sq(server.inbox));
    ASSERT_NE(strict.find("\"body\""), std::string::npos) << strict;
    std::istringstream in(strict);
    std::string line;
    std::getline(in, line);
    Value body = Tavolen::JSON::Parsed(line.c_str()).value().get("body");
    std::string check = Testing::capture("printf '%s' " + sq(body.str()) +
                                         " | /usr/bin/python3 -c 'import json,sys; json.loads(sys.stdin.buffer.read()"
                                         ".decode(\"utf-8\", \"strict\")); print(\"ok\")' 2>&1");
    EXPECT_EQ(check, "ok\n");
    Value document = Tavolen::JSON::Parsed(body.c_str()).value();
    // the bytes once, in base64, the form every reader takes
    EXPECT_FALSE(document.contains("mime"));
    Value decoded(fjson_type_object);
    std::string const bytes = Tavolen::OpenSSL::Base64::decode(document.get("mime-base64").str());
    decoded.set("mime", Value(bytes.data(), bytes.size()));
    EXPECT_EQ(delivered(decoded), latin);
}

// An ORCPT goes from the client through the document to the next server byte for byte
// (RFC 3461 4.2); only UTF-8 characters become "\x{...}" for a server without SMTPUTF8.
TEST_F(Sessions, OriginalRecipientGoesOnAsSent) {
    struct Row {
        std::string sent;
        std::string sevenBit;  // to a server without SMTPUTF8, when it differs
    } const rows[] = {
        {R"(rfc822;"a;b"@example.org)", ""},
        {"rfc822;a+2Bb@example.org", ""},
        {"rfc822;a+3Bb@example.org", ""},
        {"x+2Dlocal;a+2Bb@example.org", ""},
        {"utf-8;m\\x{FC}ller@example.org", ""},
        {"UTF-8;a\\x{2B}j\xc3\xb6rg@example.org", "UTF-8;a\\x{2B}j\\x{F6}rg@example.org"},
        {"utf-8;\xe6\x97\xa5\xe6\x9c\xac@example.org", "utf-8;\\x{65E5}\\x{672C}@example.org"},
    };
    Server server;
    std::string commands = "EHLO c\r\nMAIL FROM:<a@example.com> SMTPUTF8\r\n";
    for (std::size_t i = 0; i < std::size(rows); ++i)
        commands += "RCPT TO:<r" + std::to_string(i) + "@example.org> NOTIFY=FAILURE ORCPT=" + rows[i].sent + "\r\n";
    auto [text, closed] = server.raw({replies(1), send(commands + "DATA\r\n"), replies(int(std::size(rows)) + 4),
                                      send("Subject: o\r\n\r\nx\r\n.\r\nQUIT\r\n"), replies(2), eof});
    EXPECT_EQ(text.find("\r\n5"), std::string::npos) << text;
    auto documents = take(server.inbox);
    ASSERT_EQ(documents.size(), std::size(rows)) << text;
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
    Smtp::Credentials none(nullptr, nullptr);
    Smtp::Features utf8(none), sevenBit(none);
    for (std::string const line : {"250-mx", "250-DSN", "250 SMTPUTF8"}) utf8.parse(Smtp::Answer(line.data(), line.size()));
    for (std::string const line : {"250-mx", "250 DSN"}) sevenBit.parse(Smtp::Answer(line.data(), line.size()));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        Row const& row = rows[i];
        SCOPED_TRACE(row.sent);
        Value const& document = documents[i];
        std::string const rcpt = "RCPT TO:<r" + std::to_string(i) + "@example.org> NOTIFY=FAILURE ORCPT=";
        ASSERT_EQ(document.get("recipient").str(), "r" + std::to_string(i) + "@example.org");
        EXPECT_EQ(document.get("dsn").get("orcpt").str(), row.sent);
        // the document as the outbox reads it, and its RCPT TO to the next server
        Email::Message message(&handler, settings.rabbit(), settings.email(), 1700000000.0, document, 1, 0);
        Smtp::MessageEnvelope envelope(message);
        EXPECT_EQ(Smtp::RcptToMessage(utf8, envelope, true).text(), rcpt + row.sent + "\r\n");
        EXPECT_EQ(Smtp::RcptToMessage(sevenBit, envelope, true).text(),
                  rcpt + (row.sevenBit.empty() ? row.sent : row.sevenBit) + "\r\n");
    }
}
