// Logging on from headless Chromium over HTTPS (driven by browser/login.mjs through the
// npm package playwright-core): the login page logs on, the cookie is stored, sent back
// and hidden from scripts, logout ends the session on the server, and a page on another
// port of the same host, which the browser sends the cookie from, can neither post a form
// nor open a WebSocket (403). The operator's page (www/) tells a new browser refused
// while the user's waiting places are taken what the refusal says.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include "tools.h"
#include "http/server/websocket.h"
#include "stage.h"
#include "treestandin.h"
#include "web/request/connection.h"

using WebTesting::Stage;

namespace {

void acted(Web::Context*, Web::Connection& connection, Web::Header const&, Web::Variables const&) {
    connection.response(200, "text/plain", "acted");
}

// greets every WebSocket that got through
class Welcome final : public Tavolen::Httpd::Endpoint {
public:
    void onConnected(Tavolen::Httpd::WebSocket* socket, Tavolen::Httpd::Header const&) override {
        socket->frame(1, "welcome", 7);
    }
    void onClosed(Tavolen::Httpd::WebSocket*) override {}
};
Welcome welcome;

Web::GetMethod const browserGets[] = {
    {"/loggedon", &Web::handle_get_loggedon, false},
    {nullptr, nullptr, false},
};
Web::FormMethod const browserPosts[] = {
    {"/login", &Web::handle_post_login, false},
    {"/logout", &Web::handle_post_logout, true},
    {"/act", &acted, true},
    {nullptr, nullptr, false},
};
Web::ConnectMethod const browserConnects[] = {
    {"/socket", [](Web::Context*, Web::Pool&, Web::Header const&, Web::Upgrading const& u) { u->accept(&welcome); }},
    {nullptr, nullptr},
};

Web::Tables browserTables() {
    Web::Tables tables;
    tables.get = browserGets;
    tables.post = browserPosts;
    tables.connect = browserConnects;
    return tables;
}

std::string const pages = WEB_BROWSER_DIR;

// where scripts/test.sh installs the npm packages, unless POSTVANE_NODE_MODULES says
std::string nodeModules() {
    char const* chosen = std::getenv("POSTVANE_NODE_MODULES");
    return chosen && *chosen ? chosen : WEB_NODE_MODULES;
}

// a server with HTTPS on a port of its own, and the fixture page in its web directory
struct Secure {
    Secure(std::string const& certs, std::string const& page, Web::Tables const& tables = browserTables())
        : port(WebTesting::freePort()),
          stage({{"www-secure-port", std::to_string(port)},
                 {"www-certificate", certs + "/server.crt"},
                 {"www-privatekey", certs + "/server.key"}},
                tables) {
        std::string command = "cp '" + pages + "/" + page + "' '" + stage.dir().file("www") + "/'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot copy " + page);
    }
    int port;
    Stage stage;
};

// why the browser cannot run here, or empty
std::string unbrowsable() {
    if (Testing::capture("command -v chromium").empty() || Testing::capture("command -v node").empty())
        return "needs chromium and node";
    if (Testing::capture("test -d '" + nodeModules() + "/playwright-core' && echo yes") != "yes\n")
        return "needs the npm package playwright-core in " + nodeModules();
    return std::string();
}

// the tlscerts fixture's directory, or empty with the reason to skip
std::string browsable(std::string& reason) {
    std::string certs = Testing::fixtureDir("tlscerts");
    reason = certs.empty() ? "needs the tlscerts fixture" : unbrowsable();
    return reason.empty() ? certs : std::string();
}

} // namespace

