// Message spies on real outgoing deliveries: a client on a worker, bound to 127.0.0.2,
// delivers to tests/support/smtppeer.py (aiosmtpd); the worker pool lends the idle spies
// of a WebSocket pool, and the spies' browsers read the dialogue over real WebSockets
// through the "websockets" thread.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tools.h"
#include "clients.h"
#include "fixture.h"
#include "config/sections/web.h"
#include "http/server/header.h"
#include "pythonpeer.h"
#include "smtp/server/server.h"
#include "status/core/mtainfo.h"
#include "status/root/root.h"
#include "status/core/tag.h"
#include "web/live/pool.h"
#include "web/live/spies.h"
#include "nospytree.h"
#include "wsclient.h"
#include "wssite.h"

using namespace ClientTest;

namespace {

// the local addresses' names as the delivery state would give them
struct LocalNames : Status::MtaData {
    std::shared_ptr<Status::MtaInfo> info(Tavolen::Dns::IpAddress const& address) const override {
        return std::make_shared<Status::MtaInfo>(address, "mx.test.example", true);
    }
};

// a connection slot of the sending address 127.0.0.2
class FromSecond : public SmtpTest::Owner {
public:
    using Owner::Owner;
    Tavolen::Dns::IpAddress const& localIp() const override { return local_; }

private:
    Tavolen::Dns::IpAddress local_{"127.0.0.2"};
};

bool eventually(std::function<bool()> const& condition, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// a browser on "/monitor" of the site (which outlives the pool) with the query, its spy
// in the pool
struct Browser {
    Browser(WebTesting::Site& site, Web::SpyTree& tree, Web::Pool& pool, char const* query) {
        Tavolen::Httpd::Variables variables;
        variables.parse(query, std::strlen(query));
        spy = new Web::Spy(&tree, &pool, variables);
        connect(site);
    }
    // made from the request as "/monitor" makes it: the web settings decide on the
    // rendered copies by the user agent
    Browser(WebTesting::Site& site, Web::SpyTree& tree, Web::Pool& pool, Config::Web const& settings,
            char const* query, char const* agent) {
        std::string text = std::string("GET /monitor?") + query + " HTTP/1.1\r\nhost: localhost\r\nuser-agent: " +
                           agent + "\r\n\r\n";
        Tavolen::Httpd::Header header(text.data(), text.size());
        spy = new Web::Spy(&tree, settings, &pool, header);
        connect(site);
    }
    void connect(WebTesting::Site& site) {
        site.endpoint = spy;
        client = std::make_unique<WebTesting::WsClient>(site.port);
        EXPECT_EQ(client->upgrade("/monitor"), 101);
        EXPECT_TRUE(eventually([this] { return spy->connected(); }));
    }
    // the events up to and including "closed" (or until none comes in time)
    std::vector<std::string> events(double seconds = 20) {
        std::vector<std::string> texts;
        for (;;) {
            bool ok = false;
            std::string text = client->message(ok, seconds);
            if (!ok) break;
            texts.push_back(text);
            if (text == R"({"event":"closed"})") break;
        }
        return texts;
    }
    Web::Spy* spy = nullptr;
    std::unique_ptr<WebTesting::WsClient> client;
};

std::size_t count(std::vector<std::string> const& events, std::string const& part) {
    std::size_t n = 0;
    for (auto const& event : events) n += event.find(part) != std::string::npos;
    return n;
}

// the client tests' fixture, under a suite name of this group's own
class SpyClients : public Clients {};

// distinct group identities: spies compare them and never look inside
char identityOrg, identityNet;
Status::DomainGroup* const groupOrg = reinterpret_cast<Status::DomainGroup*>(&identityOrg);
Status::DomainGroup* const groupNet = reinterpret_cast<Status::DomainGroup*>(&identityNet);

// a tree whose domains example.org and example.net have their groups already
class KnownGroups : public WebTesting::NoSpyTree {
public:
    Status::DomainGroup* group(std::string const& name, Status::Waiter*) override {
        return name == "example.org" ? groupOrg : name == "example.net" ? groupNet : nullptr;
    }
};

// a slot of 127.0.0.2 opened for a message to example.org's group tagged "newsletter",
// as the delivery tree opens it
class GroupedSlot : public FromSecond {
public:
    using FromSecond::FromSecond;
    Status::DomainGroup const* group() const override { return groupOrg; }
    Status::Tags const& tags() const override { return tags_; }

private:
    Status::Tags tags_ = [] {
        Status::Tags tags;
        tags.push_back(Status::Tag(std::string("newsletter")));
        return tags;
    }();
};

// The connection is set up with the slot's domain group and tags: a spy of a domain of
// that group and a spy of one of those tags follow it from its start; those of another
// group or tag see nothing.
TEST_F(SpyClients, GroupAndTagsOfTheSlotAtSetUp) {
    Testing::TempDir dir;
    PythonPeer server(dir.file("record"), false, false);
    ASSERT_TRUE(server.ready());
    KnownGroups tree;
    WebTesting::Site site;
    Web::Pool spies;
    pool->spies(&spies);
    {
        Browser domain(site, tree, spies, "to=example.org");
        Browser tag(site, tree, spies, "tag=newsletter");
        Browser otherDomain(site, tree, spies, "to=example.net");
        Browser otherTag(site, tree, spies, "tag=Newsletter");

        GroupedSlot owner(server.port());
        owner.queue.push_back(make());
        EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));

        for (Browser* browser : {&domain, &tag}) {
            auto events = browser->events();
            SCOPED_TRACE(::testing::PrintToString(events));
            ASSERT_GE(events.size(), 4u);
            EXPECT_EQ(events.front().rfind(R"({"event":"connect","from":{"ip":"127.0.0.2")", 0), 0u);
            EXPECT_EQ(count(events, "MAIL FROM:<from@example.com>"), 1u);
            EXPECT_EQ(events.back(), R"({"event":"closed"})");
        }
        for (Browser* browser : {&otherDomain, &otherTag}) {
            bool ok = true;
            browser->client->message(ok, 0.5);
            EXPECT_FALSE(ok);
        }
        EXPECT_EQ(spies.spies().count.load(), 4u);
    }
    EXPECT_TRUE(eventually([&] { return spies.spies().count.load() == 0; }));
    pool->spies(nullptr);
}

