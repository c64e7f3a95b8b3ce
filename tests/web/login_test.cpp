// Logging on and off over loopback, the authentication of a request over cookie and
// Authorization header, the delays of failed logins, and the origin check of requests
// that only a session cookie logs on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "http/server/header.h"
#include "stage.h"
#include "web/context/authenticated.h"
#include "web/request/connection.h"
#include "web/context/delays.h"
#include "web/context/sessions.h"
#include "base/json/value.h"
#include "openssl/crypto/digest.h"
#include "web/context/context.h"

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
    {"/socket", [](Web::Context*, Web::Pool&, Web::Header const&, Web::Upgrading const& u) { u->accept(nullptr); }},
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

// the cookie line of the browser's mark that an answer sets (empty: none)
std::string markOf(std::string const& answer) {
    std::size_t at = answer.find("\r\nset-cookie: browser=");
    if (at == std::string::npos) return std::string();
    at += 14;
    return "cookie: " + answer.substr(at, answer.find(';', at) - at) + "\r\n";
}

// a request header parsed from its lines
struct Parsed {
    explicit Parsed(std::string const& lines) : text("GET / HTTP/1.1\r\nhost: x\r\n" + lines + "\r\n"), header(text.data(), text.size()) {}
    std::string text;
    Tavolen::Httpd::Header header;
};

// logins for admin sent at once from the address, one connection each, with the extra
// header lines; the answers' statuses (0: none within the seconds, after which the
// client gives up and closes)
std::vector<int> logins(int port, char const* from, std::vector<std::string> const& passwords, double seconds,
                        std::string const& lines = std::string()) {
    std::vector<int> fds;
    for (auto const& password : passwords) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string body = "username=admin&password=" + password;
        std::string text = "POST /login HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form + lines +
                           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
            ::close(fd);
            fd = -1;
        }
        fds.push_back(fd);
    }
    std::vector<std::string> answers(fds.size());
    std::vector<bool> done(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) done[i] = fds[i] < 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            polled.push_back(pollfd{fds[i], POLLIN, 0});
            which.push_back(i);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (polled.empty() || left.count() <= 0 || ::poll(polled.data(), polled.size(), int(left.count())) <= 0)
            break;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (!polled[k].revents) continue;
            char buffer[4096];
            ssize_t n = ::recv(polled[k].fd, buffer, sizeof buffer, 0);
            if (n <= 0) done[which[k]] = true;
            else answers[which[k]].append(buffer, std::size_t(n));
        }
    }
    std::vector<int> statuses;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
        statuses.push_back(status(answers[i]));
    }
    return statuses;
}

