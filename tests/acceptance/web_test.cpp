// The management web server of the running program: it answers on its port, a login
// with the configured password gives a session cookie that /loggedon recognises, a
// wrong password is refused, and the access log names the requests; changes made
// through it go to the cluster as reload notices; a logged-on client watches the
// delivery tree live on "/events"; "/revive" brings an offline route back.
#include <gtest/gtest.h>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"
#include "../web/wsclient.h"

using Acceptance::Stage;

namespace {

// curl's answer: the status line and headers (-i) and the body
std::string curl(std::string const& arguments) {
    return Testing::capture("curl -s -i --max-time 20 " + arguments + " 2>&1");
}

// the "name=value" of the session cookie in curl's cookie jar (empty when none)
std::string sessionCookie(std::string const& jar) {
    std::istringstream lines(Testing::readFile(jar));
    std::string line, cookie;
    while (std::getline(lines, line)) {
        if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        if (fields.size() >= 7) cookie = fields[5] + "=" + fields[6];
    }
    return cookie;
}

} // namespace

TEST(AcceptanceWeb, AnswersOnItsPortWithALogin) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const base = "http://127.0.0.1:8485";
    EXPECT_NE(curl(base + "/loggedon").find("\r\n\r\n0"), std::string::npos);
    std::string refused = curl("-d 'username=postvane&password=wrong' " + base + "/login");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
    std::string login = curl("-c " + stage.file("cookies") + " -d 'username=postvane&password=s3cret-pass' " + base + "/login");
    ASSERT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
    EXPECT_NE(login.find("HttpOnly; SameSite=Strict"), std::string::npos) << login;
    std::string loggedon = curl("-b " + stage.file("cookies") + " " + base + "/loggedon");
    EXPECT_NE(loggedon.find("\"username\": \"postvane\""), std::string::npos) << loggedon;
    // the access log is written by a thread of its own, after the answer went out
    std::string log;
    Acceptance::eventually(10, [&] {
        log = Testing::readFile(stage.file("www.log"));
        return log.find("(postvane) GET /loggedon") != std::string::npos;
    });
    EXPECT_NE(log.find("(postvane) GET /loggedon"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// What an operator changes through the management API reaches the cluster as one
// reload notice per request, naming its part, and the running server reloads it: a new
// REST token logs on once its notice has come back; a refused request announces nothing.
TEST(AcceptanceWeb, ChangesGoToTheClusterAsReloadNotices) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const base = "http://127.0.0.1:8485";
    // a queue of the test's own on the cluster exchange (there once the server has joined)
    bool bound = Acceptance::eventually(30, [&] {
        int status = -1;
        stage.client("bind notices cluster", &status);
        return status == 0;
    });
    ASSERT_TRUE(bound) << stage.log();
    // the reload notices since the last call, by their flags
    auto reloads = [&stage] {
        std::vector<int64_t> flags;
        for (auto const& line : stage.drain("notices")) {
            Tavolen::JSON::Parsed parsed(line);
            if (parsed.value().type() == fjson_type_object && parsed.value().contains("reload"))
                flags.push_back(parsed.value().get("reload").numeric());
        }
        return flags;
    };
    std::string const cookies = "-b " + stage.file("cookies") + " ";
    ASSERT_EQ(curl("-c " + stage.file("cookies") + " -d 'password=s3cret-pass' " + base + "/login").rfind(
                  "HTTP/1.1 200", 0),
              0u);
    std::string made = curl(cookies + "-d 'name=robot' " + base + "/resttoken");
    ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made;
    std::vector<int64_t> seen;
    ASSERT_TRUE(Acceptance::eventually(30, [&] {
        for (int64_t flag : reloads()) seen.push_back(flag);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<int64_t>{0x2000});
    // the operator reads the token from the answer that made it (the list shows only
    // its first characters) and uses it
    std::size_t at = made.find("\"token\": \"");
    ASSERT_NE(at, std::string::npos) << made;
    std::string token = made.substr(at + 10, 255);
    std::string list = curl(cookies + base + "/resttokens");
    EXPECT_EQ(list.find(token.substr(0, 20)), std::string::npos) << list;
    bool accepted = Acceptance::eventually(30, [&] {
        return curl("-H 'Authorization: Bearer " + token + "' " + base + "/loggedon").find("\"robot\"") !=
               std::string::npos;
    });
    EXPECT_TRUE(accepted) << stage.log();
    // a pool and an address in it: the pools part each time; a refused pool: nothing
    std::string bearer = "-H 'Authorization: Bearer " + token + "' ";
    std::string pool = curl(bearer + "-d 'name=eu-west_2' " + base + "/pools");
    ASSERT_EQ(pool.rfind("HTTP/1.1 200", 0), 0u) << pool;
    EXPECT_EQ(curl(bearer + "-d 'name=eu-west_2' " + base + "/pools").rfind("HTTP/1.1 400", 0), 0u);
    std::string placed = curl(bearer + "-d 'localip=127.0.0.2&pool_id=1' " + base + "/poolips");
    EXPECT_EQ(placed.rfind("HTTP/1.1 200", 0), 0u) << placed;
    EXPECT_NE(placed.find("\"result\": "), std::string::npos) << placed;
    seen.clear();
    ASSERT_TRUE(Acceptance::eventually(30, [&] {
        for (int64_t flag : reloads()) seen.push_back(flag);
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<int64_t>{0x10, 0x10}));
    EXPECT_EQ(stage.log().find(token), std::string::npos);
    EXPECT_EQ(Testing::readFile(stage.file("www.log")).find(token), std::string::npos);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// A logged-on client of the running program watches the whole server on "/events": the
// root's catch-up (its pause of a tag), the lists of pools, the minute of history and
// then live seconds ("runtime" comes with live seconds only). Without a login the
// upgrade finds nothing (404). A client that names a sending address or a pool in "from"
// watches that node: its own state comes first.
TEST(AcceptanceWeb, EventsStreamTheDeliveryTree) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into paused (server, localip, target, tag, expire) values (0, '', '', 'newsletter', 0)"))
        << stage.problem();
    // a sending address paused for one tag; a pool whose only address is not on the host
    ASSERT_TRUE(stage.sql("insert into paused (server, localip, target, tag, expire) values (0, '127.0.0.2', '', 'promo', 0);"
                          "insert into pools (id, name) values (7, 'p7');"
                          "insert into pool_ips (pool_id, localip) values (7, '127.0.0.99')"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    {
        WebTesting::WsClient anonymous(8485);
        EXPECT_EQ(anonymous.upgrade("/events"), 404);
    }
    std::string jar = stage.file("cookies");
    ASSERT_EQ(curl("-c " + jar + " -d 'password=s3cret-pass' http://127.0.0.1:8485/login").rfind("HTTP/1.1 200", 0), 0u);
    std::string cookie = sessionCookie(jar);
    ASSERT_FALSE(cookie.empty()) << Testing::readFile(jar);

    WebTesting::WsClient client(8485);
    ASSERT_EQ(client.upgrade("/events", "cookie: " + cookie + "\r\n"), 101) << stage.log();
    std::vector<std::string> kinds;
    std::string first;
    int counters = 0;
    bool runtime = false, pool = false;
    // 60 replayed seconds come at once; a live one within a few seconds (generous bound)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while ((counters <= 60 || !runtime || !pool) && std::chrono::steady_clock::now() < deadline) {
        bool ok = false;
        std::string text = client.message(ok, 30);
        if (!ok) break;
        Tavolen::JSON::Parsed parsed(text);
        ASSERT_EQ(parsed.value().type(), fjson_type_object) << text;
        char const* named = parsed.value().get("event").c_str();
        std::string kind = named ? named : "";
        if (first.empty()) first = text;
        if (kind == "counters") ++counters;
        if (kind == "runtime") runtime = true;
        if (kind == "pool" && parsed.value().get("pool").numeric() == 0) pool = true;
    }
    EXPECT_EQ(first.rfind("{\"event\":\"paused\"", 0), 0u) << first;
    EXPECT_NE(first.find("newsletter"), std::string::npos) << first;
    EXPECT_GT(counters, 60);
    EXPECT_TRUE(runtime);
    EXPECT_TRUE(pool);

    // a monitor of one node: the node's catch-up (every event of it names the node
    // first), up to the list events that follow it
    auto catchup = [&](std::string const& resource) {
        std::vector<std::string> events;
        WebTesting::WsClient node(8485);
        if (node.upgrade(resource, "cookie: " + cookie + "\r\n") != 101) return events;
        for (int n = 0; n < 50; ++n) {
            bool ok = false;
            std::string text = node.message(ok, 30);
            if (!ok || text.rfind("{\"event\":\"pool\"", 0) == 0) break;
            events.push_back(text);
        }
        return events;
    };
    // the value of a key of an event as text (numbers printed), "" when missing
    auto field = [](std::string const& event, char const* key) {
        Tavolen::JSON::Parsed parsed(event);
        if (parsed.value().type() != fjson_type_object || !parsed.value().contains(key)) return std::string();
        Tavolen::JSON::Value value = parsed.value().get(key);
        return value.type() == fjson_type_string ? std::string(value.c_str()) : value.str();
    };
    auto holds = [&field](std::vector<std::string> const& events, char const* kind, char const* key,
                          char const* value) {
        for (auto const& event : events)
            if (field(event, "event") == kind && field(event, key) == value) return true;
        return false;
    };
    std::vector<std::string> address = catchup("/events?from=127.0.0.2");
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(field(address.front(), "from"), "127.0.0.2") << address.front();
    EXPECT_TRUE(holds(address, "paused", "tag", "promo")) << ::testing::PrintToString(address);
    std::vector<std::string> pooled = catchup("/events?from=7");
    ASSERT_FALSE(pooled.empty());
    EXPECT_EQ(field(pooled.front(), "from"), "7") << pooled.front();
    EXPECT_TRUE(holds(pooled, "issue", "type", "noip")) << ::testing::PrintToString(pooled);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// A route that a busy peer took offline comes back by hand. The peer on 127.0.0.20
// (switch.test) greets with 421 until every sending address has met it, which takes
// each address's route there offline for ten minutes; then it accepts again. Nothing
// goes while the routes are offline; "/revive" for each address towards the peer brings
// its route back at once: the live monitor hears "online" and the messages waiting in
// the tree go (those whose session was refused wait for their retry).
// An address that is not a sending address, and a domain never seen before, are
// answered {} like the rest.
TEST(AcceptanceWeb, ReviveBringsAnOfflineRouteBack) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, connection_offlinetime) values ('switch.test', 600);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', "
                          "'switch.test', last_insert_rowid());"))
        << stage.problem();
    std::string const peer = "switch-127.0.0.20";
    auto mode = [&](char const* behaviour) {
        std::ofstream(stage.file("peers/" + peer + ".mode")) << behaviour << "\n";
    };
    mode("busy");
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const base = "http://127.0.0.1:8485";
    std::string jar = stage.file("cookies");
    ASSERT_EQ(curl("-c " + jar + " -d 'password=s3cret-pass' " + base + "/login").rfind("HTTP/1.1 200", 0), 0u);
    std::string cookie = sessionCookie(jar);

    std::vector<std::string> sent;
    for (int i = 0; i < 24; ++i)
        sent.push_back(Acceptance::document("rv" + std::to_string(i), "u" + std::to_string(i) + "@switch.test", 512));
    ASSERT_TRUE(stage.publish(sent));
    // the sending addresses the peer refused, and how many sessions it refused
    std::size_t refusals = 0;
    auto refused = [&] {
        std::set<std::string> from;
        refusals = 0;
        for (auto const& line : stage.events()) {
            Tavolen::JSON::Parsed parsed(line);
            auto const& event = parsed.value();
            if (event["event"].str() != "refused" || event["listener"].str() != peer) continue;
            std::string address = event["from"].str();
            from.insert(address.substr(0, address.rfind(':')));
            ++refusals;
        }
        return from;
    };
    ASSERT_TRUE(Acceptance::eventually(90, [&] { return refused().size() >= 8; }))
        << refused().size() << " addresses refused\n" << stage.log();
    mode("accept");
    auto delivered = [&] {
        std::size_t count = 0;
        for (auto const& line : stage.received())
            count += Tavolen::JSON::Parsed(line).value()["listener"].str() == peer;
        return count;
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(delivered(), 0u) << "delivered while every route was offline";

    auto revive = [&](std::string const& form) {
        std::string answer = curl("-b " + jar + " -d '" + form + "' " + base + "/revive");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "{}") << answer;
    };
    // a live monitor from now on
    WebTesting::WsClient monitor(8485);
    ASSERT_EQ(monitor.upgrade("/events", "cookie: " + cookie + "\r\n"), 101) << stage.log();
    revive("localip=192.0.2.99&remoteip=127.0.0.20");
    revive("localip=127.0.0.2&domain=never-seen.test");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(delivered(), 0u) << "a revival of nothing brought a route back";
    // the message of each refused session waits for its retry; the others wait in the tree
    std::set<std::string> offline = refused();
    std::size_t waiting = sent.size() - refusals;
    for (auto const& address : offline) revive("localip=" + address + "&remoteip=127.0.0.20");
    bool online = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!online && std::chrono::steady_clock::now() < deadline) {
        bool ok = false;
        std::string text = monitor.message(ok, 30);
        if (!ok) break;
        Tavolen::JSON::Parsed parsed(text);
        char const* named =
            parsed.value().type() == fjson_type_object ? parsed.value().get("event").c_str() : nullptr;
        online = named && std::string(named) == "online";
    }
    EXPECT_TRUE(online) << "no online event";
    // well before the ten minutes are over
    EXPECT_TRUE(Acceptance::eventually(90, [&] { return delivered() >= waiting; }))
        << delivered() << " of " << waiting << "\n" << stage.queues() << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// An operator's browser spies on the running program through "/monitor". A spy of one
// recipient domain waits for the domain's group and then follows a delivery to it from
// the start: "connect" from the sending address, the commands ("sent"), the replies
// ("received"), the MIME text and the rendered copy it asked for. A spy of incoming
// traffic sees nothing of it; a spy the server cannot build is refused with 400.
TEST(AcceptanceWeb, SpyFollowsADeliveryToItsDomain) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string jar = stage.file("cookies");
    ASSERT_EQ(curl("-c " + jar + " -d 'password=s3cret-pass' http://127.0.0.1:8485/login").rfind("HTTP/1.1 200", 0), 0u);
    std::string login = "cookie: " + sessionCookie(jar) + "\r\n";
    {
        WebTesting::WsClient refused(8485);
        EXPECT_EQ(refused.upgrade("/monitor?from=localhost", login), 400);
    }
    WebTesting::WsClient domain(8485), incoming(8485);
    ASSERT_EQ(domain.upgrade("/monitor?to=a1.test&mime=1&render=1", login), 101) << stage.log();
    ASSERT_EQ(incoming.upgrade("/monitor?in=1", login), 101) << stage.log();
    ASSERT_TRUE(stage.publish({Acceptance::document("spied", "user@a1.test", 2048)}));

    // the dialogue up to the connection's first idle moment (or its end)
    std::vector<std::string> events;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        bool ok = false;
        std::string text = domain.message(ok, 30);
        if (!ok) break;
        events.push_back(text);
        if (text.rfind(R"({"event":"idle")", 0) == 0 || text == R"({"event":"closed"})") break;
    }
    SCOPED_TRACE(::testing::PrintToString(events));
    auto count = [&events](std::string const& part) {
        std::size_t n = 0;
        for (auto const& event : events) n += event.find(part) != std::string::npos;
        return n;
    };
    ASSERT_FALSE(events.empty()) << stage.log();
    EXPECT_EQ(events.front().rfind(R"({"event":"connect","from":{"ip":"127.0.0.)", 0), 0u);
    EXPECT_EQ(count(R"({"event":"sent","message":"MAIL FROM:<sender@accept.test>)"), 1u);
    EXPECT_EQ(count("RCPT TO:<user@a1.test>"), 1u);
    EXPECT_GE(count(R"({"event":"received","message":"250)"), 2u);
    EXPECT_EQ(count("Subject: spied"), 1u);
    EXPECT_EQ(count(R"({"event":"email","subject":"spied")"), 1u);
    bool ok = true;
    incoming.message(ok, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// Logins waiting for their delay do not hold the stop: wrong passwords from two
// addresses (for two users), five answered and four more held open in the queue of each
// (their delays would run 1 s, 2 s, 4 s, 8 s), then SIGTERM: the program ends within a
// few seconds, cleanly.
TEST(AcceptanceWeb, QueuedLoginsDoNotHoldTheStop) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    auto login = [](std::string const& user) {
        std::string body = "username=" + user + "&password=wrong";
        return "POST /login HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n"
               "content-type: application/x-www-form-urlencoded\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<std::unique_ptr<WebTesting::WsClient>> held;
    for (auto const& [from, user] : {std::pair{"127.0.0.2", "postvane"}, std::pair{"127.0.0.3", "guest"}}) {
        for (int i = 0; i < 5; ++i) {
            WebTesting::WsClient client(8485, 0, from);
            client.send(login(user));
            EXPECT_EQ(client.raw(12, 20), "HTTP/1.1 401") << from;
        }
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<WebTesting::WsClient>(8485, 0, from));
            held.back()->send(login(user));
        }
    }
    // the queued ones have reached the server and wait
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
    EXPECT_LT(Acceptance::since(start), 5.0) << stage.log();
}
