// The message spy: its filters through real `Web::Spies` on two SMTP worker stand-ins,
// the sampling (dropped events, pings, the interval on the test's clock), spies that
// wait for a domain group, the close of a WebSocket while a connection holds the spy,
// and "/monitor" through the web server.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "dns/names/hostname.h"
#include "events/connection.h"
#include "http/server/header.h"
#include "status/core/tag.h"
#include "web/request/boolean.h"
#include "web/live/pool.h"
#include "web/live/spies.h"
#include "stage.h"
#include "webtest.h"
#include "wsclient.h"
#include "wssite.h"

namespace {

using namespace WebTesting;
using Tavolen::Dns::IpAddress;

// distinct group identities: a spy compares them and never looks inside
char identityA, identityB;
Status::DomainGroup* const groupA = reinterpret_cast<Status::DomainGroup*>(&identityA);
Status::DomainGroup* const groupB = reinterpret_cast<Status::DomainGroup*>(&identityB);

// What the spies ask of the tree: pools by name, domains whose group is known or comes
// later, and the count of spies per group.
class TreeStandIn : public Web::SpyTree {
public:
    bool pool(std::string const& name, std::set<IpAddress>& addresses) override {
        auto found = pools.find(name);
        if (found == pools.end()) return false;
        for (auto const& address : found->second) addresses.insert(IpAddress(address.c_str()));
        return true;
    }
    Status::DomainGroup* group(std::string const& name, Status::Waiter* waiter) override {
        Tavolen::Dns::Hostname hostname(name.c_str(), false);
        if (name.find(' ') != std::string::npos) throw std::runtime_error("no host name");
        auto found = known.find(name);
        if (found != known.end()) return found->second;
        std::lock_guard<std::mutex> guard(lock_);
        waiters.emplace_back(name, waiter);
        return nullptr;
    }
    Status::DomainGroup* group(Status::MemberGroup* member) override {
        return reinterpret_cast<Status::DomainGroup*>(member);
    }
    void hold(Status::DomainGroup* group, int delta) override {
        std::lock_guard<std::mutex> guard(lock_);
        held_[group] += delta;
    }
    int holding(Status::DomainGroup* group) {
        std::lock_guard<std::mutex> guard(lock_);
        return held_[group];
    }

