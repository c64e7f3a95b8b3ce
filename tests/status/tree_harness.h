#pragma once
// The delivery tree composed the way the application composes it: a configuration
// snapshot from a fresh SQLite configuration database, the wired registries, the root,
// the SMTP worker pool and a message source whose jobs run on that pool; a broker
// connection when the test gives one. The test
// thread runs the main loop. What the source is told (acknowledgements, results)
// arrives on worker threads as well and is kept under a lock.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "../config/settings.h"
#include "../email/emailsettings.h"
#include "../network/daemon.h"
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "configdb.h"
#include "email/message/message.h"
#include "smtp/shared/connections.h"
#include "status/root/root.h"
#include "status/wiring/wiredregistries.h"
#include "threads/context.h"
#include "threads/pool.h"

namespace {

// the outbox consumer as the tree's messages see it: jobs go to the worker pool, the
// rest is recorded
class Source : public Email::Handler {
public:
    void ack(unsigned long tag) override { note("ack " + std::to_string(tag)); }
    void reject(unsigned long tag) override { note("reject " + std::to_string(tag)); }
    int type() const override { return 0; }
    void onJob(Threads::Worker* worker) override { pool->get()->transfer(worker); }
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool retry, long) override {
        note(std::string("outbox") + (retry ? " retry" : ""), message);
    }
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {
        note("dsn");
    }
    void toFailures(std::shared_ptr<Email::Message> const& message) override { note("failures", message); }
    void toSuccess(std::shared_ptr<Email::Message> const& message) override { note("success", message); }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // the documents handed to the results queues
    std::vector<std::string> documents() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return documents_;
    }
    bool heard(std::string const& call) const {
        auto list = calls();
        return std::find(list.begin(), list.end(), call) != list.end();
    }

    Threads::Pool* pool = nullptr;

private:
    void note(std::string call, std::shared_ptr<Email::Message> const& message = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
        if (message) documents_.push_back(message->document().str());
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> documents_;
};

class Unlimited : public Smtp::Handler {
public:
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

class Harness : public Tavolen::Event::TimerHandler {
public:
    // every local address gets a configured host name ("sender<n>.test", 127.0.0.1
    // "sender.test"), so sending addresses are made without lookups
    explicit Harness(StatusTest::ConfigDb& db) : db_(db) {
        std::ofstream(dir_.file("resolv.conf")) << "";
        std::ofstream(dir_.file("hosts")) << "";
        int n = 0;
        for (auto const& address : ips_) {
            std::string name = address == Tavolen::Dns::IpAddress("127.0.0.1") ? "sender.test"
                                                                              : "sender" + std::to_string(++n) + ".test";
            db_.run("insert into mtanames (ip, name) values ('" + std::string(DNS::Printable(address).data()) +
                    "', '" + name + "')");
        }
    }
    virtual ~Harness() { stop(); }

    // builds the tree from the database as it is now
    void start() {
        config_ = settings_.read(
            {"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()), "--smtp-threads=2"});
        auto snapshot = db_.snapshot();
        pool_ = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config_, snapshot);
        source.pool = pool_.get();
        Status::WiredRegistries::Settings wiring;
        wiring.connections = &connections;
        registries_ = std::make_unique<Status::WiredRegistries>(ips_, wiring);
        Status::Root::Settings settings;
        settings.resolvconf = dir_.file("resolv.conf");
        settings.hosts = dir_.file("hosts");
        root_ = std::make_unique<Status::Root>(&loop, rabbit, settings, snapshot, nullptr, registries_.get());
    }

    // lets go of everything, waits for the slots to end, then takes the tree down. A
    // slot busy at the release goes idle after it and stays open for its idle time (no
    // limit in some of the tests' rows): each poll lets go of what went idle since
    void stop() {
        if (!root_) return;
        run([this] {
            root_->release(true);
            return connections.outgoing() == 0;
        }, 60);
        root_.reset();
        registries_.reset();
        pool_.reset();
    }

    std::shared_ptr<Email::Message> message(std::string const& recipient, std::string const& extra = "") {
        std::string document = R"({"envelope":"from@example.com","recipient":")" + recipient +
                               R"(","mime":"From: from@example.com\r\nTo: )" + recipient +
                               R"(\r\nSubject: Hello\r\n\r\nbody\r\n")" + extra + "}";
        return read(document);
    }
    // a document as the outbox consumer reads it (taken at the loop's time, its deadline
    // fixed on the tree's clock)
    std::shared_ptr<Email::Message> read(std::string const& document) {
        auto message = std::make_shared<Email::Message>(&source, email_.rabbit(), email_.email(), loop.now(),
                                                        Tavolen::JSON::Parsed(document).value(), ++tag_, 0);
        message->read(Status::Clock::steady());
        return message;
    }

    // runs the main loop until the condition holds (checked every 20 ms) or the time is
    // up; whether it held
    template <typename Condition>
    bool run(Condition const& condition, double seconds = 60) {
        if (condition()) return true;
        check_ = condition;
        Tavolen::Event::TimerWatcher poll(&loop, this, 0.02, 0.02);
        // a duration: the wall clock may be set while it runs
        deadline_ = Tavolen::Event::Loop::monotonic() + seconds;
        loop.run();
        check_ = nullptr;
        return condition();
    }
    void onExpired() override {
        if ((check_ && check_()) || Tavolen::Event::Loop::monotonic() > deadline_) loop.stop();
    }

    Status::Root& root() { return *root_; }
    Status::WiredRegistries& registries() { return *registries_; }

    Tavolen::Event::ThreadLoop loop;
    Unlimited limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Source source;
    // the broker the tree parks on (null: nothing is parked); set before `start`
    Rabbit::Connection* rabbit = nullptr;

private:
    StatusTest::ConfigDb& db_;
    Testing::TempDir dir_;
    Settings settings_;
    EmailTest::Settings email_;
    LocalIps ips_{LocalIps(), true};
    std::unique_ptr<Config::File> config_;
    std::unique_ptr<Threads::Pool> pool_;
    std::unique_ptr<Status::WiredRegistries> registries_;
    std::unique_ptr<Status::Root> root_;
    std::function<bool()> check_;
    double deadline_ = 0;
    unsigned long tag_ = 0;
};

} // namespace
