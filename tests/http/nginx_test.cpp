// The HTTP client against nginx (the nginx fixture), directly and through microsocks
// and tinyproxy started on free loopback ports: plain and TLS downloads, certificate
// refusals, the connection and host limits and the address lists.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include "../network/daemon.h"
#include "fixture.h"
#include "http/client/proxy.h"
#include "http/client/url.h"
#include "world.h"

namespace {

namespace Browse = Tavolen::Browse;
using Testing::Recorder;
using Testing::World;

struct Nginx {
    // std::stoi throws when the fixture value does not start with a number, so a missing port ends
    // the test with an exception.
    uint16_t port(char const* name) const { return uint16_t(std::stoi(Testing::fixtureValue("nginx", name))); }
    std::string ca() const { return Testing::fixtureValue("nginx", "ca"); }
    bool present() const { return !Testing::fixtureDir("nginx").empty(); }
};

// Only trailing newlines and spaces go; leading whitespace and tabs stay.
std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string url(char const* scheme, std::string const& host, uint16_t port, std::string const& path) {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// microsocks or tinyproxy (every port allowed) on a free loopback port
std::unique_ptr<Daemon::Process> startProxy(bool socks, uint16_t port, Testing::TempDir& dir) {
    // The caller owns the returned process. If waitPort fails, the result is null and the process
    // object is destroyed on return.
    std::unique_ptr<Daemon::Process> process;
    if (socks) {
        process = std::make_unique<Daemon::Process>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    } else {
        std::string config = dir.file("tinyproxy.conf");
        FILE* out = std::fopen(config.c_str(), "w");
        std::fprintf(out, "Port %u\nListen 127.0.0.1\nBind 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 20\n"
                          "LogLevel Error\n", port);
        // Only root can switch to another user, so these lines are written just when the tests run
        // as root.
        if (geteuid() == 0) std::fprintf(out, "User nobody\nGroup nogroup\n");
        // Closing flushes the buffered text, so it has to happen before tinyproxy starts and reads
        // the file.
        std::fclose(out);
        // With -d tinyproxy stays in the foreground, so the Process object holds the proxy itself
        // and not a parent that exits at once.
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
    }
    if (!process->waitPort(port)) return nullptr;
    return process;
}

// One row of the download table. The port is the name of a fixture value, not a number; events is
// the exact string the recorder must end with, and size is the expected body length in bytes.
struct Download {
    char const* scheme;
    char const* host;
    char const* port;
    char const* path;
    char const* events;
    size_t size;
};

// 0: direct, 1: through microsocks, 2: through tinyproxy
class Downloads : public testing::TestWithParam<int> {};

TEST_P(Downloads, PlainAndTls) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present()) << "the nginx fixture is not running";
    // Locals are destroyed in reverse order: the Proxy object first, then the proxy process, and
    // last the directory that holds its configuration file.
    Testing::TempDir dir;
    std::unique_ptr<Daemon::Process> proxyProcess;
    std::unique_ptr<Browse::Proxy> proxy;
    if (GetParam() > 0) {
        uint16_t port = Daemon::freePort();
        proxyProcess = startProxy(GetParam() == 1, port, dir);
        ASSERT_TRUE(proxyProcess) << "the proxy did not start";
        // The last argument repeats the choice made for startProxy: true for parameter 1 (SOCKS),
        // false for parameter 2, so the client speaks the protocol of the process that was
        // started.
        proxy = std::make_unique<Browse::Proxy>(DNS::Ip("127.0.0.1"), port, GetParam() == 1);
    }
    // The size of /20k is 20 * 1024 = 20480 bytes. Rows that expect "lost;" have size 0, as a
    // refused certificate ends the connection before any body arrives.
    std::vector<Download> cases = {
        {"http", "localhost", "plain", "/20k", "available;completed;", 20480},
        {"http", "localhost", "plain", "/empty", "available;completed;", 0},
        {"http", "127.0.0.2", "plain", "/small", "available;completed;", 5},
        {"https", "localhost", "server", "/20k", "available;completed;", 20480},
        {"https", "mail.example.test", "server", "/small", "available;completed;", 5},
        {"https", "www.example.test", "wildcard", "/small", "available;completed;", 5},
        // a name the certificate does not hold, and an expired certificate
        {"https", "wrong.test", "server", "/small", "lost;", 0},
        {"https", "localhost", "expired", "/small", "lost;", 0},
    };
    std::string ca = trim(nginx.ca());
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "://" + c.host + " " + c.port);
        World world(ca.c_str());
        // On the direct route the pointer is null, which leaves the context without a proxy.
        world.context->proxy = proxy.get();
        world.context->timeout = 5;
        Recorder recorder(world);
        recorder.path = c.path;
        world.context->connect(Browse::Url(url(c.scheme, c.host, nginx.port(c.port), c.path)), &recorder);
        // ASSERT leaves the test when a case does not finish, while the EXPECT lines below let the
        // remaining cases run.
        ASSERT_TRUE(world.run(10));
        EXPECT_EQ(recorder.events, c.events) << recorder.failure;
        EXPECT_EQ(recorder.body.size(), c.size);
        // A lost connection has no response, hence no status to compare.
        if (std::string(c.events) != "lost;") {
            EXPECT_EQ(recorder.statuses, std::vector<unsigned>{200});
        }
    }
}

