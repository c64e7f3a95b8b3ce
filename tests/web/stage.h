#pragma once
// A management web server on 127.0.0.1 for tests: a temporary web directory and SQLite
// database, a stand-in host that records reload notices, a "main loop" on a thread of
// its own, and settings given as options.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/files/sources.h"
#include "config/sections/web.h"
#include "database/snapshot.h"
#include "fixture.h"
#include "local/tokens.h"
#include "log/delivery/files.h"
#include "sql/core/dsn.h"
#include "web/context/context.h"
#include "web/live/connecthandlers.h"
#include "web/live/pool.h"
#include "web/context/revival.h"
#include "web/server/server.h"
#include "webtest.h"

namespace WebTesting {

// records the reload notices the server asks for
class RecordingHost : public Web::Host {
public:
    Application* application() override { return nullptr; }
    Rabbit::Publishers* publishers() override { return publishers_.load(); }
    // the publishers that injected documents go to (none by default)
    void publishers(Rabbit::Publishers* value) { publishers_.store(value); }
    // what the live views read (none by default: they answer 404); set it while no
    // request runs
    Web::LiveState const* live() override { return live_; }
    void live(Web::LiveState const* state) { live_ = state; }
    void publish(Database::UpdateFlag const& flags) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            notices_.push_back(flags.flags);
        }
        if (forward_) forward_(flags);
    }
    std::vector<uint32_t> notices() {
        std::lock_guard<std::mutex> guard(lock_);
        return notices_;
    }
    // the notices also go there, on the main loop (set before the server starts)
    void forward(std::function<void(Database::UpdateFlag const&)> to) { forward_ = std::move(to); }
    Notifications::Context* notifications() override { return notifications_.load(); }
    void notifications(Notifications::Context* value) { notifications_.store(value); }
    // each revival as "local domain|-> remote|-" with whether it ran on the main loop's
    // thread ("main"), as that thread is known from `mainThread`
    void revive(Web::Revival const& revival) override {
        std::string text = std::string(DNS::Printable(revival.local).data()) + " " +
                           (revival.domain ? revival.domain->ascii() : "-") + " " +
                           (revival.remote ? DNS::Printable(*revival.remote).data() : "-");
        std::lock_guard<std::mutex> guard(lock_);
        revivals_.push_back(text + (std::this_thread::get_id() == main_ ? " main" : " elsewhere"));
    }
    std::vector<std::string> revivals() {
        std::lock_guard<std::mutex> guard(lock_);
        return revivals_;
    }
    void mainThread(std::thread::id id) {
        std::lock_guard<std::mutex> guard(lock_);
        main_ = id;
    }

private:
    std::mutex lock_;
    std::vector<uint32_t> notices_;
    std::vector<std::string> revivals_;
    std::thread::id main_;
    std::function<void(Database::UpdateFlag const&)> forward_;
    std::atomic<Rabbit::Publishers*> publishers_{nullptr};
    std::atomic<Notifications::Context*> notifications_{nullptr};
    Web::LiveState const* live_ = nullptr;
};

// a loop on a thread of its own, kept running until stopped; a loop that does not stop
// within `stopSeconds` of being asked ends the test process with a message saying so
// (its thread cannot be joined, and its objects cannot go while it runs)
class MainThread : private Tavolen::Event::SyncHandler, private Tavolen::Event::TimerHandler {
public:
    static constexpr int stopSeconds = 60;

    MainThread() : keeper_(&loop_, this, 3600, 3600), stopper_(&loop_, this) {}
    ~MainThread() { stop(); }
    Tavolen::Event::Loop* loop() { return &loop_; }
    // the loop's thread once started
    std::thread::id id() const { return thread_.get_id(); }
    void start() {
        if (thread_.joinable()) return;
        ended_ = false;
        thread_ = std::thread([this] {
            loop_.run();
            std::lock_guard<std::mutex> guard(lock_);
            ended_ = true;
            endedSignal_.notify_all();
        });
    }
    void stop() {
        if (!thread_.joinable()) return;
        stopper_.synchronize();
        std::unique_lock<std::mutex> guard(lock_);
        if (!endedSignal_.wait_for(guard, std::chrono::seconds(stopSeconds), [this] { return ended_; })) {
            std::fprintf(stderr, "the test's main loop did not stop within %d s of being asked to: aborting\n",
                         stopSeconds);
            std::fflush(stderr);
            std::abort();
        }
        guard.unlock();
        thread_.join();
    }

private:
    void onSynchronize() override {
        keeper_.stop();
        loop_.stop();
    }
    Tavolen::Event::ThreadLoop loop_;
    Tavolen::Event::TimerWatcher keeper_;
    Tavolen::Event::SyncWatcher stopper_;
    std::mutex lock_;
    std::condition_variable endedSignal_;
    bool ended_ = false;
    std::thread thread_;
};