    std::map<std::string, std::vector<std::string>> pools = {{"bulk", {"127.0.0.5", "127.0.0.6"}}};
    std::map<std::string, Status::DomainGroup*> known = {{"example.com", groupA}};
    std::vector<std::pair<std::string, Status::Waiter*>> waiters;

private:
    std::mutex lock_;
    std::map<Status::DomainGroup*, int> held_;
};

using Options = std::map<std::string, std::string>;

Tavolen::Httpd::Variables variables(char const* query) {
    Tavolen::Httpd::Variables result;
    result.parse(query, std::strlen(query));
    return result;
}

// An SMTP worker stand-in: runs jobs one after another on a thread of its own.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        signal_.notify_all();
        thread_.join();
    }
    std::future<void> post(std::function<void()> job) {
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
        auto future = task->get_future();
        {
            std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back([task] { (*task)(); });
        }
        signal_.notify_all();
        return future;
    }
    void run(std::function<void()> job) { post(std::move(job)).get(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                signal_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex lock_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

// one SMTP connection as the filters see it
struct Dialogue {
    bool incoming;
    char const* local;   // the sending address, or the address the client reached
    char const* remote;  // the remote server, or the client
    Status::DomainGroup* group = nullptr;
    std::vector<std::string> tags = {};
    bool open = false;
};
Dialogue out(char const* local, char const* remote, Status::DomainGroup* group = nullptr,
             std::vector<std::string> tags = {}, bool open = false) {
    return Dialogue{false, local, remote, group, std::move(tags), open};
}
Dialogue in(char const* client, char const* local) { return Dialogue{true, local, client}; }

// what a connection takes from the pool at that time
std::size_t take(Web::Spies& spies, Web::Sockets& pool, Dialogue const& d, double now) {
    if (d.incoming) {
        spies.update(pool, now, IpAddress(d.remote), IpAddress(d.local));
    } else {
        Status::Tags tags;
        for (auto const& tag : d.tags) tags.push_back(Status::Tag(tag));
        spies.update(pool, now, IpAddress(d.local), IpAddress(d.remote), d.group, tags, d.open);
    }
    return spies.size();
}

std::size_t idle(Web::Sockets& pool) {
    std::lock_guard<std::mutex> guard(pool.spies().lock);
    EXPECT_EQ(pool.spies().list.size(), pool.spies().count.load());
    return pool.spies().list.size();
}

TEST(WebBoolean, Readings) {
    struct Case {
        char const* text;
        bool preset;
        bool value;
    };
    // the one list of on/off words; any other text keeps the preset
    std::vector<Case> const cases = {
        {nullptr, true, true}, {nullptr, false, false}, {"yes", false, true},  {"TRUE", false, true},
        {"On", false, true},   {"no", true, false},     {"off", true, false},  {"", true, true},
        {"1", false, true},    {"0", true, false},      {"-1", false, false},  {"7x", false, false},
        {"4294967296", true, true}, {"4294967297", false, false}, {"x1", true, true}, {"false", true, false},
    };
    for (auto const& c : cases) EXPECT_EQ(Web::Boolean(c.text, c.preset).value, c.value) << (c.text ? c.text : "null");
}

// Every filter, with the spy moving between two worker threads through the pool: each
// worker takes it or not, and gives it back when its connection ends.
TEST(MessageSpy, FiltersOnTwoWorkers) {
    struct Case {
        char const* query;
        Dialogue dialogue;
        bool taken;
    };
    std::vector<Case> const cases = {
        // neither in nor out: outgoing only
        {"", out("127.0.0.2", "192.0.2.9"), true},
        {"", in("192.0.2.9", "127.0.0.1"), false},
        {"out=0&in=off", out("127.0.0.2", "192.0.2.9"), true},
        {"in=1", in("192.0.2.9", "127.0.0.1"), true},
        {"in=1", out("127.0.0.2", "192.0.2.9"), false},
        {"in=yes&out=on", in("192.0.2.9", "127.0.0.1"), true},
        {"in=yes&out=on", out("127.0.0.2", "192.0.2.9"), true},
        // from: the sending address, or the client
        {"from=127.0.0.2", out("127.0.0.2", "192.0.2.9"), true},
        {"from=127.0.0.2", out("127.0.0.3", "192.0.2.9"), false},
        {"from=127.0.0.2&in=1", in("127.0.0.2", "127.0.0.1"), true},
        {"from=127.0.0.2&in=1", in("127.0.0.3", "127.0.0.1"), false},
        {"from=::1", out("::1", "2001:db8::9"), true},
        // pool: its addresses; an unknown pool narrows nothing
        {"pool=bulk", out("127.0.0.6", "192.0.2.9"), true},
        {"pool=bulk", out("127.0.0.2", "192.0.2.9"), false},
        {"pool=bulk&from=127.0.0.2", out("127.0.0.2", "192.0.2.9"), true},
        {"pool=nosuch", out("127.0.0.2", "192.0.2.9"), true},
        // to: the remote server, or the address the client reached
        {"to=192.0.2.7", out("127.0.0.2", "192.0.2.7"), true},
        {"to=192.0.2.7", out("127.0.0.2", "192.0.2.8"), false},
        {"to=2001:db8::7", out("::1", "2001:db8:0:0::7"), true},
        {"in=1&to=127.0.0.1", in("192.0.2.9", "127.0.0.1"), true},
        {"in=1&to=127.0.0.1", in("192.0.2.9", "127.0.0.4"), false},
        // to as a domain: its whole group; never an incoming connection
        {"to=example.com", out("127.0.0.2", "192.0.2.9", groupA), true},
        {"to=example.com", out("127.0.0.2", "192.0.2.9", groupB), false},
        {"to=example.com", out("127.0.0.2", "192.0.2.9"), false},
        {"in=1&to=example.com", in("192.0.2.9", "127.0.0.1"), false},
        // tag: exactly, on outgoing connections only
        {"tag=newsletter", out("127.0.0.2", "192.0.2.9", nullptr, {"other", "newsletter"}), true},
        {"tag=newsletter", out("127.0.0.2", "192.0.2.9", nullptr, {"Newsletter"}), false},
        {"tag=newsletter", out("127.0.0.2", "192.0.2.9"), false},
        {"in=1&tag=newsletter", in("192.0.2.9", "127.0.0.1"), true},
        // an open connection that starts a message: only with intercept
        {"", out("127.0.0.2", "192.0.2.9", nullptr, {}, true), false},
        {"intercept=1", out("127.0.0.2", "192.0.2.9", nullptr, {}, true), true},
        {"intercept=1", out("127.0.0.2", "192.0.2.9"), true},
        {"idle=0&interval=10", out("127.0.0.2", "192.0.2.9"), true},
    };
    TreeStandIn tree;
    Web::Pool pool;
    Worker first, second;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        auto* spy = new Web::Spy(&tree, &pool, variables(c.query));
        ASSERT_EQ(idle(pool), 1u);
        for (Worker* worker : {&first, &second}) {
            worker->run([&] {
                Web::Spies spies;
                EXPECT_EQ(take(spies, pool, c.dialogue, 1000), c.taken ? 1u : 0u);
                EXPECT_EQ(idle(pool), c.taken ? 0u : 1u);
            });
            // given back when the connection ended
            ASSERT_EQ(idle(pool), 1u);
        }
        // the WebSocket never came: its close takes the spy out of the pool and deletes it
        spy->onClosed(nullptr);
        EXPECT_EQ(idle(pool), 0u);
    }
    EXPECT_EQ(tree.holding(groupA), 0);
}

// Two connections that match the same spy at the same moment: one of them gets it.
TEST(MessageSpy, OneHolderAtATime) {
    TreeStandIn tree;
    Web::Pool pool;
    Worker first, second;
    auto* spy = new Web::Spy(&tree, &pool, variables("from=127.0.0.2"));
    for (int round = 0; round < 200; ++round) {
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        std::size_t a = 0, b = 0;
        std::atomic<int> tried{0};
        auto job = [&](std::size_t& taken) {
            return [&, start] {
                start.wait();
                Web::Spies spies;
                taken = take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1000);
                // held until both have tried
                ++tried;
                while (tried.load() < 2) std::this_thread::yield();
            };
        };
        auto one = first.post(job(a)), two = second.post(job(b));
        go.set_value();
        one.get();
        two.get();
        ASSERT_EQ(a + b, 1u) << round;
        ASSERT_EQ(idle(pool), 1u);
    }
    spy->onClosed(nullptr);
}

