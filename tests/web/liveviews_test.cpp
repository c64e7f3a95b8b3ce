// The views of the running server through the web server: /start without login, the
// connection counts, /mta's refusals before the main loop is asked, empty registries,
// and the address of a cluster member built from records without "url".
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "smtp/shared/connections.h"
#include "web/views/liveviews.h"
#include "stage.h"
#include "webtest.h"

namespace {

using namespace WebTesting;

class Unlimited : public Smtp::Handler {
public:
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

TEST(LiveViews, ClusterMemberAddress) {
    struct Case {
        char const* record;
        unsigned port;
        char const* url;
    };
    std::vector<Case> const cases = {
        {R"({"url":"https://mta1.example:8485/","secure":true,"host":"other"})", 8485, "https://mta1.example:8485/"},
        {R"({"url":""})", 0, ""},
        {R"({"url":17})", 0, "17"},
        {R"({"url":null,"host":"mta1"})", 0, "http://mta1"},
        {R"({"secure":true,"host":"mta1","port":443})", 443, "https://mta1"},
        {R"({"secure":true,"host":"mta1","port":8485})", 8485, "https://mta1:8485"},
        {R"({"secure":false,"host":"mta1","port":80})", 80, "http://mta1"},
        {R"({"secure":false,"host":"mta1","port":443})", 443, "http://mta1:443"},
        {R"({"secure":"no","host":"mta1"})", 0, "https://mta1"},
        {R"({"secure":0,"host":"mta1"})", 0, "http://mta1"},
        {R"({"secure":2,"host":"mta1","port":443})", 443, "https://mta1"},
        {R"({})", 0, "http://"},
    };
    for (auto const& c : cases) {
        Tavolen::JSON::Parsed record(c.record);
        EXPECT_EQ(Web::ClusterData::url(record.value(), c.port), c.url) << c.record;
    }
}

TEST(LiveViews, ThroughTheServer) {
    Stage stage(std::map<std::string, std::string>{});
    auto get = [&](std::string const& target, bool login = true) {
        return stage.send("GET", target, login ? stage.login() : "");
    };
    // no delivery tree behind the server
    EXPECT_EQ(status(get("/mtas")), 404);
    EXPECT_EQ(status(get("/start", false)), 404);

    Tavolen::Event::ThreadLoop loop;
    Unlimited limits;
    Smtp::Connections connections(&loop, 1000, 1000, 1000, &limits);
    connections.connecting += 2;
    connections.connected += 5;
    Web::LiveState live;
    live.connections = &connections;
    live.started = 1700000000.25;
    stage.host().live(&live);

    // /start without login: the construction time with its fraction and the version
    auto start = get("/start", false);
    ASSERT_EQ(status(start), 200) << start;
    EXPECT_EQ(headerOf(start, "content-type"), "application/json");
    Tavolen::JSON::Parsed started(body(start).c_str());
    EXPECT_EQ(started.value()["time"].type(), fjson_type_double);
    EXPECT_DOUBLE_EQ(started.value()["time"].floating(), 1700000000.25);
    EXPECT_STREQ(started.value()["version"].c_str(), POSTVANE_VERSION);

    // every other view needs a login
    for (char const* target : {"/mtas", "/mta?ip=127.0.0.1", "/domains", "/tags", "/cluster", "/connections"})
        EXPECT_EQ(status(get(target, false)), 401) << target;

    Tavolen::JSON::Parsed counts(body(get("/connections")).c_str());
    std::string names;
    counts.value().members([&](char const* name, Tavolen::JSON::Value const& value) {
        names += std::string(name) + "=" + std::to_string(value.numeric()) + " ";
        EXPECT_EQ(value.type(), fjson_type_int);
    });
    EXPECT_EQ(names, "incoming=0 connecting=2 connected=5 ");
    // empty registries, no cluster
    for (char const* target : {"/mtas", "/domains", "/tags", "/cluster"}) {
        auto answer = get(target);
        EXPECT_EQ(status(answer), 200) << target;
        EXPECT_EQ(body(answer), "[]") << target;
    }
    // /mta: a numeric address of either family, else 400; 404 when not active
    for (char const* target : {"/mta", "/mta?ip=", "/mta?ip=localhost", "/mta?ip=10.0.0.256", "/mta?address=10.0.0.1"})
        EXPECT_EQ(status(get(target)), 400) << target;
    EXPECT_EQ(status(get("/mta?ip=10.0.0.1")), 404);
    EXPECT_EQ(status(get("/mta?ip=::1")), 404);
    stage.host().live(nullptr);
}

} // namespace