class Stage {
public:
    // options beyond the defaults (www-ip 127.0.0.1, a free www-port, the temporary
    // web directory, an access log file in the temporary directory); the database is a
    // fresh SQLite file unless a prepared one is named; the configuration, when given,
    // gives the server's identifier; the server's main loop is the stage's own unless
    // another is given (the process's main loop, which the test then runs); adjust, when
    // given, changes the server's setup last (its bounds, say)
    explicit Stage(std::map<std::string, std::string> const& options, Web::Tables tables = Web::Tables(),
                   bool startMain = true, std::string const& database = std::string(),
                   std::function<std::unique_ptr<Tavolen::Dns::Context>()> resolver = nullptr,
                   Config::File const* file = nullptr, Tavolen::Event::Loop* mainLoop = nullptr,
                   std::function<void(Web::Server::Setup&)> const& adjust = nullptr)
        : options_(Config::variables, Config::booleans) {
        port_ = freePort();
        std::string www = dir_.file("www");
        std::string command = "mkdir -p " + www + " && printf 'index' > " + www + "/index.html && printf 'hello' > " +
                              www + "/hello.txt && printf 'secret' > " + dir_.file("outside.txt") + " && ln -s " +
                              dir_.file("outside.txt") + " " + www + "/link.txt";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot prepare the web directory");
        dsn_ = database;
        if (dsn_.empty()) {
            dsn_ = "sqlite://" + dir_.file("config.db");
            prepare(dsn_);
        }
        std::map<std::string, std::string> all = {{"www-ip", "127.0.0.1"},
                                                  {"www-port", std::to_string(port_)},
                                                  {"www-dir", www},
                                                  {"www-log", dir_.file("access.log")},
                                                  {"www-bin-log", dir_.file("access.bin")},
                                                  {"www-auth", "hardcoded://admin:secret"}};
        for (auto const& [key, value] : options) all[key] = value;
        std::vector<std::string> args = {"postvane"};
        for (auto const& [key, value] : all) args.push_back("--" + key + "=" + value);
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        if (!options_.parse(int(args.size()), argv.data())) throw std::runtime_error("bad options");
        Config::Proxy proxy(&options_);
        web_ = std::make_unique<Config::Web>(dir_.path(), proxy, false);
        sql_ = std::make_unique<Tavolen::Sql::Dsn>(dsn_);
        setup_.dsn = sql_.get();
        setup_.files = &files_;
        setup_.snapshot = snapshot({{"good-token", "robot"}, {"long-token", std::string(300, 'u')}});
        setup_.tables = tables;
        setup_.file = file;
        setup_.delays.first = 0.5;
        setup_.delays.cap = 1;
        setup_.clock = &clock_;
        setup_.resolver = std::move(resolver);
        setup_.file = file;
        clock_.set(ev_time());
        if (adjust) adjust(setup_);
        server_ = std::make_unique<Web::Server>(mainLoop ? mainLoop : main_.loop(), &host_, pool_, *web_, setup_);
        if (startMain) main_.start();
    }
    ~Stage() {
        main_.stop();
        server_.reset();
    }

    // a snapshot whose REST tokens are these (token → name)
    static std::shared_ptr<Database::Snapshot> snapshot(std::map<std::string, std::string> tokens) {
        return snapshot(std::make_shared<Local::Tokens const>(std::move(tokens)));
    }
    // a snapshot with these REST tokens (as read from a database)
    static std::shared_ptr<Database::Snapshot> snapshot(std::shared_ptr<Local::Tokens const> tokens) {
        Database::Holder<Local::Addresses> addresses;
        Database::Holder<DKIM::Settings> dkim;
        Database::Holder<Local::DNS> dns;
        Database::Holder<Capacity::Settings> capacities;
        Database::Holder<Local::Pools> pools;
        Database::Holder<Responses::Settings> responses;
        Database::Holder<Rewrites::Settings> rewrites;
        Database::Holder<Local::Names> names;
        Database::Holder<Local::ExternalMtas> externalmtas;
        Database::Holder<Local::MxPatternGroups> mxpatterngroups;
        Database::Holder<Local::IpRangeGroups> iprangegroups;
        Database::Holder<Local::Pauses> pauses;
        Database::Holder<Local::Errors> errors;
        Database::Holder<Local::Tokens> held(std::move(tokens));
        Database::Holder<Local::Suppressions> suppressions;
        Database::Holder<Notifications::Settings> notifications;
        return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                    externalmtas, mxpatterngroups, iprangegroups, pauses, errors, held,
                                                    suppressions, notifications);
    }

    std::string request(std::string const& text, double seconds = 20, char const* from = nullptr) {
        return exchange(port_, text, seconds, from);
    }
    // a request line with Host and "connection: close", extra header lines and a body
    std::string send(std::string const& method, std::string const& target, std::string const& lines = "",
                     std::string const& body = "", char const* from = nullptr) {
        std::string text = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + lines;
        if (lines.find("connection:") == std::string::npos) text += "connection: close\r\n";
        if (!body.empty() || method == "POST" || method == "DELETE")
            text += "content-length: " + std::to_string(body.size()) + "\r\n";
        return request(text + "\r\n" + body, 20, from);
    }
    // a session cookie of a fresh login of the user
    std::string login(std::string const& user = "admin") {
        return cookie(server_->sessions().add(user).token);
    }

    int port() const { return port_; }
    Web::Server& server() { return *server_; }
    RecordingHost& host() { return host_; }
    MainThread& main() { return main_; }
    Web::Pool& pool() { return pool_; }
    ManualClock& clock() { return clock_; }
    std::string const& dsn() const { return dsn_; }
    Testing::TempDir const& dir() const { return dir_; }
    void stop() {
        main_.stop();
        server_.reset();
    }
    // the requests from now on use this database (the sessions keep theirs); call it
    // while no request runs
    void database(std::string const& dsn) { *sql_ = Tavolen::Sql::Dsn(dsn); }

private:
    Testing::TempDir dir_;
    Tavolen::Toolbox::Options options_;
    int port_ = 0;
    std::string dsn_;
    std::unique_ptr<Config::Web> web_;
    std::unique_ptr<Tavolen::Sql::Dsn> sql_;
    Log::Files files_;
    RecordingHost host_;
    ManualClock clock_;
    Web::Server::Setup setup_;
    MainThread main_;
    // after the main loop: the monitors it still holds leave their nodes on that loop
    Web::Pool pool_;
    std::unique_ptr<Web::Server> server_;
};

} // namespace WebTesting