// A spy with idle false goes back to the pool when its connection becomes idle; the
// default stays with the connection until it ends.
TEST(MessageSpy, IdleConnectionsKeepOnlyIdleSpies) {
    TreeStandIn tree;
    Web::Pool pool;
    Worker worker;
    auto* stays = new Web::Spy(&tree, &pool, variables(""));
    auto* leaves = new Web::Spy(&tree, &pool, variables("idle=0"));
    worker.run([&] {
        Web::Spies spies;
        EXPECT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1000), 2u);
        spies.detach();
        EXPECT_EQ(spies.size(), 1u);
        EXPECT_EQ(idle(pool), 1u);
    });
    EXPECT_EQ(idle(pool), 2u);
    stays->onClosed(nullptr);
    leaves->onClosed(nullptr);
    EXPECT_EQ(idle(pool), 0u);
}

// A spy whose variables cannot be used is not built and leaves nothing in the pool or
// with a domain.
TEST(MessageSpy, UnusableVariablesLeaveNothing) {
    TreeStandIn tree;
    Web::Pool pool;
    for (char const* query : {"from=localhost", "from=127.0.0.300", "to=not%20a%20name", "from=x&to=later.example"}) {
        SCOPED_TRACE(query);
        EXPECT_ANY_THROW(new Web::Spy(&tree, &pool, variables(query)));
        EXPECT_EQ(idle(pool), 0u);
        EXPECT_TRUE(tree.waiters.empty());
    }
}