// The names replace the parameter index in the test name, giving Direct, Socks and Connect for 0,
// 1 and 2.
INSTANTIATE_TEST_SUITE_P(Routes, Downloads, testing::Values(0, 1, 2), [](auto const& info) {
    return std::string(info.param == 0 ? "Direct" : info.param == 1 ? "Socks" : "Connect");
});

// Watches the counts of the context whenever a connection becomes available.
struct Counts {
    size_t open = 0, delayed = 0, host = 0, waiting = 0;
    void seen(Browse::Context& context, Tavolen::Dns::Hostname const* host) {
        // Peaks are kept because the counts fall again as connections finish; a reading after the
        // run would miss them.
        open = std::max(open, context.open());
        delayed = std::max(delayed, context.delayed());
        // A null host skips this count, for the test that spreads its connections over many hosts.
        if (host) this->host = std::max(this->host, context.connections(*host));
    }
};

// Starts eleven downloads in one context and expects ten open at the peak and one delayed, and
// that the delayed one still completes.
TEST(BrowseNginx, TheEleventhConnectionWaits) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present());
    World world;
    Counts counts;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 1; i <= 11; ++i) {
        // The recorders are held by pointer so that the addresses given to connect() stay valid
        // when the vector grows.
        recorders.push_back(std::make_unique<Recorder>(world));
        Recorder* recorder = recorders.back().get();
        // The counts are read here, while connections are in use. The callback then sends the
        // request itself; 4 is the length of "/20k".
        recorder->available = [&](Browse::Connection* connection) {
            counts.seen(*world.context, nullptr);
            connection->request("GET", "/20k", 4);
            connection->emptyline();
        };
        // Each download gets its own name, h1.test to h11.test, so the limit per host does not
        // hold any back and only the total limit shows.
        std::string host = "h" + std::to_string(i) + ".test";
        world.context->connect(Browse::Url(url("http", host, nginx.port("plain"), "/20k")), recorder);
    }
    ASSERT_TRUE(world.run(20));
    EXPECT_EQ(counts.open, 10u);
    EXPECT_EQ(counts.delayed, 1u);
    for (auto const& recorder : recorders) {
        EXPECT_EQ(recorder->events, "available;completed;");
        EXPECT_EQ(recorder->body.size(), 20480u);
    }
}

// Sends six requests to the same host, so the limit per host is reached long before the total one.
TEST(BrowseNginx, TwoRunningPerHost) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present());
    World world;
    Counts counts;
    Tavolen::Dns::Hostname host("localhost", false);
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < 6; ++i) {
        recorders.push_back(std::make_unique<Recorder>(world));
        recorders.back()->available = [&](Browse::Connection* connection) {
            counts.seen(*world.context, &host);
            connection->request("GET", "/small", 6);
            connection->emptyline();
        };
        world.context->connect(Browse::Url(url("http", "localhost", nginx.port("plain"), "/small")),
                               recorders.back().get());
    }
    // Read before the loop runs, when all six requests still count as queued.
    EXPECT_EQ(world.context->queue(host), 6u);
    ASSERT_TRUE(world.run(20));
    // Equality tests both sides: more than 2 would break the limit, and 1 would mean that the
    // requests ran one after the other.
    EXPECT_EQ(counts.host, 2u);
    EXPECT_LE(counts.open, 2u);
    for (auto const& recorder : recorders) EXPECT_EQ(recorder->body, "hello");
    // Finished connections must leave the count, or later requests would find the slots taken.
    EXPECT_EQ(world.context->connections(), 0u);
}

// The lists judge the target, also behind a proxy whose own address they would block.
TEST(BrowseNginx, BlockedTargets) {
    Nginx nginx;
    ASSERT_TRUE(nginx.present());
    Testing::TempDir dir;
    uint16_t socksPort = Daemon::freePort();
    auto socks = startProxy(true, socksPort, dir);
    ASSERT_TRUE(socks);
    Browse::Proxy proxy(DNS::Ip("127.0.0.1"), socksPort, true);
    for (bool throughProxy : {false, true}) {
        SCOPED_TRACE(throughProxy ? "through the proxy" : "direct");
        World world;
        if (throughProxy) world.context->proxy = &proxy;
        world.context->blocked = Browse::IpAddresses("127.0.0.0/8", 11);
        world.context->allowed = Browse::IpAddresses("127.0.0.2", 9);
        Recorder blocked(world), allowed(world);
        world.context->connect(Browse::Url(url("http", "localhost", nginx.port("plain"), "/small")), &blocked);
        allowed.path = "/small";
        world.context->connect(Browse::Url(url("http", "127.0.0.2", nginx.port("plain"), "/small")), &allowed);
        ASSERT_TRUE(world.run(10));
        // The exact text tells a refusal by the list from other failures, such as a timeout or a
        // refused connection.
        EXPECT_EQ(blocked.failure, "IP blacklisted");
        EXPECT_EQ(allowed.body, "hello");
    }
}

} // namespace
