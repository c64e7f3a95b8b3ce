#pragma once
// What the HTTP client tests share: a loop on the test thread, a resolver over a private
// hosts file (no name servers), a client context, and a handler that records events.
#include <strings.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "fixture.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/handler.h"
#include "http/client/header.h"

namespace Testing {

class World;

// Writes a request when the connection is available (GET of path, extra header lines)
// and records what follows as "event;" texts, the statuses and the body.
class Recorder : public Tavolen::Browse::Handler {
public:
    explicit Recorder(World& world);

    void onFailed(char const* message) override {
        failure = message;
        finish("failed;");
    }
    void onExpired(Tavolen::Browse::Connection*) override { finish("expired;"); }
    void onAvailable(Tavolen::Browse::Connection* connection) override {
        events += "available;";
        if (available) return available(connection);
        connection->request(method.c_str(), path.data(), path.size());
        for (auto const& line : extra) connection->header(line.c_str());
        connection->emptyline();
    }
    void onHeader(Tavolen::Browse::Connection*, Tavolen::Browse::Header const& header) override {
        statuses.push_back(header.status());
    }
    void onReceived(Tavolen::Browse::Connection*, char const* data, size_t size) override {
        body.append(data, size);
    }
    void onCompleted(Tavolen::Browse::Connection*) override { finish("completed;"); }
    void onLost(Tavolen::Browse::Connection*) override { finish("lost;"); }

    std::string method = "GET";
    std::string path = "/";
    std::vector<std::string> extra;
    std::function<void(Tavolen::Browse::Connection*)> available;

    std::string events;
    std::string failure;
    std::string body;
    std::vector<unsigned> statuses;
    int finals = 0;

private:
    void finish(char const* event);
    World& world_;
};

class World {
public:
    static constexpr char const* defaultHosts =
        "127.0.0.1 localhost mail.example.test www.example.test wrong.test\n"
        "127.0.0.1 h1.test h2.test h3.test h4.test h5.test h6.test h7.test h8.test h9.test h10.test h11.test\n"
        "127.0.0.3 multi.test\n"
        "127.0.0.1 multi.test\n";

    explicit World(char const* caFile = nullptr, std::string const& hosts = defaultHosts) {
        std::ofstream(dir.file("hosts")) << hosts;
        resolver = std::make_unique<DNS::Context>(&libev, nullptr, dir.file("hosts").c_str());
        context = std::make_unique<Tavolen::Browse::Context>(&loop, DNS::Ip("0.0.0.0"), *resolver, nullptr, caFile);
    }
    ~World() {
        context.reset();
        // connections still closing finish on the loop; the guard alone keeps it
        // from waiting longer
        Tick guard(this, false);
        Tavolen::Event::TimerWatcher limit(&loop, &guard, 2.0);
        loop.unref();
        loop.run();
        loop.ref();
        limit.stop();
        resolver.reset();
    }

    // runs the loop until every recorder has its final event; false when the seconds
    // passed first
    bool run(double seconds) {
        if (outstanding == 0) return true;
        Tick guard(this, false);
        Tavolen::Event::TimerWatcher limit(&loop, &guard, seconds);
        expired = false;
        loop.run();
        return !expired && outstanding == 0;
    }

    // calls the function from the loop after the seconds
    void after(double seconds, std::function<void()> function) {
        laters.emplace_back(std::move(function));
        laters.back().watcher = std::make_unique<Tavolen::Event::TimerWatcher>(&loop, &laters.back(), seconds);
    }

    void finished() {
        if (--outstanding == 0) loop.stop();
    }

    Testing::TempDir dir;
    Tavolen::Event::ThreadLoop loop;
    // the resolver's sockets do not keep the loop running
    DNS::LibEv libev{loop.loop(), false};
    std::unique_ptr<DNS::Context> resolver;
    std::unique_ptr<Tavolen::Browse::Context> context;
    int outstanding = 0;
    bool expired = false;

private:
    class Tick : public Tavolen::Event::TimerHandler {
    public:
        Tick(World* world, bool) : world_(world) {}
        void onExpired() override {
            world_->expired = true;
            world_->loop.stop();
        }

    private:
        World* world_;
    };
    class Later : public Tavolen::Event::TimerHandler {
    public:
        explicit Later(std::function<void()> function) : function_(std::move(function)) {}
        void onExpired() override { function_(); }
        std::unique_ptr<Tavolen::Event::TimerWatcher> watcher;

    private:
        std::function<void()> function_;
    };
    std::list<Later> laters;
};

inline Recorder::Recorder(World& world) : world_(world) { ++world.outstanding; }

inline void Recorder::finish(char const* event) {
    events += event;
    if (++finals == 1) world_.finished();
}

} // namespace Testing
