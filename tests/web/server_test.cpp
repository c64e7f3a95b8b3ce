// The management web server over loopback: dispatch through the six tables, rights,
// the access log, the hand-off to the main loop and the workers, query answers and
// reload notices, static files and the shutdown with requests still waiting.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include "base/json/value.h"
#include "web/request/webconnection.h"
#include "stage.h"
#include "web/request/connection.h"
#include "web/server/host.h"

using WebTesting::Stage;
using WebTesting::body;
using WebTesting::status;

namespace {

void text(Web::Connection& connection, std::string const& what) { connection.response(200, "text/plain", what); }

std::vector<std::string> order;
std::mutex orderLock;

Web::GetMethod const testGets[] = {
    {"/open", [](Web::Context*, Web::Connection& c, Web::Header const&) { text(c, "open"); }, false},
    {"/closed", [](Web::Context*, Web::Connection& c, Web::Header const&) { text(c, "closed"); }, true},
    {"/hello.txt", [](Web::Context*, Web::Connection& c, Web::Header const&) { text(c, "row"); }, true},
    {"/main",
     [](Web::Context* context, Web::Connection& c, Web::Header const&) {
         context->application([c](Application*) mutable { text(c, "main"); });
     },
     false},
    // two instructions before one wake-up run in order; the second answers
    {"/twice",
     [](Web::Context* context, Web::Connection& c, Web::Header const&) {
         context->application([](Application*) {
             std::lock_guard<std::mutex> guard(orderLock);
             order.push_back("first");
         });
         context->application([c](Application*) mutable {
             std::lock_guard<std::mutex> guard(orderLock);
             order.push_back("second");
             text(c, order[0] + "," + order[1]);
         });
     },
     false},
    // a function that throws: logged, answered 500, the next one still runs
    {"/throwmain",
     [](Web::Context* context, Web::Connection& c, Web::Header const&) {
         context->application([c](Application*) { throw std::runtime_error("boom"); });
         context->application([](Application*) {
             std::lock_guard<std::mutex> guard(orderLock);
             order.push_back("after");
         });
     },
     false},
    // waits on the web thread for the main loop, as the upgrade of "/events" does
    {"/wait",
     [](Web::Context* context, Web::Connection& c, Web::Header const&) {
         auto instruction = context->application([c](Application*) mutable { text(c, "ran"); });
         if (!instruction->wait(60)) c.close(503);
     },
     false},
    {"/worker",
     [](Web::Context*, Web::Connection& c, Web::Header const&) {
         c.thread([](Web::Connection& w) { text(w, "worker"); });
     },
     false},
    {"/workerthrow",
     [](Web::Context*, Web::Connection& c, Web::Header const&) {
         c.thread([](Web::Connection&) { throw std::runtime_error("worker trouble"); });
     },
     false},
    // query functions chosen by the query string
    {"/query",
     [](Web::Context* context, Web::Connection& c, Web::Header const& header) {
         std::string what = Tavolen::Httpd::Variables(header.resource()).get("what");
         c.query(context, [what](Database::Connection& db) -> int {
             if (what == "zero") return 0;
             if (what == "minus") return -1;
             if (what == "seventeen") {
                 Database::Statement pools(&db, "update pools set name = name where id = ?",
                                           Database::UpdateFlag::pools);
                 pools << 1;
                 Database::Statement addresses(&db, "update locals set type = type where id = ?",
                                               Database::UpdateFlag::addresses);
                 addresses << 1;
                 if (!pools.execute() || !addresses.execute()) throw std::runtime_error("statement failed");
                 return 17;
             }
             if (what == "unbound") {
                 Database::Statement unbound(&db, "update pools set name = name where id = ?", Database::UpdateFlag::pools);
                 return unbound.execute() ? 1 : 2;
             }
             if (what == "failing") {
                 Database::Statement failing(&db, "update nosuchtable set x = 1", Database::UpdateFlag::dkim);
                 return failing.execute() ? 1 : 0;
             }
             if (what == "throw404") {
                 Database::Statement pools(&db, "update pools set name = name where id = ?", Database::UpdateFlag::pools);
                 pools << 1;
                 pools.execute();
                 throw 404;
             }
             if (what == "error") throw std::runtime_error("query trouble");
             return 5;
         });
     },
     true},
    {nullptr, nullptr, false},
};

Web::FormMethod const testPosts[] = {
    {"/form",
     [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const& v) {
         text(c, std::string("post ") + (v.get("a") ? v.get("a") : ""));
     },
     true},
    {"/v1/pauses", [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const&) { text(c, "form"); },
     true},
    {"/public", [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const&) { text(c, "public"); },
     false},
    {nullptr, nullptr, false},
};

Web::FormMethod const testDeletes[] = {
    {"/form", [](Web::Context*, Web::Connection& c, Web::Header const&, Web::Variables const&) { text(c, "deleted"); },
     true},
    {nullptr, nullptr, false},
};

Web::RestPostMethod const testRestPosts[] = {
    {"/v1/pauses",
     [](Web::Context*, Web::Connection& c, Web::Header const& h, Web::Authenticated const& a, Tavolen::JSON::Value const&) {
         text(c, "rest " + a.user() + " " + std::string(h.resource().data(), h.resource().length()));
     }},
    {nullptr, nullptr},
};

Web::RestDeleteMethod const testRestDeletes[] = {
    {"/v1/pauses",
     [](Web::Context*, Web::Connection& c, Web::Header const&, Tavolen::JSON::Value const&) { text(c, "rest delete"); }},
    {nullptr, nullptr},
};

Web::ConnectMethod const testConnects[] = {
    {"/events", [](Web::Context*, Web::Pool&, Web::Header const&, Web::Upgrading const& u) { u->accept(nullptr); }},
    {"/refused", [](Web::Context*, Web::Pool&, Web::Header const&, Web::Upgrading const&) { throw 403; }},
    {nullptr, nullptr},
};

Web::Tables testTables() {
    Web::Tables tables;
    tables.get = testGets;
    tables.post = testPosts;
    tables.remove = testDeletes;
    tables.postRest = testRestPosts;
    tables.deleteRest = testRestDeletes;
    tables.connect = testConnects;
    return tables;
}

std::string const bearer = "authorization: Bearer good-token\r\n";
std::string const json = "content-type: application/json\r\n";
std::string const form = "content-type: application/x-www-form-urlencoded\r\n";
std::string const upgrade =
    "upgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "sec-websocket-version: 13\r\n";

TEST(WebServer, DispatchTable) {
    Stage stage({}, testTables());
    std::string session = stage.login();
    struct Case {
        char const* method;
        char const* target;
        std::string lines;
        std::string body;
        int status;
        char const* answer;  // null: any
    };
    for (Case const& c : std::vector<Case>{
             // GET: exact paths up to "?", login rows, static files behind them
             {"GET", "/open?x=1", "", "", 200, "open"},
             {"GET", "/open/", "", "", 404, nullptr},
             {"GET", "/closed", "", "", 401, ""},
             {"GET", "/closed", session, "", 200, "closed"},
             {"GET", "/closed", bearer, "", 200, "closed"},
             {"GET", "/hello.txt", "", "", 401, ""},
             {"GET", "/hello.txt", session, "", 200, "row"},
             {"GET", "/index.html", "", "", 200, "index"},
             {"GET", "/", "", "", 200, "index"},
             {"GET", "/missing", "", "", 404, nullptr},
             {"GET", "/loggedon", "", "", 404, nullptr},
             // static files never leave the root: "..", encoded dots, symbolic links
             {"GET", "/../outside.txt", "", "", 404, nullptr},
             {"GET", "/%2e%2e/outside.txt", "", "", 404, nullptr},
             {"GET", "/link.txt", "", "", 404, nullptr},
             // forms: exact paths, login rows, 404 for no row
             {"POST", "/form", form + session, "a=1", 200, "post 1"},
             {"POST", "/form", form, "a=1", 401, ""},
             {"POST", "/public", form, "a=1", 200, "public"},
             {"POST", "/nothing", form + session, "a=1", 404, ""},
             {"DELETE", "/form", form + session, "a=1", 200, "deleted"},
             {"POST", "/v1/pauses", form + session, "a=1", 200, "form"},
             // JSON: login, content type, body, then the path (prefix plus "/" or end)
             {"POST", "/v1/pauses", json + bearer, "{}", 200, "rest robot /v1/pauses"},
             {"POST", "/v1/pauses/5", json + bearer, "{}", 200, "rest robot /v1/pauses/5"},
             {"POST", "/v1/pausesx", json + bearer, "{}", 404, ""},
             {"POST", "/v1/unknown", json + bearer, "{", 400, "the body is no JSON"},
             {"POST", "/v1/unknown", json + bearer, "{}", 404, ""},
             {"POST", "/v1/pauses", "content-type: APPLICATION/JSON; charset=utf-8\r\n" + bearer, "[]", 200, nullptr},
             {"POST", "/v1/pauses", "content-type: text/json\r\n" + bearer, "{}", 400, "the content type must be application/json"},
             {"POST", "/v1/pauses", "content-type: application/jsonx\r\n" + bearer, "{}", 400, "the content type must be application/json"},
             {"POST", "/v1/pauses", json + bearer, "null", 400, "the body is no JSON"},
             {"POST", "/v1/pauses", json + bearer, "", 400, "the body is no JSON"},
             {"POST", "/v1/pauses", bearer, "{}", 400, "the content type must be application/json"},
             {"POST", "/v1/pauses", "", "{}", 401, ""},
             {"POST", "/v1/pauses", json, "{}", 401, ""},
             {"DELETE", "/v1/pauses/3", json + session, "{}", 200, "rest delete"},
             // a DELETE without body and type is a raw body here
             {"DELETE", "/v1/pauses", session, "{}", 400, "the content type must be application/json"},
             // other methods
             {"PUT", "/form", form + session, "a=1", 501, ""},
             {"PUT", "/v1/pauses", json + session, "{}", 501, ""},
             {"HEAD", "/open", "", "", 501, nullptr},
             // upgrades: logged on, a row, or 404; a refusing handler's status
             {"GET", "/events", upgrade, "", 404, nullptr},
             {"GET", "/events", upgrade + session, "", 404, nullptr},
             {"GET", "/refused", upgrade + session, "", 403, nullptr},
             {"GET", "/refused", upgrade, "", 404, nullptr},
         }) {
        std::string answer = stage.send(c.method, c.target, c.lines, c.body);
        EXPECT_EQ(status(answer), c.status) << c.method << " " << c.target << " " << c.lines << "\n" << answer;
        if (c.answer) {
EXPECT_EQ(body(answer), c.answer) << c.method << " " << c.target;
}
        // error answers close the connection
        if (c.status >= 400) {
EXPECT_EQ(WebTesting::headerOf(answer, "connection"), "close") << c.target;
}
    }
}

TEST(WebServer, RightsOfEveryRowWithoutLoginOrWithADisabledToken) {
    // the program's tables and the test's
    for (Web::Tables const& table : {Web::Tables(), testTables()}) {
        Stage stage({}, table);
        // no credentials, a token the snapshot does not hold (disabled rows are not
        // loaded), and two spellings that are no Bearer scheme
        for (std::string const& lines : {std::string(), std::string("authorization: Bearer disabled-token\r\n"),
                                         std::string("authorization: bearer good-token\r\n"),
                                         std::string("authorization: Bearer  good-token\r\n")}) {
            for (auto const* row = table.get; row->path; ++row) {
                if (row->login) {
EXPECT_EQ(status(stage.send("GET", row->path, lines)), 401) << row->path;
}
            }
            for (auto const* row = table.post; row->path; ++row) {
                if (row->login) {
EXPECT_EQ(status(stage.send("POST", row->path, form + lines, "a=1")), 401) << row->path;
}
            }
            for (auto const* row = table.remove; row->path; ++row) {
                if (row->login) {
EXPECT_EQ(status(stage.send("DELETE", row->path, form + lines, "a=1")), 401) << row->path;
}
            }
            for (auto const* row = table.postRest; row->path; ++row)
                EXPECT_EQ(status(stage.send("POST", row->path, json + lines, "{}")), 401) << row->path;
            for (auto const* row = table.deleteRest; row->path; ++row)
                EXPECT_EQ(status(stage.send("DELETE", row->path, json + lines, "{}")), 401) << row->path;
            for (auto const* row = table.connect; row->path; ++row)
                EXPECT_EQ(status(stage.send("GET", row->path, upgrade + lines)), 404) << row->path;
        }
    }
}

TEST(WebServer, ManagementOnlyOffersNoWebSocket) {
    Stage stage({{"www-management-only", "true"}}, testTables());
    EXPECT_EQ(status(stage.send("GET", "/refused", upgrade + stage.login())), 404);
}

TEST(WebServer, HandOffToTheMainLoopAndTheWorkers) {
    Stage stage({}, testTables());
    {
        std::lock_guard<std::mutex> guard(orderLock);
        order.clear();
    }
    EXPECT_EQ(body(stage.send("GET", "/main")), "main");
    EXPECT_EQ(body(stage.send("GET", "/twice")), "first,second");
    EXPECT_EQ(body(stage.send("GET", "/worker")), "worker");
    EXPECT_EQ(status(stage.send("GET", "/workerthrow")), 500);
    std::string answer = stage.send("GET", "/throwmain");
    EXPECT_EQ(status(answer), 500);
    EXPECT_TRUE(WebTesting::eventually([] {
        std::lock_guard<std::mutex> guard(orderLock);
        return std::find(order.begin(), order.end(), "after") != order.end();
    }));
}

TEST(WebServer, QueryAnswersAndReloadNotices) {
    Stage stage({}, testTables());
    {
        Tavolen::Sql::Connection db{Tavolen::Sql::Dsn(stage.dsn())};
        ASSERT_TRUE(db.query("insert into pools (id, name, description) VALUES (1, 'p', '')"));
    }
    std::string session = stage.login();
    struct Case {
        char const* what;
        int status;
        char const* body;
        uint32_t notice;  // 0: none
    };
    for (Case const& c : std::vector<Case>{
             {"zero", 200, "", 0},
             {"seventeen", 200, "{ \"id\": 17 }", Database::UpdateFlag::pools | Database::UpdateFlag::addresses},
             {"minus", 200, "{ \"id\": -1 }", 0},
             {"unbound", 200, "{ \"id\": 2 }", 0},
             {"failing", 200, "", 0},
             // the statement before the throw changed the table for good: it is announced
             {"throw404", 404, "", Database::UpdateFlag::pools},
             {"error", 500, "", 0},
         }) {
        std::size_t before = stage.host().notices().size();
        std::string answer = stage.send("GET", std::string("/query?what=") + c.what, session);
        EXPECT_EQ(status(answer), c.status) << c.what << "\n" << answer;
        EXPECT_EQ(body(answer), c.body) << c.what;
        if (c.notice) {
            ASSERT_TRUE(WebTesting::eventually([&] { return stage.host().notices().size() == before + 1; })) << c.what;
            EXPECT_EQ(stage.host().notices().back(), c.notice) << c.what;
        } else {
            // a notice would be queued before the answer left
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(stage.host().notices().size(), before) << c.what;
        }
    }
}

TEST(WebServer, AccessLogRecordsWithSecretsMasked) {
    Stage stage({}, testTables());
    // a token's name of 300 characters
    stage.send("GET", "/open?password=hunter2&x=1&token=abc", "authorization: Bearer long-token\r\n");
    stage.send("PUT", "/form", form, "a=1");
    stage.send("HEAD", "/open");
    stage.send("GET", "/closed", "authorization: Bearer good-token\r\n");
    stage.send("GET", "/events", upgrade);
    stage.stop();
    std::string log = Testing::readFile(stage.dir().file("access.log"));
    EXPECT_NE(log.find("127.0.0.1 ["), std::string::npos) << log;
    EXPECT_NE(log.find("(" + std::string(255, 'u') + ") GET /open?password=xxxx&x=1&token=xxxx"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find(std::string(256, 'u')), std::string::npos);
    EXPECT_NE(log.find("(none) PUT /form"), std::string::npos) << log;
    EXPECT_NE(log.find("(none) UNKNOWN /open"), std::string::npos) << log;
    EXPECT_NE(log.find("(robot) GET /closed"), std::string::npos) << log;
    EXPECT_EQ(log.find("good-token"), std::string::npos);
    EXPECT_EQ(log.find("/events"), std::string::npos) << log;
}

TEST(WebServer, LoggedFieldsKeepNoControlBytes) {
    EXPECT_EQ(Web::escaped("a\nb\x1b\\"), "a\\x0ab\\x1b\\x5c");
    EXPECT_EQ(Web::loggedResource("/x?secret=1&subscription=2&privatekey=3", 39),
              "/x?secret=xxxx&subscription=xxxx&privatekey=xxxx");
}

TEST(WebServer, ShutdownWithARequestWaitingForTheMainLoopIsPrompt) {
    // the main loop never runs: the request waits until the server goes
    Stage stage({}, testTables(), false);
    std::string answer;
    std::thread client([&] { answer = stage.send("GET", "/wait"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto start = std::chrono::steady_clock::now();
    stage.stop();
    client.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(status(answer), 503) << answer;
}

TEST(WebServer, ListenerFailuresAreWorded) {
#ifdef __SANITIZE_THREAD__
    // the unprivileged child is forked from a process whose threads run: ThreadSanitizer
    // reuses their ids in the child ("dup thread with used id")
    GTEST_SKIP() << "a child forked from a threaded process";
#endif
    // root may open low ports: the server starts as an unprivileged user
    std::string got = Testing::asUnprivileged([] {
        Stage stage(std::map<std::string, std::string>{{"www-port", "80"}});
        return std::string("port 80 opened");
    });
    EXPECT_EQ(got, "threw: Port 80 for the internal webserver could not be opened: Postvane must be started by root");
}

TEST(WebServer, AnEmptyLoginBackEndStarts) {
    Stage stage({{"www-auth", ""}}, testTables());
    EXPECT_EQ(status(stage.send("GET", "/open")), 200);
}

// the program's host hands every notice on but keeps only the latest few: a long life
// of reloads does not grow it
TEST(WebServer, TheLocalHostKeepsOnlyTheLatestNotices) {
    std::size_t handed = 0;
    Web::LocalHost host(nullptr, [&handed](Database::UpdateFlag const&) { ++handed; });
    std::size_t const many = Web::LocalHost::kept * 10;
    for (std::size_t i = 1; i <= many; ++i) host.publish(Database::UpdateFlag(uint32_t(i)));
    EXPECT_EQ(handed, many);
    auto kept = host.published();
    ASSERT_EQ(kept.size(), Web::LocalHost::kept);
    EXPECT_EQ(kept.front().flags, uint32_t(many - Web::LocalHost::kept + 1));
    EXPECT_EQ(kept.back().flags, uint32_t(many));
}

} // namespace

namespace {

// a connection to the port from the address, or -1
int connectFrom(int port, std::string const& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// slow clients from many addresses (a header begun, then a byte every half second, and
// back as soon as they are closed) hold every slot; a new client still gets one and logs on
TEST(WebServer, SlowClientsFromManyAddressesLockNobodyOut) {
    Web::FormMethod const posts[] = {{"/login", &Web::handle_post_login, false}, {nullptr, nullptr, false}};
    Web::Tables tables;
    tables.post = posts;
    Stage stage({{"www-connections", "40"}}, tables);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> slow;
    for (int a = 0; a < 20; ++a)
        slow.emplace_back([&, a] {
            std::string from = "127.0.0." + std::to_string(10 + a);
            std::vector<int> fds(10, -1);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop && std::chrono::steady_clock::now() < end) {
                for (int& fd : fds) {
                    if (fd >= 0) {
                        pollfd p{fd, POLLIN, 0};
                        char byte;
                        bool gone = ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
                        if (!gone && ::send(fd, "X", 1, MSG_NOSIGNAL) == 1) continue;
                        ::close(fd);
                    }
                    fd = connectFrom(stage.port(), from);
                    if (fd >= 0 && ::send(fd, "GET / HTTP/1.1\r\nhost: x\r\n", 26, MSG_NOSIGNAL) == 26) ++opened;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        });
    // every slow client has come at least once: the slots are full
    ASSERT_TRUE(WebTesting::eventually([&] { return opened >= 200; }, 30));
    std::vector<double> waits;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::string answer = stage.send("POST", "/login", "content-type: application/x-www-form-urlencoded\r\n",
                                        "username=admin&password=secret", "127.0.0.200");
        // (the exchange itself gives up after 20 s)
        waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(WebTesting::status(answer), 200) << answer;
    }
    stop = true;
    for (auto& thread : slow) thread.join();
    for (double wait : waits) EXPECT_LT(wait, 2.0);
}
