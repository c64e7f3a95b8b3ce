// Logging on and off over loopback, the authentication of a request over cookie and
// Authorization header, the delays of failed logins, and the origin check of requests
// that only a session cookie logs on.
#include <gtest/gtest.h>
#include <chrono>
#include <sys/stat.h>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "http/server/header.h"
#include "stage.h"
#include "web/context/authenticated.h"
#include "web/request/connection.h"
#include "web/context/delays.h"

using WebTesting::Stage;
using WebTesting::body;
using WebTesting::headerOf;
using WebTesting::status;

namespace {

void text(Web::Connection& connection, std::string const& what) { connection.response(200, "text/plain", what); }

Web::FormMethod const loginPosts[] = {
    {"/login", &Web::handle_post_login, false},
    {"/logout", &Web::handle_post_logout, true},
    {"/act", [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const&) { text(c, "acted"); }, true},
    {nullptr, nullptr, false},
};
Web::FormMethod const loginDeletes[] = {
    {"/act", [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const&) { text(c, "deleted"); }, true},
    {nullptr, nullptr, false},
};
// the upgrade passes the checks and finds no endpoint (404), or is refused (403)
Web::ConnectMethod const loginConnects[] = {
    {"/socket", [](Web::Context*, Web::Pool&, Web::Header const&) -> Tavolen::Httpd::Endpoint* { return nullptr; }},
    {nullptr, nullptr},
};

Web::Tables loginTables() {
    Web::Tables tables;
    tables.post = loginPosts;
    tables.remove = loginDeletes;
    tables.connect = loginConnects;
    return tables;
}

std::string const form = "content-type: application/x-www-form-urlencoded\r\n";
std::string const upgrade =
    "upgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "sec-websocket-version: 13\r\n";

// the "session=…" pair of a set-cookie value
std::string cookiePair(std::string const& answer) {
    std::string value = headerOf(answer, "set-cookie");
    return value.substr(0, value.find(';'));
}

// a request header parsed from its lines
struct Parsed {
    explicit Parsed(std::string const& lines) : text("GET / HTTP/1.1\r\nhost: x\r\n" + lines + "\r\n"), header(text.data(), text.size()) {}
    std::string text;
    Tavolen::Httpd::Header header;
};

TEST(WebLogin, LoginSetsTheCookieAndLogoutEndsIt) {
    Stage stage({}, loginTables());
    std::string before = "cookie: session=chosen-by-client\r\n";
    std::string answer = stage.send("POST", "/login", form + before, "username=admin&password=secret");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(headerOf(answer, "content-length"), "0");
    std::string cookie = headerOf(answer, "set-cookie");
    EXPECT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; expires="), std::string::npos) << cookie;
    EXPECT_NE(cookie.find(" GMT; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    // a new token, never the one the client brought
    EXPECT_EQ(cookie.find("chosen-by-client"), std::string::npos);
    std::string session = "cookie: " + cookiePair(answer) + "\r\n";
    EXPECT_EQ(body(stage.send("GET", "/loggedon", before)), "0");
    EXPECT_EQ(body(stage.send("GET", "/loggedon", session)), "{ \"authenticated\": 1, \"username\": \"admin\" }");

    std::string out = stage.send("POST", "/logout", form + session, "x=1");
    EXPECT_EQ(status(out), 303) << out;
    EXPECT_EQ(headerOf(out, "location"), "/");
    EXPECT_EQ(headerOf(out, "set-cookie"),
              "session=0; expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(body(stage.send("GET", "/loggedon", session)), "0");
    EXPECT_EQ(status(stage.send("POST", "/logout", form + session, "x=1")), 401);
    // a token holder without a cookie
    EXPECT_EQ(status(stage.send("POST", "/logout", form + "authorization: Bearer good-token\r\n", "x=1")), 400);
}

TEST(WebLogin, TheNameAndPasswordComeFromTheBodyOnly) {
    Stage stage({{"www-auth", "hardcoded://postvane:secret"}}, loginTables());
    EXPECT_EQ(status(stage.send("POST", "/login?username=postvane&password=secret", form, "x=1")), 401);
    // without a name the product's name is checked
    EXPECT_EQ(status(stage.send("POST", "/login", form, "password=secret")), 200);
    EXPECT_EQ(status(stage.send("POST", "/login", form, "username=&password=secret")), 200);
}

TEST(WebLogin, AnEmptyBackEndRefusesEveryLogin) {
    Stage stage({{"www-auth", ""}}, loginTables());
    EXPECT_EQ(status(stage.send("POST", "/login", form, "username=postvane&password=")), 401);
    EXPECT_EQ(status(stage.send("POST", "/login", form, "username=admin&password=secret")), 401);
}

// a stored session ends with the login back end it was made with: a server with another
// one, or with none, does not know it; the same back end does
TEST(WebLogin, SessionsEndWithTheirLoginBackEnd) {
    // the first server's database (in its directory) outlives it
    Stage first({});
    std::string answer = first.send("POST", "/login", form, "username=admin&password=secret");
    ASSERT_EQ(status(answer), 200) << answer;
    std::string set = headerOf(answer, "set-cookie");
    std::string cookie = "cookie: " + set.substr(0, set.find(';')) + "\r\n";
    first.stop();
    struct Case {
        char const* auth;
        bool known;
    } const cases[] = {
        {"hardcoded://admin:other", false},
        {"", false},
        {"hardcoded://admin:secret", true},
    };
    for (auto const& c : cases) {
        Stage stage({{"www-auth", c.auth}}, Web::Tables(), true, first.dsn());
        std::string answer = stage.send("GET", "/loggedon", cookie);
        EXPECT_EQ(body(answer) != "0", c.known) << c.auth << ": " << answer;
    }
}

TEST(WebLogin, FailuresPileUpIntoDelaysPerAddress) {
    // the stage's delays: the sixth failure waits 0.5 s
    Stage stage({}, loginTables());
    auto timed = [&](char const* from, std::string const& password) {
        auto start = std::chrono::steady_clock::now();
        int code = status(stage.send("POST", "/login", form, "username=admin&password=" + password, from));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::make_pair(code, seconds);
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(timed("127.0.0.1", "wrong").first, 401);
    auto sixth = timed("127.0.0.1", "wrong");
    EXPECT_EQ(sixth.first, 401);
    EXPECT_GE(sixth.second, 0.45);
    // another address is answered at once
    auto other = timed("127.0.0.2", "wrong");
    EXPECT_EQ(other.first, 401);
    EXPECT_LT(other.second, sixth.second + 5);
    // a success clears the address
    EXPECT_EQ(timed("127.0.0.1", "secret").first, 200);
    EXPECT_EQ(timed("127.0.0.1", "wrong").first, 401);
}

// failures waiting for their delayed answers keep no password from being checked: the
// right one gets in at once, from the same address
TEST(WebLogin, ARightPasswordGetsInThroughPendingDelays) {
    Stage stage({}, loginTables());
    auto login = [&](std::string const& password) {
        return status(stage.send("POST", "/login", form, "username=admin&password=" + password));
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong"), 401);
    std::vector<std::thread> waiting;
    std::atomic<int> refused{0};
    for (int i = 0; i < 6; ++i)
        waiting.emplace_back([&] {
            if (login("wrong") == 401) ++refused;
        });
    // the wrong ones are delayed (0.5 s and more); once the server has read all six
    // (its connections on the port, from the kernel's table: bytes received, none left
    // unread), the right one comes
    auto read = [&] {
        std::istringstream table(Testing::capture("ss -Htin state established '( sport = :" +
                                                  std::to_string(stage.port()) + " )' 2>&1"));
        int count = 0;
        bool unread = true;
        for (std::string line; std::getline(table, line);) {
            if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0]))) unread = std::atol(line.c_str()) != 0;
            else if (!unread && line.find("bytes_received:") != std::string::npos) ++count;
        }
        return count;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(), 6);
    EXPECT_EQ(login("secret"), 200);
    for (auto& thread : waiting) thread.join();
    EXPECT_EQ(refused.load(), 6);
}

TEST(WebLogin, OriginTable) {
    Stage stage({{"www-url", "https://manage.example:9443/ui"}}, loginTables());
    std::string session = stage.login();
    std::string token = "authorization: Bearer good-token\r\n";
    std::string own = "http://127.0.0.1";
    struct Case {
        std::string credentials;
        std::string headers;
        int post;     // POST /act
        int remove;   // DELETE /act
        int upgrade;  // GET /socket with an upgrade
    };
    for (Case const& c : std::vector<Case>{
             {session, "origin: " + own + "\r\n", 200, 200, 404},
             {session, "origin: https://manage.example:9443\r\n", 200, 200, 404},
             {session, "origin: http://127.0.0.1:1\r\n", 403, 403, 403},
             {session, "origin: null\r\n", 403, 403, 403},
             {session, "referer: http://127.0.0.1:1/page\r\n", 403, 403, 403},
             {session, "referer: " + own + "/page\r\n", 200, 200, 404},
             {session, "", 200, 200, 404},
             {token, "origin: http://127.0.0.1:1\r\n", 200, 200, 404},
             {token + session, "origin: http://127.0.0.1:1\r\n", 200, 200, 404},
         }) {
        // the Host header carries no port: the request's own origin is http://127.0.0.1
        EXPECT_EQ(status(stage.send("POST", "/act", form + c.credentials + c.headers, "a=1")), c.post) << c.headers;
        EXPECT_EQ(status(stage.send("DELETE", "/act", form + c.credentials + c.headers, "a=1")), c.remove) << c.headers;
        EXPECT_EQ(status(stage.send("GET", "/socket", upgrade + c.credentials + c.headers)), c.upgrade) << c.headers;
    }
}

TEST(WebLogin, AuthenticationOverCookieAndAuthorization) {
    Stage stage({}, loginTables());
    Web::Sessions& sessions = stage.server().sessions();
    std::string valid = sessions.add("admin").token;
    std::string old = sessions.add("old").token;
    stage.clock().advance(100);
    std::string fresh = sessions.add("fresh").token;
    // "old" ended one second ago
    stage.clock().advance(86400 - 100 + 1);
    std::string tampered = fresh;
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    auto tokens = Stage::snapshot({{"good-token", "robot"}});
    struct Case {
        std::string lines;
        char const* user;
        bool session;
        bool token;
    };
    for (Case const& c : std::vector<Case>{
             {WebTesting::cookie(fresh), "fresh", true, false},
             {WebTesting::cookie(valid), "none", false, false},
             {WebTesting::cookie(old), "none", false, false},
             {WebTesting::cookie(tampered), "none", false, false},
             {"cookie: session=never-issued\r\n", "none", false, false},
             {"authorization: Bearer good-token\r\n", "robot", false, true},
             {"authorization: Bearer disabled-token\r\n", "none", false, false},
             {"authorization: bearer good-token\r\n", "none", false, false},
             {"authorization: Bearer  good-token\r\n", "none", false, false},
             {"authorization: Bearer GOOD-TOKEN\r\n", "none", false, false},
             {"authorization: Bearer\r\n", "none", false, false},
             {WebTesting::cookie(fresh) + "authorization: Bearer good-token\r\n", "robot", true, true},
         }) {
        Parsed parsed(c.lines);
        Web::Authenticated authenticated(sessions, tokens->tokens.get(), parsed.header);
        EXPECT_EQ(authenticated.user(), c.user) << c.lines;
        EXPECT_EQ(authenticated.session(), c.session) << c.lines;
        EXPECT_EQ(authenticated.token(), c.token) << c.lines;
    }
}

// a command as the login back end: the web thread runs it on a child loop of the
// process's main loop, which hears it end (the test thread runs that main loop)
TEST(WebLogin, CommandBackEnd) {
    Testing::TempDir commands;
    std::string script = commands.file("check");
    std::ofstream(script) << "#!/bin/sh\nread -r password\n[ \"$1\" = admin ] && [ \"$password\" = secret ]\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    Tavolen::Event::MainLoop* main = Tavolen::Event::MainLoop::instance();
    Stage stage({{"www-auth", "exec://" + script}}, loginTables(), false, std::string(), nullptr, nullptr, main);
    struct Stopper : Tavolen::Event::SyncHandler, Tavolen::Event::TimerHandler {
        void onSynchronize() override { Tavolen::Event::MainLoop::instance()->stop(); }
        void onExpired() override { Tavolen::Event::MainLoop::instance()->stop(); }
    } stopper;
    Tavolen::Event::SyncWatcher done(main, &stopper);
    Tavolen::Event::TimerWatcher guard(main, &stopper, 60.0);
    std::vector<int> statuses;
    std::thread client([&] {
        for (char const* body : {"username=admin&password=secret", "username=admin&password=wrong",
                                 "username=other&password=secret"})
            statuses.push_back(status(stage.send("POST", "/login", form, body)));
        done.synchronize();
    });
    main->run();
    client.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 401, 401}));
}