TEST_F(SpyClients, SpiesWatchARealDelivery) {
    Testing::TempDir dir;
    PythonPeer server(dir.file("record"), false, false);
    ASSERT_TRUE(server.ready());
    WebTesting::NoSpyTree tree;
    WebTesting::Site site;
    Web::Pool spies;
    pool->spies(&spies);
    {
        Browser plain(site, tree, spies, "from=127.0.0.2");
        Browser mime(site, tree, spies, "from=127.0.0.2&mime=1");
        Browser other(site, tree, spies, "from=127.0.0.3");
        Browser incoming(site, tree, spies, "in=1");

        FromSecond owner(server.port());
        owner.queue.push_back(make());
        EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));

        for (Browser* browser : {&plain, &mime}) {
            auto events = browser->events();
            SCOPED_TRACE(::testing::PrintToString(events));
            ASSERT_GE(events.size(), 4u);
            EXPECT_EQ(events.front().rfind(R"({"event":"connect","from":{"ip":"127.0.0.2")", 0), 0u);
            EXPECT_EQ(events.back(), R"({"event":"closed"})");
            EXPECT_GE(count(events, R"("event":"sent")"), 1u);
            EXPECT_GE(count(events, R"("event":"received")"), 1u);
            EXPECT_EQ(count(events, "MAIL FROM:<from@example.com>"), 1u);
            // the MIME text only for the spy that asked for it
            EXPECT_EQ(count(events, "Subject: Hello"), browser == &mime ? 1u : 0u);
        }
        // neither the other sending address nor incoming traffic saw anything
        for (Browser* browser : {&other, &incoming}) {
            bool ok = true;
            browser->client->message(ok, 0.5);
            EXPECT_FALSE(ok);
        }
        // all of them back in the pool
        EXPECT_EQ(spies.spies().count.load(), 4u);
    }
    // the closes took them out
    EXPECT_TRUE(eventually([&] { return spies.spies().count.load() == 0; }));
    pool->spies(nullptr);
}