TEST(WebBrowser, LoginCookieAndAnotherPortsPage) {
    std::string reason;
    std::string certs = browsable(reason);
    if (certs.empty()) POSTVANE_TOOL_MISSING(reason);
    std::string modules = nodeModules();
    Secure own(certs, "login.html");
    Secure hostile(certs, "hostile.html");
    std::string out = Testing::capture("NODE_PATH='" + modules + "' timeout 100 node '" + pages + "/login.mjs' " +
                                       std::to_string(own.port) + " " + std::to_string(hostile.port) + " '" + certs +
                                       "/server.crt' 2>&1");
    std::string user = "{ \"authenticated\": 1, \"username\": \"admin\" }";
    EXPECT_EQ(out, "page 200\n"
                   "login 200\n"
                   "stored httpOnly true secure true sameSite Strict path /\n"
                   "document.cookie \"\"\n"
                   "loggedon 200 " + user + "\n"
                   "sent back true\n"
                   "act 200 acted\n"
                   "socket message welcome\n"
                   "hostile socket closed 1006\n"
                   "hostile socket error Error during WebSocket handshake: Unexpected response code: 403\n"
                   "hostile post 403 sent cookie true\n"
                   "still loggedon 200 " + user + "\n"
                   "logout 200 redirected true to /\n"
                   "after logout stored false\n"
                   "loggedon 200 0\n"
                   "old cookie loggedon 200 0\n"
                   "own socket errors 0\n");
}

// After logging on, a live view in the browser shows the server's events arriving (the
// replayed minute, then live "counters"); a page on another port gets 403 for its socket.
TEST(WebBrowser, LiveViewShowsCounters) {
    std::string reason;
    std::string certs = browsable(reason);
    if (certs.empty()) POSTVANE_TOOL_MISSING(reason);
    WebTesting::TestNodes nodes;
    Secure own(certs, "live.html", Web::Tables());
    Secure hostile(certs, "livehostile.html", Web::Tables());
    auto attached = own.stage.server().context()->application([&](Application*) {
        nodes.attach(own.stage.main().loop());
        // live seconds follow the loop's clock
        nodes.clock().follow();
        own.stage.pool().nodes(&nodes);
    });
    ASSERT_TRUE(attached->wait(20));
    std::string out = Testing::capture("NODE_PATH='" + nodeModules() + "' timeout 100 node '" + pages + "/live.mjs' " +
                                       std::to_string(own.port) + " " + std::to_string(hostile.port) + " '" + certs +
                                       "/server.crt' 2>&1");
    EXPECT_EQ(out, "page 200\n"
                   "login 200\n"
                   "first state, kinds state pool mta counters, live counters 3\n"
                   "listed true\n"
                   "hostile closed 1006\n"
                   "hostile error Error during WebSocket handshake: Unexpected response code: 403\n");
}

// A new browser refused with 429 while log-ons fill the user's waiting place (here one,
// after one failure, each waiting a minute): the operator's page shows the answer's text,
// which says who gets in all the same
TEST(WebBrowser, TheOperatorsPageShowsWhyALogOnIsRefused) {
    std::string reason = unbrowsable();
    if (!reason.empty()) POSTVANE_TOOL_MISSING(reason);
    Stage stage({}, browserTables(), true, std::string(), nullptr, nullptr, nullptr, [](Web::Server::Setup& setup) {
        setup.delays.failures = 1;
        setup.delays.first = 60;
        setup.delays.cap = 60;
        setup.delays.shared = 1;
    });
    std::string const www = pages + "/../../../www";
    ASSERT_EQ(std::system(("cp '" + www + "/index.html' '" + www + "/app.js' '" + www + "/style.css' '" +
                           stage.dir().file("www") + "/'").c_str()),
              0);
    std::string const form = "content-type: application/x-www-form-urlencoded\r\n";
    ASSERT_EQ(WebTesting::status(stage.send("POST", "/login", form, "username=admin&password=wrong", "127.0.0.2")), 401);
    // a log-on that waits for the user's turn, its client there all the while
    std::thread waiting([&] { stage.send("POST", "/login", form, "username=admin&password=wrong", "127.0.0.3"); });
    // (it is there long before the browser has started)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out = Testing::capture("NODE_PATH='" + nodeModules() + "' timeout 100 node '" + pages + "/refused.mjs' " +
                           std::to_string(stage.port()) + " 2>&1");
    EXPECT_EQ(out, "message: The server answered 429: too many log-ons wait; a browser that has logged on before is "
                   "let in apart, and a REST token is never held\n");
    stage.stop();
    waiting.join();
}