TEST(WebLogin, DelayObject) {
    Tavolen::Event::ThreadLoop loop;
    Web::LoginDelays::Limits limits;
    limits.first = 0.4;
    limits.cap = 0.8;
    limits.inflight = 2;
    limits.addresses = 3;
    Web::LoginDelays delays(&loop, limits);
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(delays.begin("a"));
        delays.failed("a", [&] { ++answered; });
    }
    EXPECT_EQ(answered, 5);
    EXPECT_DOUBLE_EQ(delays.delay("a"), 0.4);
    ASSERT_TRUE(delays.begin("a"));
    delays.failed("a", [&] { ++answered; });
    EXPECT_EQ(answered, 5);
    // at most two checks running at once; the one waiting for its answer is not one
    EXPECT_TRUE(delays.begin("a"));
    EXPECT_TRUE(delays.begin("a"));
    EXPECT_FALSE(delays.begin("a"));
    delays.failed("a", [&] { ++answered; });
    EXPECT_TRUE(delays.begin("a"));
    delays.succeeded("a");
    // the success cleared the address, whose failures wait still
    ASSERT_TRUE(delays.begin("a"));
    for (int i = 0; i < 6; ++i) delays.failed("a", nullptr);
    ASSERT_TRUE(delays.begin("a"));
    EXPECT_DOUBLE_EQ(delays.delay("a"), 0.8);
    // another address is answered at once
    ASSERT_TRUE(delays.begin("b"));
    delays.failed("b", [&] { ++answered; });
    EXPECT_EQ(answered, 6);
    auto start = std::chrono::steady_clock::now();
    loop.run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answered, 8);
    EXPECT_GE(seconds, 0.75);
    // the user's failures count from every address
    for (char const* address : {"u1", "u2", "u3", "u4", "u5"}) {
        ASSERT_TRUE(delays.begin(address));
        delays.failed(address, "carol", nullptr);
    }
    EXPECT_DOUBLE_EQ(delays.delay("u6"), 0);
    EXPECT_DOUBLE_EQ(delays.delay("u6", "carol"), 0.4);
    // a success resets the address
    ASSERT_TRUE(delays.begin("a"));
    delays.succeeded("a");
    EXPECT_DOUBLE_EQ(delays.delay("a"), 0);
    // the table is bounded
    for (char const* address : {"c", "d", "e", "f"}) {
        ASSERT_TRUE(delays.begin(address));
        delays.failed(address, nullptr);
    }
    EXPECT_LE(delays.size(), 3u);
}

} // namespace