// swaks talks to the incoming session: a spy of incoming traffic sees the dialogue (and,
// with mime, the received text), a spy of outgoing traffic nothing.
TEST(IncomingSpies, SwaksSessionIsWatched) {
    if (::access("/usr/bin/swaks", X_OK) != 0) POSTVANE_TOOL_MISSING("swaks is not installed");
    Settings settings;
    int port = Daemon::freePort();
    auto config = settings.read({"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(port), "--smtp-threads=1",
                                 "--smtp-range=127.0.0.0/8", "--render-useragent=Agent/1"});
    ASSERT_NE(config->web(), nullptr);
    LocalNames names;
    // no publishers: the message is answered 451, the dialogue is what counts here
    Smtp::Server server(names, *config->smtp(), nullptr);
    Tavolen::Event::ThreadLoop loop;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    WebTesting::NoSpyTree tree;
    WebTesting::Site site;
    Web::Pool spies;
    {
        Browser plain(site, tree, spies, "in=1");
        Browser mime(site, tree, spies, "in=1&mime=1&from=127.0.0.1");
        Browser outgoing(site, tree, spies, "");
        // rendered copies only for the browser that render-useragent names
        Browser named(site, tree, spies, *config->web(), "in=1&render=1", "Agent/1");
        Browser unnamed(site, tree, spies, *config->web(), "in=1&render=1", "Agent/2");
        auto workers = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot(), &server);
        workers->spies(&spies);
        Testing::capture("swaks --server 127.0.0.1:" + std::to_string(port) +
                         " --from a@example.com --to b@example.org --header 'Subject: swaks' 2>&1");
        for (Browser* browser : {&plain, &mime, &named, &unnamed}) {
            auto events = browser->events();
            SCOPED_TRACE(::testing::PrintToString(events));
            ASSERT_GE(events.size(), 4u);
            EXPECT_EQ(events.front().rfind(R"({"event":"connect","from":{"ip":"127.0.0.1")", 0), 0u);
            EXPECT_EQ(count(events, "220 mx.test.example Postvane ESMTP"), 1u);
            EXPECT_EQ(count(events, R"({"event":"received","message":"MAIL FROM:<a@example.com>"})"), 1u);
            EXPECT_EQ(count(events, R"({"event":"received","message":"QUIT"})"), 1u);
            EXPECT_EQ(count(events, "Subject: swaks"), browser == &mime ? 1u : 0u);
            // the rendered copy of the received message
            EXPECT_EQ(count(events, R"({"event":"email","subject":"swaks")"), browser == &named ? 1u : 0u);
            EXPECT_EQ(events.back(), R"({"event":"closed"})");
        }
        bool ok = true;
        outgoing.client->message(ok, 0.5);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(eventually([&] { return connections.incoming() == 0; }));
        workers->spies(nullptr);
        workers.reset();
        EXPECT_EQ(spies.spies().count.load(), 5u);
    }
    EXPECT_TRUE(eventually([&] { return spies.spies().count.load() == 0; }));
}

// Parallel swaks sessions on two worker threads share the pool's spies: a spy follows
// one session at a time (no session of it starts before the one it follows has
// closed), each spy sees at least one whole session, and all of them are back in the
// pool in the end. The ThreadSanitizer build runs this to check the hand-over between
// the workers.
TEST(IncomingSpies, ParallelSessionsBorrowInTurn) {
    if (::access("/usr/bin/swaks", X_OK) != 0) POSTVANE_TOOL_MISSING("swaks is not installed");
    Settings settings;
    int port = Daemon::freePort();
    auto config = settings.read({"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(port), "--smtp-threads=2",
                                 "--smtp-range=127.0.0.0/8"});
    LocalNames names;
    Smtp::Server server(names, *config->smtp(), nullptr);
    Tavolen::Event::ThreadLoop loop;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    WebTesting::NoSpyTree tree;
    WebTesting::Site site;
    Web::Pool spies;
    int const sessions = 8;
    {
        std::vector<std::unique_ptr<Browser>> browsers;
        for (char const* query : {"in=1", "in=1&mime=1", "in=1&idle=0", "in=1&from=127.0.0.1"})
            browsers.push_back(std::make_unique<Browser>(site, tree, spies, query));
        auto workers = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, emptySnapshot(), &server);
        workers->spies(&spies);
        std::string one = "swaks --server 127.0.0.1:" + std::to_string(port) +
                          " --from a@example.com --to b@example.org >/dev/null 2>&1";
        Testing::capture("for i in $(seq " + std::to_string(sessions) + "); do " + one + " & done; wait");
        EXPECT_TRUE(eventually([&] { return connections.incoming() == 0; }));
        workers->spies(nullptr);
        workers.reset();
        EXPECT_EQ(spies.spies().count.load(), browsers.size());
        for (auto& browser : browsers) {
            // every event that came, up to a quiet moment
            std::vector<std::string> events;
            for (bool ok = true; ok;) {
                std::string text = browser->client->message(ok, 1);
                if (ok) events.push_back(text);
            }
            SCOPED_TRACE(::testing::PrintToString(events));
            // the first session took every spy when it was accepted; later ones take
            // them when they are accepted or at a MAIL command (no "connect" then)
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front().rfind(R"({"event":"connect")", 0), 0u);
            int whole = 0;
            bool open = false;
            for (auto const& event : events) {
                if (event == R"({"event":"closed"})") {
                    open = false;
                    ++whole;
                } else if (event.rfind(R"({"event":"skipped")", 0) != 0) {
                    // (the browser answers no ping: dropped events are told anywhere)
                    if (event.rfind(R"({"event":"connect")", 0) == 0) {
                        EXPECT_FALSE(open) << "two sessions at once";
                    }
                    open = true;
                }
            }
            EXPECT_FALSE(open);
            EXPECT_GE(whole, 1);
            EXPECT_LE(whole, sessions);
        }
    }
    EXPECT_TRUE(eventually([&] { return spies.spies().count.load() == 0; }));
}

} // namespace