// the events of a spy's WebSocket as its client reads them, control frames skipped
std::vector<std::string> messages(WsClient& client, std::size_t count) {
    std::vector<std::string> texts;
    while (texts.size() < count) {
        bool ok = false;
        std::string text = client.message(ok);
        if (!ok) break;
        texts.push_back(text);
    }
    return texts;
}

// a spy connected to a browser stand-in over a real WebSocket of the site (which must
// outlive the pool: the pool's close tells the site's server of its WebSockets)
struct Connected {
    Connected(Site& site, TreeStandIn& tree, Web::Pool& pool, char const* query) {
        spy = new Web::Spy(&tree, &pool, variables(query));
        site.endpoint = spy;
        client = std::make_unique<WsClient>(site.port);
        EXPECT_EQ(client->upgrade("/monitor"), 101);
        EXPECT_TRUE(eventually([this] { return spy->connected(); }));
    }
    Web::Spy* spy = nullptr;
    std::unique_ptr<WsClient> client;
};

// More than one unanswered ping drops the skippable events; the next event that goes
// out is preceded by their number. Pongs bring the events back.
TEST(MessageSpy, LaggingBrowserDropsSkippableEvents) {
    Site site;
    TreeStandIn tree;
    Web::Pool pool;
    Connected browser(site, tree, pool, "");
    Worker worker;
    worker.run([&] {
        Web::Spies spies;
        ASSERT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1000), 1u);
        spies.send(Events::Received("220 ready", 9));
        spies.sleep(1001);
        // one ping unanswered: still sent
        spies.send(Events::Sent("EHLO a\r\n"));
        spies.sleep(1002);
        EXPECT_EQ(browser.spy->unanswered(), 2u);
        for (int i = 0; i < 3; ++i) spies.send(Events::Sent("dropped\r\n"));
        spies.send(Events::Lost());
    });
    auto texts = messages(*browser.client, 4);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], R"({"event":"received","message":"220 ready"})");
    EXPECT_NE(texts[1].find("EHLO a"), std::string::npos) << texts[1];
    EXPECT_EQ(texts[2], R"({"event":"skipped","messages":3})");
    EXPECT_EQ(texts[3], R"({"event":"lost"})");

    // the browser answers both pings: skippable events go out again
    browser.client->send(WsClient::frame(10, ""));
    browser.client->send(WsClient::frame(10, ""));
    ASSERT_TRUE(eventually([&] { return browser.spy->unanswered() == 0; }));
    worker.run([&] {
        Web::Spies spies;
        ASSERT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1003), 1u);
        spies.send(Events::Received("250 back", 8));
    });
    texts = messages(*browser.client, 1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], R"({"event":"received","message":"250 back"})");

    // the close deletes the idle spy
    browser.client.reset();
    EXPECT_TRUE(eventually([&] { return idle(pool) == 0; }));
}

// "interval=10": after a message the spy sleeps ten seconds of the connections' clock:
// new connections pass it by and its holder drops skippable events until a message
// starts at least ten seconds later.
TEST(MessageSpy, IntervalSleepsOnTheConnectionsClock) {
    Site site;
    TreeStandIn tree;
    Web::Pool pool;
    Connected browser(site, tree, pool, "interval=10");
    EXPECT_EQ(browser.spy->interval(), 10);
    Worker first, second;
    first.run([&] {
        Web::Spies spies;
        ASSERT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1000), 1u);
        spies.sleep(1000);
        spies.send(Events::Sent("dropped\r\n"));
        spies.wakeup(1009);
        spies.send(Events::Received("250 dropped", 11));
    });
    EXPECT_EQ(browser.spy->wake(), 1010);
    second.run([&] {
        Web::Spies spies;
        EXPECT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1009.5), 0u);
        ASSERT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9"), 1010), 1u);
        spies.wakeup(1010);
        spies.send(Events::Received("250 kept", 8));
    });
    auto texts = messages(*browser.client, 2);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"event":"skipped","messages":2})");
    EXPECT_EQ(texts[1], R"({"event":"received","message":"250 kept"})");
    browser.client.reset();
    EXPECT_TRUE(eventually([&] { return idle(pool) == 0; }));
}

