// The live monitor of "/events" over real loopback WebSockets: through the management
// web server (login, origin, the hand-off to the main loop) against a stand-in tree on
// the settable clock, and on its own with the test thread as the main loop where the
// order of a close and the main loop's turn matters.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "http/server/header.h"
#include "stage.h"
#include "treestandin.h"
#include "web/live/livemonitor.h"
#include "web/live/pool.h"
#include "wsclient.h"
#include "wssite.h"

namespace {

using namespace WebTesting;

// runs the function on the stage's main loop and waits for it
void onMain(Stage& stage, std::function<void()> function) {
    auto instruction = stage.server().context()->application([&function](Application*) { function(); });
    ASSERT_TRUE(instruction->wait(20));
}

// a stage whose pool watches the stand-in tree (which must outlive it)
std::unique_ptr<Stage> staged(TestNodes& nodes, std::map<std::string, std::string> const& options = {},
                              std::function<void(Web::Server::Setup&)> const& adjust = nullptr) {
    auto stage = std::make_unique<Stage>(options, Web::Tables(), true, std::string(), nullptr, nullptr, nullptr, adjust);
    Stage* made = stage.get();
    onMain(*stage, [&] {
        nodes.attach(made->main().loop());
        made->pool().nodes(&nodes);
    });
    return stage;
}

struct Event {
    std::string text;
    Tavolen::JSON::Value json;
    std::string kind() const { return json.get("event").str(); }
    std::string node() const { return json.get("node").str(); }
};

Event next(WsClient& client, double seconds = 20) {
    bool ok = false;
    Event event;
    event.text = client.message(ok, seconds);
    if (ok) event.json = Tavolen::JSON::parse(event.text.data(), event.text.size());
    return event;
}

// No variables: the root's state, the lists, the last 60 seconds replayed, then the
// live seconds only.
TEST(LiveMonitor, EventsWithoutVariables) {
    TestNodes nodes;
    auto stage = staged(nodes);
    WsClient client(stage->port());
    ASSERT_EQ(client.upgrade("/events", stage->login()), 101);

    Event state = next(client);
    EXPECT_EQ(state.kind(), "state") << state.text;
    EXPECT_EQ(state.node(), "root");
    // the pools (the default pool last), then the sending addresses; one that cannot be
    // printed is left out; a host name not found is null
    struct Listed {
        char const* event;
        char const* from;
        char const* name;
        long pool;
        char const* state;
    };
    std::vector<Listed> const listed = {
        {"pool", "1", "one", 1, nullptr},
        {"pool", "0", "default", 0, nullptr},
        {"mta", "127.0.0.2", "mx.example", 1, "ok"},
        {"mta", "127.0.0.3", nullptr, 0, "unknown"},
    };
    for (auto const& row : listed) {
        Event event = next(client);
        ASSERT_EQ(event.kind(), row.event) << event.text;
        EXPECT_EQ(event.json.get("from").str(), row.from) << event.text;
        if (std::string(row.event) == "pool") {
            EXPECT_EQ(event.json.get("pool").numeric(), row.pool) << event.text;
        } else {
            EXPECT_EQ(event.json.get("mta").str(), row.from) << event.text;
            EXPECT_EQ(event.json.get("pool_id").numeric(), row.pool) << event.text;
            EXPECT_EQ(event.json.get("state").str(), row.state) << event.text;
        }
        if (row.name) EXPECT_EQ(event.json.get("name").str(), row.name) << event.text;
        else EXPECT_EQ(event.json.get("name").type(), fjson_type_null) << event.text;
    }
    for (int64_t second = TestNodes::start - 60; second < TestNodes::start; ++second) {
        Event event = next(client);
        ASSERT_EQ(event.kind(), "counters") << event.text;
        EXPECT_EQ(event.json.get("second").numeric(), second) << event.text;
        EXPECT_TRUE(event.json.get("history").boolean()) << event.text;
    }
    EXPECT_EQ(nodes.monitors().load(), 1u);
    // the clock moves on: live seconds, one after the other, never history again
    onMain(*stage, [&] { nodes.clock().advance(3); });
    std::vector<int64_t> live;
    while (live.empty() || live.back() < TestNodes::start + 2) {
        Event event = next(client, 10);
        ASSERT_EQ(event.kind(), "counters") << event.text;
        EXPECT_FALSE(event.json.get("history").boolean()) << event.text;
        live.push_back(event.json.get("second").numeric());
        if (live.size() > 1) {
            ASSERT_EQ(live.back(), live[live.size() - 2] + 1);
        }
    }
    EXPECT_LE(live.front(), TestNodes::start);
}

// The monitor is built on the main loop, which answers the upgrade: while the main loop
// is busy the web thread serves everyone else, and the upgrade gets its WebSocket once
// the main loop comes to it; one whose client has gone by then leaves no monitor.
TEST(LiveMonitor, AnUpgradeNeverHoldsTheWebThread) {
    TestNodes nodes;
    auto stage = staged(nodes);
    auto busy = [&] {
        stage->server().context()->application([](Application*) { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    };
    busy();
    int upgraded = 0;
    std::string first;
    std::thread waiting([&] {
        WsClient client(stage->port());
        upgraded = client.upgrade("/events", stage->login());
        if (upgraded == 101) first = next(client).kind();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status(stage->send("GET", "/loggedon")), 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    waiting.join();
    EXPECT_EQ(upgraded, 101);
    EXPECT_EQ(first, "state");
    ASSERT_TRUE(eventually([&] { return stage->pool().monitors() == 0; }, 10));
    // a client that goes before the main loop builds its monitor
    busy();
    {
        WsClient client(stage->port());
        client.send("GET /events HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n" +
                    stage->login() + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(eventually([&] { return stage->pool().monitors() == 0; }, 10));
    EXPECT_EQ(nodes.monitors().load(), 0u);
}

// Which node a query watches, by the first state event.
TEST(LiveMonitor, NodeChoice) {
    struct Row {
        char const* query;
        char const* node;
        char const* tag;
    };
    std::vector<Row> const rows = {
        {"", "root", nullptr},
        {"?from=&to=&tag=", "root", nullptr},
        {"?from=1", "pool:1", nullptr},
        // read as a number: the default pool, since 0.0.0.0 is no sending address
        {"?from=0", "pool:0", nullptr},
        {"?from=9", "root", nullptr},
        {"?from=127.0.0.2", "mta:127.0.0.2", nullptr},
        {"?from=127.0.0.9", "root", nullptr},
        {"?to=192.0.2.1", "ip:192.0.2.1", nullptr},
        {"?from=1&to=192.0.2.1", "pool:1>ip:192.0.2.1", nullptr},
        {"?from=127.0.0.2&to=2001:db8::1", "mta:127.0.0.2>ip:2001:db8::1", nullptr},
        {"?to=known.example", "group:known", nullptr},
        {"?from=1&to=known.example", "pool:1>group:known", nullptr},
        {"?from=127.0.0.2&to=known.example&smarthost", "mta:127.0.0.2>group:smart", nullptr},
        {"?to=known.example&smarthost=0", "group:smart", nullptr},
        {"?to=known.example&tag=newsletter", "group:known", "newsletter"},
        {"?to=bad..name", "root", nullptr},
        {"?from=1&to=bad..name", "pool:1", nullptr},
        {"?from=127.0.0.3&to=bad..name&tag=x", "mta:127.0.0.3", "x"},
    };
    TestNodes nodes;
    auto stage = staged(nodes);
    for (auto const& row : rows) {
        WsClient client(stage->port());
        ASSERT_EQ(client.upgrade(std::string("/events") + row.query, stage->login()), 101) << row.query;
        Event state = next(client);
        EXPECT_EQ(state.kind(), "state") << row.query;
        EXPECT_EQ(state.node(), row.node) << row.query;
        if (row.tag) EXPECT_EQ(state.json.get("tag").str(), row.tag) << row.query;
        else EXPECT_FALSE(state.json.contains("tag")) << row.query;
    }
    std::vector<bool> smarthosts;
    onMain(*stage, [&] { smarthosts = nodes.smarthosts; });
    EXPECT_EQ(smarthosts, (std::vector<bool>{false, false, true, true, false}));
    // every monitor goes with its WebSocket
    EXPECT_TRUE(eventually([&] { return nodes.monitors().load() == 0; }));
    std::size_t watchers = 1;
    onMain(*stage, [&] { watchers = nodes.watchers(); });
    EXPECT_EQ(watchers, 0u);
}

// A domain whose group is not known yet: the lists come at once, the node once the group
// is installed, with its history (looked up then: a sending address gone meanwhile
// leaves the group itself); a domain that goes without a group leaves the root.
TEST(LiveMonitor, UnknownGroupWaits) {
    TestNodes nodes;
    auto stage = staged(nodes);
    auto waiting = [&](std::size_t expected) {
        std::size_t count = 0;
        return eventually([&] {
            onMain(*stage, [&] { count = nodes.waiting(); });
            return count == expected;
        });
    };
    auto state = [](WsClient& client) {
        Event event = next(client);
        while (event.kind() != "state" && !event.text.empty()) event = next(client);
        return event;
    };

    WsClient abandoned(stage->port());
    ASSERT_EQ(abandoned.upgrade("/events?to=later.example", stage->login()), 101);
    Event first = next(abandoned);
    EXPECT_EQ(first.kind(), "pool") << first.text;
    ASSERT_TRUE(waiting(1));
    onMain(*stage, [&] { nodes.abandon(); });
    EXPECT_EQ(state(abandoned).node(), "root");

    WsClient resolved(stage->port());
    ASSERT_EQ(resolved.upgrade("/events?from=1&to=later.example&tag=t", stage->login()), 101);
    ASSERT_TRUE(waiting(1));
    // the sending address it names goes while the group is awaited: the group itself
    WsClient left(stage->port());
    ASSERT_EQ(left.upgrade("/events?from=127.0.0.3&to=later.example", stage->login()), 101);
    ASSERT_TRUE(waiting(2));
    onMain(*stage, [&] {
        nodes.gone.insert("127.0.0.3");
        nodes.resolve();
    });
    EXPECT_EQ(state(left).node(), "group:later");
    Event event = state(resolved);
    EXPECT_EQ(event.node(), "pool:1>group:later");
    EXPECT_EQ(event.json.get("tag").str(), "t");
    Event history = next(resolved);
    EXPECT_EQ(history.kind(), "counters") << history.text;
    EXPECT_TRUE(history.json.get("history").boolean());
    EXPECT_EQ(history.json.get("tag").str(), "t");
}

// Refusals of "/events" and "/monitor" by the server's rules.
TEST(LiveMonitor, Refusals) {
    struct Row {
        char const* name;
        std::map<std::string, std::string> options;
        char const* target;
        bool login;
        char const* lines;
        int status;
    };
    std::vector<Row> const rows = {
        {"not logged on", {}, "/events", false, "", 404},
        {"a page of another site", {}, "/events", true, "origin: http://127.0.0.1:1\r\n", 403},
        {"management only", {{"www-management-only", "true"}}, "/events", true, "", 404},
        {"rendering off", {{"render-enabled", "false"}}, "/monitor", true, "", 403},
        {"rendering off, events still", {{"render-enabled", "false"}}, "/events", true, "", 101},
    };
    for (auto const& row : rows) {
        TestNodes nodes;
        auto stage = staged(nodes, row.options);
        WsClient client(stage->port());
        std::string lines = std::string(row.lines) + (row.login ? stage->login() : "");
        EXPECT_EQ(client.upgrade(row.target, lines), row.status) << row.name;
    }
}

// WebSockets hold no connection slot: far more of them than www-connections are open
// while pages and logins are still answered; they have bounds of their own, per login
// (429) and in all.
TEST(LiveMonitor, WebSocketsLeaveTheConnectionSlots) {
    TestNodes nodes;
    auto stage = staged(nodes, {{"www-connections", "4"}});
    std::size_t const each = Web::Server::Setup().websocketsPerLogin;
    std::string const session = stage->login();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t i = 0; i < each; ++i) {
        clients.push_back(std::make_unique<WsClient>(stage->port()));
        ASSERT_EQ(clients.back()->upgrade("/events", session, 10), 101) << i;
    }
    EXPECT_EQ(status(stage->send("GET", "/hello.txt")), 200);
    EXPECT_EQ(status(stage->send("POST", "/login", "content-type: application/x-www-form-urlencoded\r\n",
                                 "username=admin&password=secret")),
              200);
    // one more of the same login is refused; another login still gets one
    WsClient over(stage->port());
    EXPECT_EQ(over.upgrade("/events", session, 10), 429);
    WsClient other(stage->port());
    EXPECT_EQ(other.upgrade("/events", stage->login(), 10), 101);
    // a closed one gives its place back
    clients.pop_back();
    bool admitted = false;
    for (int i = 0; i < 100 && !admitted; ++i) {
        WsClient again(stage->port());
        admitted = again.upgrade("/events", session, 10) == 101;
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(admitted);
}

// one client address holds no more WebSockets than its share, however many logins it
// has: another operator's live page opens
TEST(LiveMonitor, OneAddressTakesOnlyItsShareOfTheWebSockets) {
    TestNodes nodes;
    auto stage = staged(nodes);
    Web::Server::Setup const defaults;
    std::size_t const each = defaults.websocketsPerLogin, share = defaults.websocketsPerClient;
    ASSERT_EQ(share % each, 0u);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (std::size_t login = 0; login < share / each; ++login) {
        std::string const session = stage->login();
        for (std::size_t i = 0; i < each; ++i) {
            clients.push_back(std::make_unique<WsClient>(stage->port()));
            ASSERT_EQ(clients.back()->upgrade("/events", session, 10), 101) << login << " " << i;
        }
    }
    // a further login of the same address is refused; another address still opens
    WsClient over(stage->port());
    EXPECT_EQ(over.upgrade("/events", stage->login(), 10), 429);
    WsClient other(stage->port(), 0, "127.0.0.2");
    EXPECT_EQ(other.upgrade("/events", stage->login(), 10), 101);
}

// the close code of the first close frame, skipping other frames; 0 when none came
int closeCode(WsClient& client, double seconds = 20) {
    Frame frame;
    while (client.next(frame, seconds))
        if (frame.opcode == 8)
            return frame.payload.size() >= 2
                       ? (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1])
                       : 0;
    return 0;
}

// WebSockets from 50 addresses, four each (within their bounds), would fill the total
// twice over: a newcomer whose address holds fewer takes the place of the oldest socket
// of an address that holds most (one that holds as many as the rest but one is
// refused, 503), so every address keeps its share and the operator's live view from
// another address opens, and is served
TEST(LiveMonitor, SocketsFromManyAddressesLeaveTheOperatorAPlace) {
    TestNodes nodes;
    auto stage = staged(nodes, {}, [](Web::Server::Setup& setup) {
        setup.websockets = 100;
        setup.websocketsPerLogin = 4;
        setup.websocketsPerClient = 4;
    });
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int address = 1; address <= 50; ++address) {
        std::string const from = "127.0.2." + std::to_string(address), session = stage->login();
        int opened = 0;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<WsClient>(stage->port(), 0, from.c_str()));
            int code = clients.back()->upgrade("/events", session, 10);
            if (code == 101) ++opened;
            else EXPECT_EQ(code, 503) << from << " " << i;
        }
        // the first 25 addresses fill the total, each later one takes at least its share
        EXPECT_GE(opened, 2) << from;
    }
    WsClient operatorView(stage->port(), 0, "127.0.0.2");
    ASSERT_EQ(operatorView.upgrade("/events", stage->login(), 10), 101);
    EXPECT_EQ(next(operatorView).kind(), "state");
    // the first address gave way first: its oldest socket is closed (1008)
    EXPECT_EQ(closeCode(*clients.front()), 1008);
}

// A live page ends with its credential: the session's at logout or expiry, the token's
// when a new snapshot no longer holds it (1008); another login's page goes on.
TEST(LiveMonitor, SocketsEndWithTheirCredential) {
    TestNodes nodes;
    auto stage = staged(nodes);
    std::string const session = stage->login(), other = stage->login();
    WsClient bySession(stage->port()), byToken(stage->port()), byOther(stage->port());
    ASSERT_EQ(bySession.upgrade("/events", session), 101);
    ASSERT_EQ(byToken.upgrade("/events", "authorization: Bearer good-token\r\n"), 101);
    ASSERT_EQ(byOther.upgrade("/events", other), 101);
    ASSERT_EQ(next(bySession).kind(), "state");
    ASSERT_EQ(next(byToken).kind(), "state");
    ASSERT_EQ(next(byOther).kind(), "state");

    std::string answer = stage->send("POST", "/logout", session + "content-type: application/x-www-form-urlencoded\r\n");
    ASSERT_EQ(status(answer), 303) << answer;
    EXPECT_EQ(closeCode(bySession), 1008);

    onMain(*stage, [&] { stage->server().context()->snapshot(Stage::snapshot({{"another-token", "robot"}})); });
    EXPECT_EQ(closeCode(byToken), 1008);

    // a session that expires (the expiry tick's call, with the stage's clock) ends its
    // page as well; a session made after it goes on
    WsClient byExpiring(stage->port());
    ASSERT_EQ(byExpiring.upgrade("/events", other), 101);
    ASSERT_EQ(next(byExpiring).kind(), "state");
    stage->clock().advance(86400 + 1);
    std::string const later = stage->login();
    WsClient byLater(stage->port());
    ASSERT_EQ(byLater.upgrade("/events", later), 101);
    ASSERT_EQ(next(byLater).kind(), "state");
    stage->server().sessions().expire(stage->clock().now());
    EXPECT_EQ(closeCode(byExpiring), 1008);
    EXPECT_EQ(closeCode(byOther), 1008);

    // the later page still hears the clock
    onMain(*stage, [&] { nodes.clock().advance(2); });
    bool live = false;
    for (int i = 0; i < 200 && !live; ++i) {
        Event event = next(byLater, 10);
        if (event.kind().empty()) break;
        live = event.kind() == "counters" && !event.json.get("history").boolean();
    }
    EXPECT_TRUE(live);
}

// Stopping the server with monitors open: prompt, every client told (1001), no monitor
// left on any node.
TEST(LiveMonitor, StoppingWithOpenMonitorsIsPrompt) {
    TestNodes nodes;
    auto stage = staged(nodes);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (char const* query : {"", "?from=1", "?to=known.example&tag=a"}) {
        clients.push_back(std::make_unique<WsClient>(stage->port()));
        ASSERT_EQ(clients.back()->upgrade(std::string("/events") + query, stage->login()), 101);
        EXPECT_EQ(next(*clients.back()).kind(), "state");
    }
    auto begin = std::chrono::steady_clock::now();
    stage.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    for (auto& client : clients) {
        Frame frame;
        while (client->next(frame, 5) && frame.opcode != 8) {
        }
        EXPECT_EQ(frame.opcode, 8);
        EXPECT_EQ(frame.payload, std::string("\x03\xe9", 2));
    }
    EXPECT_EQ(nodes.monitors().load(), 0u);
    EXPECT_EQ(nodes.watchers(), 0u);
}

// The monitor on its own, the test thread as its main loop.
class Alone : public ::testing::Test {
protected:
    void SetUp() override {
        nodes.attach(&main);
        pool = std::make_unique<Web::Pool>(limits);
        pool->nodes(&nodes);
        monitor = new Web::LiveMonitor(&nodes, *pool, Tavolen::Httpd::Variables());
        site.endpoint = monitor;
    }
    void TearDown() override {
        pool->close();
        site.stop();
        pool.reset();
    }
    // turns of the main loop until the condition holds (at most the seconds)
    bool turn(std::function<bool()> const& condition, double seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            ev_run(main.loop(), EVRUN_NOWAIT);
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    Tavolen::Event::ThreadLoop main;
    TestNodes nodes;
    Web::Limits limits;
    std::unique_ptr<Web::Pool> pool;
    Site site;
    Web::LiveMonitor* monitor = nullptr;
};

// The WebSocket closes before the main loop has had its turn: the monitor subscribes
// once all the same, then goes; nothing is left watched or counted.
TEST_F(Alone, CloseBeforeSubscribingLeavesNoMonitor) {
    {
        WsClient client(site.port);
        ASSERT_EQ(client.upgrade("/ws?from=1"), 101);
        client.send(WsClient::frame(8, std::string("\x03\xe8", 2)));
        Frame frame;
        ASSERT_TRUE(client.next(frame));
        EXPECT_EQ(frame.opcode, 8);
    }
    ASSERT_TRUE(eventually([&] { return monitor->references() == 0; }));
    EXPECT_EQ(nodes.node("pool:1")->joined, 0);
    ASSERT_TRUE(turn([&] { return pool->monitors() == 0; }));
    EXPECT_EQ(nodes.node("pool:1")->joined, 1);
    EXPECT_EQ(nodes.watchers(), 0u);
    EXPECT_EQ(nodes.monitors().load(), 0u);
}

// A browser that stops reading: the monitor's socket is closed at the cap and the
// monitor released, while memory stays bounded.
class AloneWithSmallBounds : public Alone {
protected:
    AloneWithSmallBounds() {
        limits.bytes = 256 << 10;
    }
};

TEST_F(AloneWithSmallBounds, SlowReaderReleasesTheMonitor) {
    WsClient client(site.port, 4096);
    ASSERT_EQ(client.upgrade("/ws"), 101);
    TestNode* root = nodes.node("root");
    ASSERT_TRUE(turn([&] { return root->subscribers().size() == 1; }));
    Events::Message big("big");
    big.set("data", Tavolen::JSON::Value(std::string(10000, 'x')));
    std::size_t before = resident(), peak = 0;
    bool released = turn([&] {
        for (int i = 0; i < 200 && pool->monitors(); ++i) root->notify(big);
        peak = std::max(peak, resident());
        return pool->monitors() == 0;
    }, 60);
    EXPECT_TRUE(released);
    EXPECT_EQ(root->subscribers().size(), 0u);
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t(64) << 20);
}

} // namespace