// one login and how long its answer took
std::pair<int, double> timedLogin(int port, char const* from, std::string const& password, double seconds = 5,
                                  std::string const& lines = std::string()) {
    auto start = std::chrono::steady_clock::now();
    int code = logins(port, from, {password}, seconds, lines).front();
    return {code, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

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
// www-password is the password of "postvane", whole: with a comma in it, and one that
// only begins like a crypt hash
TEST(WebLogin, ThePasswordSettingIsTakenWhole) {
    struct Row {
        std::string password;
        std::string wrong;
    } const rows[] = {{"Secr3t,Long-Rest", "Secr3t"},
                      {"a,postvane:b", "a"},
                      {"$1$abcdefghijklmnopqrstuvwxyz", "$1$abcdefgh"},
                      // blanks at its ends are its own
                      {" blank ends\t ", "blank ends"},
                      {" blank ends\t ", " blank ends"}};
    for (auto const& row : rows) {
        Stage stage({{"www-auth", ""}, {"www-password", row.password}}, loginTables());
        auto login = [&](std::string const& user, std::string const& password) {
            return status(stage.send("POST", "/login", form, "username=" + user + "&password=" + WebTesting::encoded(password)));
        };
        EXPECT_EQ(login("postvane", row.password), 200) << row.password;
        EXPECT_EQ(login("postvane", row.wrong), 401) << row.password;
    }
}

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

// like sessions, REST tokens belong to the login back end they were made under: a server
// with another one (another password) does not know them, and one without a back end
// knows none; tokens made before they were tied to a back end (no ".") keep logging on
// where there is one
TEST(WebLogin, TokensEndWithTheirLoginBackEnd) {
    auto realm = [](std::string const& auth) { return Tavolen::OpenSSL::sha256hex("www-auth " + auth); };
    std::string const made = Web::restToken(realm("hardcoded://admin:secret"));
    ASSERT_EQ(made.size(), 255u);
    EXPECT_EQ(made.find('.'), 230u);
    std::string forged = made;
    forged.back() = forged.back() == '0' ? '1' : '0';
    struct Case {
        char const* auth;
        std::string token;
        bool known;
    } const cases[] = {
        {"hardcoded://admin:secret", made, true},       {"hardcoded://admin:secret", "legacy-token", true},
        {"hardcoded://admin:secret", forged, false},    {"hardcoded://admin:other", made, false},
        {"hardcoded://admin:other", "legacy-token", true}, {"", made, false},
        {"", "legacy-token", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.auth) + " " + c.token.substr(0, 12));
        Stage stage({{"www-auth", c.auth}}, Web::Tables());
        stage.server().context()->snapshot(Stage::snapshot({{made, "robot"}, {forged, "robot"}, {"legacy-token", "robot"}}));
        std::string answer = stage.send("GET", "/loggedon", "authorization: Bearer " + c.token + "\r\n");
        EXPECT_EQ(body(answer) != "0", c.known) << answer;
    }
    // a token this server makes logs on to it
    Stage stage({}, Web::Tables());
    std::string session = stage.login();
    std::string answer = stage.send("POST", "/resttoken", session + form, "name=robot2");
    ASSERT_EQ(status(answer), 200) << answer;
    std::string token = Tavolen::JSON::Parsed(body(answer)).value().get("token").str();
    EXPECT_TRUE(Web::tokenOfRealm(token, realm("hardcoded://admin:secret")));
    EXPECT_FALSE(Web::tokenOfRealm(token, realm("hardcoded://admin:other")));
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

// while a delay is pending the right password waits like a wrong one, and a client that
// gives up before its answer has failed: the right password it sent opens nothing
TEST(WebLogin, ARightPasswordWaitsForThePendingDelay) {
    // the stage's delays: 0.5 s after the fifth failure, then 1 s
    Stage stage({}, loginTables());
    auto login = [&](std::string const& password, double seconds = 20) {
        auto start = std::chrono::steady_clock::now();
        int code = status(stage.request("POST /login HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form +
                                            "content-length: " + std::to_string(24 + password.size()) +
                                            "\r\n\r\nusername=admin&password=" + password,
                                        seconds));
        return std::make_pair(code, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong").first, 401);
    auto right = login("secret");
    EXPECT_EQ(right.first, 200);
    EXPECT_GE(right.second, 0.4);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong").first, 401);
    // given up after 0.1 s: no answer, and checked (0.5 s on) as the sixth failure
    EXPECT_EQ(login("secret", 0.1).first, 0);
    // so this one waits for the seventh delay (1 s after that) before it gets in
    auto after = login("secret");
    EXPECT_EQ(after.first, 200);
    EXPECT_GE(after.second, 1.2);
}

// a guesser that sends many logins at once and never waits for an answer gets its
// passwords checked at the pace of the delays, not of its requests; the operator gets in
// once the delay has passed
TEST(WebLogin, AGuesserThatDoesNotWaitKeepsToTheDelays) {
    Testing::TempDir commands;
    std::string script = commands.file("check"), checks = commands.file("checks");
    std::ofstream(script) << "#!/bin/sh\nread -r password\necho x >> " << checks
                          << "\n[ \"$1\" = admin ] && [ \"$password\" = secret ]\n";
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto counted = [&] {
        std::ifstream in(checks);
        return int(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    Tavolen::Event::MainLoop* main = Tavolen::Event::MainLoop::instance();
    Stage stage({{"www-auth", "exec://" + script}}, loginTables(), false, std::string(), nullptr, nullptr, main);
    struct Stopper : Tavolen::Event::SyncHandler, Tavolen::Event::TimerHandler {
        void onSynchronize() override { Tavolen::Event::MainLoop::instance()->stop(); }
        void onExpired() override { Tavolen::Event::MainLoop::instance()->stop(); }
    } stopper;
    Tavolen::Event::SyncWatcher done(main, &stopper);
    Tavolen::Event::TimerWatcher guard(main, &stopper, 60.0);
    auto exchange = [&](std::string const& password, double seconds, char const* from = nullptr,
                        std::string const& lines = std::string()) {
        std::string body = "username=admin&password=" + password;
        return stage.request("POST /login HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form + lines +
                                 "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                             seconds, from);
    };
    auto post = [&](std::string const& password, double seconds, char const* from = nullptr,
                    std::string const& lines = std::string()) { return status(exchange(password, seconds, from, lines)); };
    int before = 0, during = 0, granted = 0, sent = 0;
    double operatorWait = 0, elsewhereWait = 0;
    int operatorStatus = 0, elsewhere = 0;
    std::thread client([&] {
        // the operator's browser has logged on before
        std::string mark = markOf(exchange("secret", 20, "127.0.0.2"));
        for (int i = 0; i < 5; ++i) post("wrong", 20);
        before = counted();
        // 3 s of 16 guessers, each giving up after 0.1 s; every tenth guess is right
        std::atomic<int> number{0}, rights{0};
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::vector<std::thread> guessers;
        for (int g = 0; g < 16; ++g)
            guessers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    int n = ++number;
                    if (post(n % 10 ? "wrong" : "secret", 0.1) == 200) ++rights;
                }
            });
        // the operator's browser gets in meanwhile, apart from the guesses
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto start = std::chrono::steady_clock::now();
        elsewhere = post("secret", 20, "127.0.0.2", mark);
        elsewhereWait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (auto& guesser : guessers) guesser.join();
        during = counted() - before;
        granted = rights.load();
        sent = number.load();
        // the operator, from the guesser's address, waits and gets in
        start = std::chrono::steady_clock::now();
        operatorStatus = post("secret", 20);
        operatorWait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done.synchronize();
    });
    main->run();
    client.join();
    EXPECT_EQ(before, 6);
    EXPECT_GT(sent, 100);
    // 0.5 s, then a check a second at most: four in 3 s, the operator's, and some slack
    EXPECT_LE(during, 7) << sent << " guesses sent";
    EXPECT_EQ(elsewhere, 200);
    EXPECT_LT(elsewhereWait, 1);
    EXPECT_EQ(granted, 0);
    EXPECT_EQ(operatorStatus, 200);
    EXPECT_LT(operatorWait, 10);
}

// Guessers from many addresses, each sending four wrong logins at once and giving up
// after 0.1 s or waiting for the answers: all the while a login from a browser that has
// logged on before is answered at once, from its address or another, none of theirs
// gets in, and afterwards a guessing address still keeps its own delays, its right
// password waiting like its wrong one.
TEST(WebLogin, GuessersFromManyAddressesKeepNobodyElseOut) {
    struct Case {
        int addresses;
        double patience;
    };
    for (Case const& c : {Case{16, 0.1}, Case{16, 20}, Case{100, 0.1}, Case{100, 20}}) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses, patience " + std::to_string(c.patience));
        Stage stage({}, loginTables());
        std::string mark = markOf(stage.send("POST", "/login", form, "username=admin&password=secret", "127.0.0.2"));
        ASSERT_NE(mark, "");
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0}, granted{0};
        std::vector<std::string> from;
        for (int i = 0; i < c.addresses; ++i) from.push_back("127.0.1." + std::to_string(i + 1));
        std::vector<std::thread> guessers;
        for (auto const& address : from)
            guessers.emplace_back([&, address] {
                while (!stop) {
                    for (int code : logins(stage.port(), address.c_str(), {"wrong", "wrong", "wrong", "wrong"}, c.patience))
                        if (code == 200) ++granted;
                    sent += 4;
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (char const* operatorAddress : {"127.0.0.2", "127.0.0.3"}) {
            auto in = timedLogin(stage.port(), operatorAddress, "secret", 5, mark);
            EXPECT_EQ(in.first, 200) << operatorAddress;
            EXPECT_LT(in.second, 1.0) << operatorAddress;
        }
        stop = true;
        for (auto& guesser : guessers) guesser.join();
        EXPECT_GT(sent.load(), 4 * c.addresses);
        EXPECT_EQ(granted.load(), 0);
        // a guesser keeps its own delays (the stage's: 0.5 s, then 1 s): once they have
        // begun, its right password waits like its wrong ones (a client that gave up
        // before its first answers had not failed yet)
        // (logins of other guessers still waiting in the user's turns when they stopped
        // lengthen the first of these: compared is a wrong one that waited only for its
        // own address, two alike in a row)
        std::pair<int, double> wrong{0, 0}, before{0, 0};
        for (int i = 0; i < 12; ++i) {
            before = wrong;
            wrong = timedLogin(stage.port(), from[0].c_str(), "wrong", 20);
            if (wrong.second >= 0.4 && before.second >= 0.4 && std::abs(wrong.second - before.second) < 0.3) break;
        }
        auto right = timedLogin(stage.port(), from[0].c_str(), "secret", 20);
        EXPECT_EQ(wrong.first, 401);
        EXPECT_EQ(right.first, 200);
        EXPECT_GE(wrong.second, 0.4);
        EXPECT_GE(right.second, 0.4);
        EXPECT_GE(right.second, wrong.second - 0.25);
    }
}

// Only a mark this server made for the user has a schedule of its own: once the user's
// failures have begun its delays, a log-on that brings a forged mark (a well-formed one
// with another MAC), another server's mark of the user, or this server's mark of
// another user waits for the user's turn like one without a mark, while the browser's
// own mark gets in at once.
TEST(WebLogin, OnlyTheUsersOwnMarkEscapesTheUsersTurns) {
    auto slow = [](Web::Server::Setup& setup) {
        setup.delays.first = 2;
        setup.delays.cap = 2;
    };
    std::string const users = "hardcoded://admin:secret,bob:other";
    Stage stage({{"www-auth", users}}, loginTables(), true, std::string(), nullptr, nullptr, nullptr, slow);
    Stage elsewhere({{"www-auth", users}}, loginTables());
    auto markFrom = [](Stage& server, std::string const& body) {
        return markOf(server.send("POST", "/login", form, body, "127.0.0.2"));
    };
    std::string own = markFrom(stage, "username=admin&password=secret");
    std::string bobs = markFrom(stage, "username=bob&password=other");
    std::string foreign = markFrom(elsewhere, "username=admin&password=secret");
    ASSERT_NE(own, "");
    ASSERT_NE(bobs, "");
    ASSERT_NE(foreign, "");
    // the last digit of the MAC changed: still a well-formed mark
    std::string forged = own;
    char& digit = forged[forged.size() - 3];
    digit = digit == '0' ? '1' : '0';
    for (int i = 0; i < 5; ++i) EXPECT_EQ(timedLogin(stage.port(), "127.0.0.1", "wrong").first, 401);
    struct Case {
        char const* name;
        std::string mark;
        char const* from;
    };
    std::vector<Case> const cases = {
        {"forged", forged, "127.0.0.5"}, {"another server's", foreign, "127.0.0.6"}, {"bob's", bobs, "127.0.0.7"}};
    std::vector<std::thread> waiting;
    std::vector<std::pair<int, double>> seen(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        waiting.emplace_back([&, i] { seen[i] = timedLogin(stage.port(), cases[i].from, "wrong", 20, cases[i].mark); });
    auto in = timedLogin(stage.port(), "127.0.0.8", "secret", 5, own);
    for (auto& thread : waiting) thread.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].first, 401) << cases[i].name;
        EXPECT_GE(seen[i].second, 1.9) << cases[i].name;
    }
    EXPECT_EQ(in.first, 200);
    EXPECT_LT(in.second, 1.5);
}

// A log-on that is not logged on sends a body of 64 KiB at most: one byte more is
// refused (413) before the body comes; a logged-on request sends more
TEST(WebLogin, TheBodyOfARequestNotLoggedOnIsBounded) {
    Stage stage({}, loginTables());
    auto announce = [&](std::string const& target, std::size_t length, std::string const& lines) {
        return stage.request("POST " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form + lines +
                                 "content-length: " + std::to_string(length) + "\r\n\r\n",
                             1.0);
    };
    std::string most = "username=admin&password=" + std::string(65536 - 24, 'p');
    EXPECT_EQ(most.size(), 65536u);
    EXPECT_EQ(body(stage.send("POST", "/login", form, most)), "the password is longer than 4096 bytes");
    std::string over = announce("/login", 65537, "");
    EXPECT_EQ(status(over), 413) << over;
    // logged on: the header alone gets no answer, the body is awaited
    EXPECT_EQ(announce("/act", 65537, stage.login()), "");
    EXPECT_EQ(body(stage.send("POST", "/act", form + stage.login(), "a=" + std::string(65535, 'a'))), "acted");
}

// Past the user's free failures every login of the user without a mark takes the
// user's turns, whatever address (or /64) it comes from, and nothing that fills the
// tables with addresses resets them, nor does a success among the guesses; a login
// with a browser's mark has a schedule of its own, so a typo counts against that mark
// only. Only a few logins wait for the user (the gone ones make room); a checked login
// whose client has gone counts like a failure; a stop drops the waiting logins at once.
TEST(WebLogin, EveryLoginWithoutAMarkTakesTheUsersTurns) {
    Tavolen::Event::ThreadLoop loop;
    Web::LoginDelays::Limits limits;
    limits.first = 0.4;
    limits.cap = 0.8;
    limits.shared = 2;
    limits.addresses = 8;
    Web::LoginDelays delays(&loop, limits);
    using Login = Web::LoginDelays::Login;
    std::vector<std::string> checked;
    auto check = [&checked](std::string name) { return [&checked, name] { checked.push_back(name); }; };
    auto seconds = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // five addresses fail once each for carol: checked at once, side by side
    for (char const* address : {"a1", "a2", "a3", "a4", "a5"}) {
        ASSERT_TRUE(delays.admit(address, "carol", check(address)));
        delays.failed(address, "carol");
    }
    ASSERT_EQ(checked.size(), 5u);
    // past them a fresh address, or one of a fresh /64, waits for the user's turn
    EXPECT_NEAR(delays.delay("b1", "carol"), 0.4, 0.05);
    EXPECT_NEAR(delays.delay("2001:db8:0:1::2", "carol"), 0.4, 0.05);
    EXPECT_DOUBLE_EQ(delays.delay("b1", "dave"), 0);
    // addresses past the table's bound push the others out, not the user's schedule
    for (int i = 0; i < 20; ++i) {
        std::string address = "f" + std::to_string(i);
        ASSERT_TRUE(delays.admit(address, check(address)));
        delays.failed(address);
    }
    EXPECT_LE(delays.size(), 8u);
    EXPECT_NEAR(delays.delay("a1", "carol"), 0.4, 0.1);
    // the right password of a fresh address waits for the turn, and its success leaves
    // the user's failures: the turn after it is a single one, then the next waits again
    ASSERT_TRUE(delays.admit("b1", "carol", check("b1 right")));
    EXPECT_EQ(checked.back(), "f19");
    auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_EQ(checked.back(), "b1 right");
    EXPECT_GE(seconds(start), 0.3);
    delays.succeeded("b1", "carol");
    ASSERT_TRUE(delays.admit("b2", "carol", check("b2")));
    EXPECT_EQ(checked.back(), "b2");
    delays.failed("b2", "carol");
    EXPECT_NEAR(delays.delay("b3", "carol"), 0.8, 0.05);
    // a browser's mark: checked at once whatever the user's schedule; its typo counts
    // against the mark alone, and five of them before its own delays begin
    Login marked{"a1", "carol", "m1"};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(delays.admit(marked, check("typo")));
        EXPECT_EQ(checked.back(), "typo");
        delays.failed(marked);
    }
    EXPECT_NEAR(delays.delay(marked), 0.4, 0.05);
    EXPECT_NEAR(delays.delay("b3", "carol"), 0.8, 0.05);
    // another mark has a slot of its own (two marks share one only by a chance of 1 in
    // 4096: of three, one at least is free)
    std::string other;
    for (char const* mark : {"m2", "m3", "m4"})
        if (other.empty() && delays.delay(Login{"a1", "carol", mark}) == 0) other = mark;
    ASSERT_NE(other, "");
    // addresses past the table's bound, and failures of other marks, push nothing of
    // the mark out: a copy of it gets no free guesses
    for (int i = 0; i < 40; ++i) {
        std::string address = "g" + std::to_string(i);
        ASSERT_TRUE(delays.admit(address, check(address)));
        delays.failed(address);
        Login another{address, "dave", "x" + std::to_string(i)};
        if (delays.delay(another) > 0) continue;
        ASSERT_TRUE(delays.admit(another, check(address)));
        delays.failed(another);
    }
    EXPECT_LE(delays.size(), 8u);
    EXPECT_NEAR(delays.delay(marked), 0.4, 0.1);
    // two wait for the user; one whose client has gone makes room for a third, a fourth
    // is refused; a marked login is not
    ASSERT_TRUE(delays.admit("c1", "carol", check("c1")));
    ASSERT_TRUE(delays.admit("c2", "carol", check("c2"), [] { return true; }));
    ASSERT_TRUE(delays.admit("c3", "carol", check("c3"), nullptr, check("c3 dropped")));
    EXPECT_FALSE(delays.admit("c4", "carol", check("c4 refused")));
    ASSERT_TRUE(delays.admit(Login{"c4", "carol", other}, check(other)));
    EXPECT_EQ(checked.back(), other);
    delays.succeeded(Login{"c4", "carol", other});
    start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_EQ(checked.back(), "c1");
    EXPECT_GE(seconds(start), 0.6);
    // its client went away after the check: a failure all the same, whatever the verdict
    delays.gaveUp(Login{"c1", "carol", ""}, true);
    EXPECT_NEAR(delays.delay("b3", "carol"), 0.8, 0.05);
    // a stop drops the one still waiting unchecked: nothing keeps the loop running
    EXPECT_EQ(delays.waiting(), 1u);
    delays.stop();
    EXPECT_EQ(delays.waiting(), 0u);
    EXPECT_EQ(checked.back(), "c3 dropped");
    start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_LT(seconds(start), 0.5);
    EXPECT_TRUE(delays.admit("d1", "carol", check("after the stop"), nullptr, check("d1 dropped")));
    EXPECT_EQ(checked.back(), "d1 dropped");
}

// Two marks in one slot (here the table has one: elsewhere a chance of 1 in 4096) share
// its schedule, and then a success of either clears nothing: the other's guesses go on
// counting. A mark alone in its slot starts afresh with its success.
TEST(WebLogin, MarksThatShareASlotKeepEachOthersFailures) {
    Tavolen::Event::ThreadLoop loop;
    Web::LoginDelays::Limits limits;
    limits.first = 0.4;
    limits.marks = 1;
    Web::LoginDelays delays(&loop, limits);
    using Login = Web::LoginDelays::Login;
    Login const thief{"a1", "carol", "stolen"}, owner{"a2", "carol", "own"};
    auto fail = [&](Login const& login, int times) {
        for (int i = 0; i < times; ++i) {
            ASSERT_TRUE(delays.admit(login, [] {}));
            delays.failed(login);
        }
    };
    auto succeed = [&](Login const& login) {
        bool ran = false;
        ASSERT_TRUE(delays.admit(login, [&ran] { ran = true; }));
        if (!ran) loop.run();
        ASSERT_TRUE(ran);
        delays.succeeded(login);
    };
    // alone: its typos, then its success clears them (a typo after it is free)
    fail(owner, 5);
    EXPECT_NEAR(delays.delay(owner), 0.4, 0.05);
    succeed(owner);
    fail(owner, 1);
    EXPECT_DOUBLE_EQ(delays.delay(owner), 0);
    succeed(owner);
    // shared: the thief's failures hold the slot, which the owner's typo shares; then
    // no success clears it: the next failure of either waits the doubled delay
    fail(thief, 4);
    fail(owner, 1);
    EXPECT_NEAR(delays.delay(thief), 0.4, 0.05);
    succeed(owner);
    fail(thief, 1);
    EXPECT_NEAR(delays.delay(thief), 0.8, 0.05);
    succeed(thief);
    fail(owner, 1);
    EXPECT_NEAR(delays.delay(owner), 1.6, 0.05);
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
    int checks = 0;
    auto check = [&] { ++checks; };
    auto seconds = [](auto start) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    // five failures are checked at once, two at a time at most
    ASSERT_TRUE(delays.admit("a", check));
    ASSERT_TRUE(delays.admit("a", check));
    EXPECT_FALSE(delays.admit("a", check));
    EXPECT_EQ(checks, 2);
    delays.failed("a");
    delays.failed("a");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(delays.admit("a", check));
        delays.failed("a");
    }
    EXPECT_EQ(checks, 5);
    EXPECT_NEAR(delays.delay("a"), 0.4, 0.05);
    // then every login of the address waits for the delay, one check at a time
    ASSERT_TRUE(delays.admit("a", check));
    ASSERT_TRUE(delays.admit("a", check));
    EXPECT_FALSE(delays.admit("a", check));
    EXPECT_EQ(checks, 5);
    // another address is checked at once
    ASSERT_TRUE(delays.admit("b", check));
    EXPECT_EQ(checks, 6);
    delays.failed("b");
    auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_EQ(checks, 7);
    EXPECT_GE(seconds(start), 0.35);
    // the second waits for the first's end, then for the delay its failure set
    start = std::chrono::steady_clock::now();
    delays.failed("a");
    EXPECT_EQ(checks, 7);
    loop.run();
    EXPECT_EQ(checks, 8);
    EXPECT_GE(seconds(start), 0.75);
    // a success clears the address
    delays.succeeded("a");
    EXPECT_DOUBLE_EQ(delays.delay("a"), 0);
    ASSERT_TRUE(delays.admit("a", check));
    EXPECT_EQ(checks, 9);
    delays.succeeded("a");
    // the user's failures count from every address
    for (char const* address : {"u1", "u2", "u3", "u4", "u5"}) {
        ASSERT_TRUE(delays.admit(address, "carol", check));
        delays.failed(address, "carol");
    }
    EXPECT_DOUBLE_EQ(delays.delay("u6"), 0);
    // a fresh address waits for the user like any other
    EXPECT_GT(delays.delay("u6", "carol"), 0.3);
    // the table is bounded
    for (char const* address : {"c", "d", "e", "f"}) {
        ASSERT_TRUE(delays.admit(address, check));
        delays.failed(address);
    }
    EXPECT_LE(delays.size(), 3u);
}

} // namespace