// The WebSocket closes while a connection holds the spy: what the connection still sends
// goes nowhere, and the spy is deleted when the connection gives it back.
TEST(MessageSpy, CloseWhileHeld) {
    Site site;
    TreeStandIn tree;
    Web::Pool pool;
    Connected browser(site, tree, pool, "to=example.com");
    EXPECT_EQ(tree.holding(groupA), 1);
    Worker worker;
    auto spies = std::make_unique<Web::Spies>();
    worker.run([&] { ASSERT_EQ(take(*spies, pool, out("127.0.0.2", "192.0.2.9", groupA), 1000), 1u); });
    browser.client.reset();
    ASSERT_TRUE(eventually([&] { return browser.spy->closed(); }));
    // still held: not deleted yet
    EXPECT_EQ(tree.holding(groupA), 1);
    worker.run([&] {
        spies->send(Events::Received("250 ok", 6));
        spies->sleep(1001);
        spies->send(Events::Lost());
        spies.reset();
    });
    EXPECT_EQ(tree.holding(groupA), 0);
    EXPECT_EQ(idle(pool), 0u);
}

// A browser that does not read: the events that may not be dropped count against the
// socket's bound; past it the socket is closed, and the holder's give-back deletes the
// spy. The memory stays bounded meanwhile.
TEST(MessageSpy, NonReadingBrowserIsCutOffAtTheBound) {
    Site site;
    TreeStandIn tree;
    Web::Limits limits;
    limits.bytes = 256 << 10;
    Web::Pool pool(limits);
    Web::Spy* spy = new Web::Spy(&tree, &pool, variables("to=example.com"));
    site.endpoint = spy;
    WsClient client(site.port, 4096);
    ASSERT_EQ(client.upgrade("/monitor"), 101);
    ASSERT_TRUE(eventually([&] { return spy->connected(); }));
    Worker worker;
    std::size_t before = resident(), peak = 0;
    worker.run([&] {
        Web::Spies spies;
        ASSERT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9", groupA), 1000), 1u);
        Events::Message big("big");
        big.set("text", Tavolen::JSON::Value(std::string(10000, 'x')));
        for (int i = 0; i < 100000 && !spy->closed(); ++i) {
            spies.send(big);
            if (i % 1000 == 0) peak = std::max(peak, resident());
        }
        EXPECT_TRUE(eventually([&] { return spy->closed(); }, 30));
        EXPECT_EQ(tree.holding(groupA), 1);
    });
    // given back after the close: deleted
    EXPECT_EQ(tree.holding(groupA), 0);
    EXPECT_EQ(idle(pool), 0u);
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t(64) << 20);
}

