#pragma once
// Helpers of the loader tests: a handler that records snapshots, a log recorder, a gate
// that holds a load on its thread, and waits on a real loop.
#include <gtest/gtest.h>
#include <ev.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "config/sections/identifier.h"
#include "config/sections/rabbit.h"
#include "database/loader.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/statement.h"
#include "webpush/statements.h"
#include "support.h"

namespace LoaderTest {

using RabbitTest::LogRecorder;

class Recorder : public Database::Handler {
public:
    void onLoaded(std::shared_ptr<Database::Snapshot> const& snapshot) override { snapshots.push_back(snapshot); }
    std::vector<std::shared_ptr<Database::Snapshot>> snapshots;
};

// Holds a reader until opened; tells when a reader waits in it.
class Gate {
public:
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        waiting_ = false;
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) return;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !armed_; });
    }
    void waitForReader() {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_; }));
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool waiting_ = false;
};

// Runs the loop until the condition holds or the seconds have passed; a referenced
// tick keeps the loop from returning while the loader's watchers hold no reference.
class Ticker : public Tavolen::Event::TimerHandler {
public:
    explicit Ticker(Tavolen::Event::Loop* loop) : loop_(loop), tick_(this, 0.01, 0.01) {}
    bool until(std::function<bool()> const& condition, double seconds = 20) {
        tick_.start(loop_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool met = condition();
        while (!met && std::chrono::steady_clock::now() < deadline) {
            ev_run(loop_->loop(), EVRUN_ONCE);
            met = condition();
        }
        tick_.stop();
        return met;
    }

private:
    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher tick_;
};

// broker settings whose address nobody answers on (port 1 of loopback refuses)
inline std::unique_ptr<Config::Rabbit> silentBroker() {
    return std::make_unique<Config::Rabbit>(
        std::map<std::string, std::string>{{"rabbitmq-address", "amqp://guest:guest@127.0.0.1:1/"}});
}

// the server's VAPID key, without which the notifications part does not load (the
// program stores one at its first start); the pair of the web-push standard's example
inline void storeVapidKey(Tavolen::Sql::Dsn const& dsn) {
    Tavolen::Sql::Connection connection(dsn);
    Tavolen::Sql::Statement insert(&connection, Database::q_insert_vapid);
    insert << "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8"
           << "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw" << "";
    if (!insert.execute()) throw std::runtime_error("the VAPID key was not stored");
}

} // namespace LoaderTest