// A "to" whose domain has no group yet: the spy waits out of the pool and enters it
// with the group; a spy whose WebSocket closed meanwhile goes then; a domain that goes
// without a group closes the spy's WebSocket.
TEST(MessageSpy, WaitsForTheDomainGroup) {
    Site site;
    TreeStandIn tree;
    Web::Pool pool;
    Tavolen::Dns::Hostname name("later.example", false);

    Connected waiting(site, tree, pool, "to=later.example");
    ASSERT_EQ(tree.waiters.size(), 1u);
    EXPECT_EQ(idle(pool), 0u);
    tree.waiters[0].second->onResolved(name, reinterpret_cast<Status::MemberGroup*>(groupB));
    EXPECT_EQ(idle(pool), 1u);
    EXPECT_EQ(tree.holding(groupB), 1);
    Worker worker;
    worker.run([&] {
        Web::Spies spies;
        EXPECT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9", groupA), 1000), 0u);
        EXPECT_EQ(take(spies, pool, out("127.0.0.2", "192.0.2.9", groupB), 1000), 1u);
    });
    waiting.client.reset();
    EXPECT_TRUE(eventually([&] { return idle(pool) == 0 && tree.holding(groupB) == 0; }));

    // closed while it waits: deleted when the group comes
    Connected closing(site, tree, pool, "to=later.example");
    ASSERT_EQ(tree.waiters.size(), 2u);
    closing.client.reset();
    ASSERT_TRUE(eventually([&] { return closing.spy->closed(); }));
    tree.waiters[1].second->onResolved(name, reinterpret_cast<Status::MemberGroup*>(groupB));
    EXPECT_EQ(idle(pool), 0u);
    EXPECT_EQ(tree.holding(groupB), 0);

    // the domain goes without a group: the browser sees the close, the spy goes with it
    Connected abandoned(site, tree, pool, "to=later.example");
    ASSERT_EQ(tree.waiters.size(), 3u);
    tree.waiters[2].second->onAbandoned(name);
    Frame frame;
    ASSERT_TRUE(abandoned.client->next(frame));
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(idle(pool), 0u);
}

// "/monitor" through the web server: logged on, refused while render-enabled is false,
// 400 for variables the spy cannot use (nothing left in the pool), and rendered copies
// only for the browser that render-useragent names.
TEST(MessageSpy, MonitorResource) {
    TreeStandIn tree;
    {
        Stage off(Options{{"render-enabled", "false"}});
        off.pool().spytree(&tree);
        WsClient client(off.port());
        EXPECT_EQ(client.upgrade("/monitor", off.login()), 403);
    }
    Stage stage(Options{{"render-useragent", "Agent/1"}});
    {
        WsClient client(stage.port());
        EXPECT_EQ(client.upgrade("/monitor", stage.login()), 404) << "no tree to find pools and domains in";
    }
    stage.pool().spytree(&tree);
    for (char const* query : {"from=localhost", "render=1&from=name.example"}) {
        WsClient client(stage.port());
        EXPECT_EQ(client.upgrade(std::string("/monitor?") + query, stage.login()), 400) << query;
        EXPECT_EQ(idle(stage.pool()), 0u);
    }
    struct Row {
        char const* query;
        char const* agent;
        bool render;
    };
    std::vector<Row> const rows = {
        {"render=1", "Agent/1", true},
        {"render=1", "Agent/2", false},
        {"render=1", nullptr, false},
        {"render=0", "Agent/1", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.query) + " " + (row.agent ? row.agent : "none"));
        auto browser = std::make_unique<WsClient>(stage.port());
        WsClient& client = *browser;
        std::string lines = stage.login() + (row.agent ? std::string("user-agent: ") + row.agent + "\r\n" : "");
        ASSERT_EQ(client.upgrade(std::string("/monitor?") + row.query, lines), 101);
        ASSERT_TRUE(eventually([&] { return idle(stage.pool()) == 1; }));
        Web::Spy* spy = nullptr;
        {
            std::lock_guard<std::mutex> guard(stage.pool().spies().lock);
            spy = stage.pool().spies().list.front();
        }
        // the answer to the upgrade may come before the WebSocket is handed over
        ASSERT_TRUE(eventually([&] { return spy->connected(); }));
        Web::Spies spies;
        ASSERT_EQ(take(spies, stage.pool(), out("127.0.0.2", "192.0.2.9"), 1000), 1u);
        EXPECT_EQ(spies.wantrender(), row.render);
        EXPECT_EQ(spy->wantsRender(), row.render);
        spies.render(Events::Closed());
        spies.send(Events::Lost());
        auto texts = messages(client, 1);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], row.render ? R"({"event":"closed"})" : R"({"event":"lost"})");
        // back in the pool, then gone with its WebSocket
        spies.detach();
        browser.reset();
        ASSERT_TRUE(eventually([&] { return idle(stage.pool()) == 0; }));
    }
}

} // namespace
