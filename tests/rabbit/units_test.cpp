// The parts of the broker side that need no broker: the delay queues and their
// choice, the broker settings, the status watchers and monitors, and the certificate
// check's handling of a connection that offers nothing to check.
#include <gtest/gtest.h>
#include <cstdlib>
#include <future>
#include <limits>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "config/sections/rabbit.h"
#include "events/message.h"
#include "rabbit/clients/deadlines.h"
#include "rabbit/common/base.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/common/verifier.h"
#include "rabbit/common/watchers.h"
#include "support.h"


namespace {

using Tavolen::Event::ThreadLoop;
using Options = std::map<std::string, std::string>;

TEST(Outboxes, NamesAndDelays) {
    Rabbit::Outboxes outboxes("mail");
    EXPECT_EQ(outboxes.name(0), "mail");
    EXPECT_EQ(outboxes.delay(0), 0u);
    std::vector<std::string> names;
    for (size_t k = 1; k < Rabbit::Outboxes::count; ++k) {
        names.push_back(outboxes.name(k));
        EXPECT_EQ(outboxes.delay(k), uint64_t(1) << (k - 1));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mail+0001", "mail+0002", "mail+0004", "mail+0008", "mail+0016",
                                               "mail+0032", "mail+0064", "mail+0128", "mail+0256", "mail+0512",
                                               "mail+1024"}));
}

// the largest delay not above the wait
TEST(Outboxes, SelectRoundsDown) {
    struct Case {
        uint64_t seconds;
        size_t index;
    } const cases[] = {{0, 0},   {1, 1},     {2, 2},     {3, 2},      {4, 3},    {7, 3},     {1023, 10},
                       {1024, 11}, {2047, 11}, {2048, 11}, {5000, 11}, {UINT64_MAX, 11}};
    for (auto const& c : cases) EXPECT_EQ(Rabbit::Outboxes::select(c.seconds), c.index) << c.seconds;
}

TEST(RabbitSettings, Defaults) {
    Config::Rabbit rabbit(Options{});
    ASSERT_EQ(rabbit.addresses().size(), 1u);
    auto const& address = rabbit.address();
    EXPECT_EQ(address.hostname(), "localhost");
    EXPECT_EQ(address.port(), 5672);
    // no account is built in
    EXPECT_EQ(address.login().user(), "");
    EXPECT_EQ(address.login().password(), "");
    EXPECT_TRUE(rabbit.verify());
    EXPECT_EQ(rabbit.exchange(), "");
    EXPECT_EQ(rabbit.outbox(), "outbox");
    EXPECT_EQ(rabbit.inbox(), "outbox");
    EXPECT_EQ(rabbit.local().str(), "outbox");
    EXPECT_EQ(rabbit.dsn().str(), "outbox");
    EXPECT_EQ(rabbit.qos(), 1000u);
    EXPECT_EQ(rabbit.minqos(), 100u);
    EXPECT_EQ(rabbit.throttle(), 100);
    EXPECT_EQ(rabbit.flush(), 1000);
    EXPECT_EQ(rabbit.maxPriority(), 0);
    EXPECT_TRUE(rabbit.durable());
    EXPECT_TRUE(rabbit.persistent());
    EXPECT_FALSE(rabbit.lazy());
    EXPECT_FALSE(rabbit.paused());
    EXPECT_EQ(rabbit.consumers(), 1u);
    EXPECT_EQ(rabbit.publishers(), 1u);
    EXPECT_FALSE(rabbit.encoding().gzip());
    EXPECT_TRUE(rabbit.declare());
}

TEST(RabbitSettings, ValuesAndDerivedNames) {
    Config::Rabbit rabbit(Options{{"rabbitmq-outbox", "mail"},
                           {"rabbitmq-inbox", "in"},
                           {"rabbitmq-qos", "0"},
                           {"rabbitmq-minqos", "5000"},
                           {"rabbitmq-flush", "0"},
                           {"rabbitmq-maxpriority", "300"},
                           {"rabbitmq-publishers", "-3"},
                           {"rabbitmq-encoding", "GZip"},
                           {"rabbitmq-durable", "no"},
                           {"paused", "1"}});
    EXPECT_EQ(rabbit.inbox(), "in");
    EXPECT_EQ(rabbit.local().str(), "in");
    EXPECT_EQ(rabbit.dsn().str(), "mail");
    EXPECT_EQ(rabbit.qos(), 1u);
    EXPECT_EQ(rabbit.minqos(), 1u);
    EXPECT_EQ(rabbit.flush(), 1);
    EXPECT_EQ(rabbit.maxPriority(), 44);
    EXPECT_EQ(rabbit.publishers(), 1u);
    EXPECT_TRUE(rabbit.encoding().gzip());
    EXPECT_FALSE(rabbit.durable());
    EXPECT_TRUE(rabbit.paused());

    Config::Rabbit second(Options{{"rabbitmq-minqos", "5000"}});
    EXPECT_EQ(second.minqos(), 1000u);
}

TEST(RabbitSettings, AddressLists) {
    struct Case {
        std::string text;
        std::vector<std::string> hosts;
    } const cases[] = {
        {"amqp://a/,amqp://b/", {"a", "b"}},
        {"amqp://a/, amqps://b/", {"a", "b"}},
        {"amqp://a/,\tamqp://b/", {"a", "b"}},
        // a comma inside the options of one address does not split it
        {"amqp://a/?x=1,2", {"a"}},
        {"amqp://u:p@a:5000/v,amqps://c/", {"a", "c"}},
    };
    for (auto const& c : cases) {
        Rabbit::Addresses addresses(c.text);
        std::vector<std::string> hosts;
        for (size_t i = 0; i < addresses.size(); ++i) hosts.push_back(addresses[i].hostname());
        EXPECT_EQ(hosts, c.hosts) << c.text;
    }
    Rabbit::Addresses two("amqp://a/, amqps://b/");
    EXPECT_FALSE(two[0].secure());
    EXPECT_TRUE(two[1].secure());
    EXPECT_THROW(Rabbit::Addresses(""), std::runtime_error);
    EXPECT_THROW(Rabbit::Addresses("http://a/,amqp://b/"), std::runtime_error);
}

TEST(RabbitSettings, Refusals) {
    struct Case {
        std::map<std::string, std::string> options;
        std::string message;
    } const cases[] = {
        {{{"rabbitmq-unroutable", "lost"}}, "rabbitmq-exchange needs to be set to capture unroutable messages"},
        {{{"rabbitmq-outbox", ""}}, "no outbox available"},
        {{{"rabbitmq-encoding", "zip"}}, "unknown encoding zip"},
    };
    for (auto const& c : cases) {
        try {
            Config::Rabbit rabbit(c.options);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    Config::Rabbit passes(Options{{"rabbitmq-unroutable", "lost"}, {"rabbitmq-exchange", "ex"}});
    EXPECT_EQ(passes.unroutable(), "lost");
}

// --- status watchers

// a loop standing in for the main loop, run until a condition holds or 5 seconds pass
class Runner : public Tavolen::Event::TimerHandler {
public:
    explicit Runner(ThreadLoop& loop) : loop_(loop), timer_(this, 0.001, 0.001) {}
    bool until(std::function<bool()> condition, double seconds = 5.0) {
        condition_ = std::move(condition);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        if (condition_()) return true;
        timer_.start(&loop_);
        loop_.run();
        timer_.stop();
        return condition_();
    }

private:
    void onExpired() override {
        if (condition_() || std::chrono::steady_clock::now() >= deadline_) loop_.stop();
    }
    ThreadLoop& loop_;
    Tavolen::Event::TimerWatcher timer_;
    std::function<bool()> condition_;
    std::chrono::steady_clock::time_point deadline_;
};

// the name of an event
std::string text(Events::Message const& event) { return event.json()["event"].str(); }

class RecordingWatcher : public Rabbit::Watcher {
public:
    explicit RecordingWatcher(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    void send(Events::Message const& event) override { log_->push_back(name_ + ":" + text(event)); }

private:
    std::string name_;
    std::vector<std::string>* log_;
};

std::shared_ptr<Events::Message const> event(std::string const& text) {
    return std::make_shared<Events::Message const>(text.c_str());
}

TEST(Watchers, EventsFromThreadsArriveInAppendOrder) {
    ThreadLoop main;
    Rabbit::Watchers watchers(&main);
    std::vector<std::string> received;
    RecordingWatcher watcher("w", &received);
    watchers.add(&watcher);

    // the threads append under a lock of the test as well, which records the order
    std::mutex order;
    std::vector<std::string> appended;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 200; ++n) {
                std::string text = std::to_string(t) + "-" + std::to_string(n);
                std::lock_guard<std::mutex> guard(order);
                appended.push_back("w:" + text);
                watchers.append(event(text));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Runner runner(main);
    EXPECT_TRUE(runner.until([&] { return received.size() >= appended.size(); }));
    EXPECT_EQ(received, appended);
}

TEST(Watchers, RegisteredTwiceReceivesTwice) {
    ThreadLoop main;
    Rabbit::Watchers watchers(&main);
    std::vector<std::string> received;
    RecordingWatcher a("a", &received), b("b", &received);
    watchers.add(&a);
    watchers.add(&b);
    watchers.add(&a);
    EXPECT_EQ(watchers.count(), 3u);
    watchers.append(event("1"));
    watchers.append(event("2"));
    Runner runner(main);
    EXPECT_TRUE(runner.until([&] { return received.size() >= 6; }));
    EXPECT_EQ(received, (std::vector<std::string>{"a:1", "a:2", "b:1", "b:2", "a:1", "a:2"}));

    // unregistering takes both registrations away
    watchers.remove(&a);
    EXPECT_EQ(watchers.count(), 1u);
    received.clear();
    watchers.append(event("3"));
    EXPECT_TRUE(runner.until([&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector<std::string>{"b:3"}));
    watchers.remove(&b);
    EXPECT_EQ(watchers.count(), 0u);
}

// a watcher that leaves on its first event: it gets no more, the others get all
TEST(Watchers, UnregisteringWhileReceiving) {
    ThreadLoop main;
    Rabbit::Watchers watchers(&main);
    std::vector<std::string> received;
    class Leaving : public Rabbit::Watcher {
    public:
        Leaving(Rabbit::Watchers& watchers, std::vector<std::string>* log) : watchers_(watchers), log_(log) {}
        void send(Events::Message const& event) override {
            log_->push_back("leaving:" + text(event));
            watchers_.remove(this);
        }

    private:
        Rabbit::Watchers& watchers_;
        std::vector<std::string>* log_;
    } leaving(watchers, &received);
    RecordingWatcher stays("stays", &received);
    watchers.add(&leaving);
    watchers.add(&stays);
    watchers.append(event("1"));
    watchers.append(event("2"));
    Runner runner(main);
    EXPECT_TRUE(runner.until([&] { return received.size() >= 3; }));
    EXPECT_EQ(received, (std::vector<std::string>{"leaving:1", "stays:1", "stays:2"}));
    EXPECT_EQ(watchers.count(), 1u);
}

class CountingWatchable : public Rabbit::Watchable {
public:
    void onOutdated(Rabbit::Watchers& watchers) override {
        (void)watchers;
        ++calls;
    }
    int calls = 0;
};

TEST(Monitor, AsksOnlyWhileSomebodyWatchesAndKeepsNoLoopAlive) {
    ThreadLoop main, client;
    Rabbit::Watchers watchers(&main);
    CountingWatchable watchable;
    Rabbit::Monitor monitor(&watchable, watchers, &client);

    // the monitor alone does not keep the client's loop running: run returns (its
    // repeating timer would keep it running for ever; a watchdog ends the program then)
    std::future<void> ran = std::async(std::launch::async, [&] { client.run(); });
    if (ran.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the monitor kept the client's loop running";
        std::_Exit(1);
    }

    // nobody watches: the timer fires, no status is built
    Runner runner(client);
    runner.until([] { return false; }, 1.2);
    EXPECT_EQ(watchable.calls, 0);

    std::vector<std::string> received;
    RecordingWatcher watcher("w", &received);
    watchers.add(&watcher);
    EXPECT_TRUE(runner.until([&] { return watchable.calls >= 2; }, 3.0));
    watchers.remove(&watcher);
}

TEST(Monitor, FirstExpiryAtOnce) {
    ThreadLoop main, client;
    Rabbit::Watchers watchers(&main);
    std::vector<std::string> received;
    RecordingWatcher watcher("w", &received);
    watchers.add(&watcher);
    CountingWatchable watchable;
    Rabbit::Monitor monitor(&watchable, watchers, &client);
    Runner runner(client);
    EXPECT_TRUE(runner.until([&] { return watchable.calls >= 1; }, 0.5));
}

// --- certificate check without a certificate

TEST(Verifier, NothingToCheckRefusesUnlessUnverifiedAccepted) {
    struct Case {
        std::string address;
        bool verify;
        std::string logged;
    } const cases[] = {
        {"amqps://user:secret@broker.test/", true, "amqps://user:****@broker.test/"},
        {"amqps://user:secret@broker.test:5600/mail?heartbeat=5", false,
         "amqps://user:****@broker.test:5600/mail?heartbeat=5"},
        {"amqps://broker.test:5671/", true, "amqps://broker.test/"},
        {"amqps://broker.test?heartbeat=5", true, "amqps://broker.test/?heartbeat=5"},
    };
    ThreadLoop loop;
    for (auto const& c : cases) {
        RabbitTest::LogRecorder log;
        AMQP::Address address(c.address);
        Rabbit::Verifier verifier(loop.loop(), address, c.verify);
        EXPECT_EQ(verifier.onSecured(nullptr, nullptr), !c.verify) << c.address;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"W:Error checking certificate for " + c.logged +
                                                        ": nullptr is not allowed"}));
    }
}

// --- connection base

class SilentParent : public Rabbit::Parent {
public:
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const*) override { ++reports; }
    void finish() override {}
    int reports = 0;
};

class IdleClient : public Rabbit::Base {
public:
    using Base::Base;
};

// a client that never ran its loop goes without a trace: nothing was sent, nothing
// is reported
TEST(Base, DestroyedWithoutRunning) {
    Config::Rabbit rabbit(Options{{"rabbitmq-address", "amqp://user:secret@127.0.0.1:1/"}});
    SilentParent parent;
    { IdleClient client(&parent, rabbit, nullptr); }
    EXPECT_EQ(parent.reports, 0);
}

} // namespace

// ---- the deadlines of a temporary queue's parked messages

// A delivery takes away one parked message of its deadline second, the one that came
// first, else one of the second before or after (its deadline read back from the
// headers may round to the next second), and none further away.
TEST(ParkedDeadlines, DeliveriesTakeTheirOwnSecondOrANeighbour) {
    struct Case {
        char const* name;
        int64_t taken;
        bool found;
        std::vector<int64_t> left;
    } const cases[] = {
        {"its own second", 20, true, {10, 20, 30}},
        {"the second after", 11, true, {20, 20, 30}},
        {"the second before", 31, true, {10, 20, 20}},
        {"none so near", 25, false, {10, 20, 20, 30}},
        {"before all", 9, true, {20, 20, 30}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rabbit::Deadlines deadlines(0);
        for (int64_t second : {20, 10, 30, 20}) deadlines.add(second, 1);
        EXPECT_EQ(deadlines.take(c.taken), c.found);
        std::vector<int64_t> left;
        for (int64_t at = deadlines.earliest(); at != std::numeric_limits<int64_t>::max(); at = deadlines.after(at))
            for (uint64_t n = deadlines.due(at, 100) - deadlines.due(at - 1, 100); n > 0; --n) left.push_back(at);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(deadlines.size(), c.left.size());
    }
}

// What the broker's time-to-live took back to the outbox ages out, by the time each
// entered (the first of a deadline second goes first); what was taken or dropped
// meanwhile is not counted twice; without a time-to-live nothing ages.
TEST(ParkedDeadlines, WhatTheTimeToLiveTookAgesOut) {
    Rabbit::Deadlines deadlines(100);
    deadlines.add(500, 1);
    deadlines.add(500, 2);
    deadlines.add(400, 2);
    deadlines.add(500, 50);
    deadlines.add(300, 60);
    EXPECT_TRUE(deadlines.take(500));  // the one of second 1
    deadlines.drop(300);
    EXPECT_EQ(deadlines.size(), 3u);
    deadlines.age(101);
    EXPECT_EQ(deadlines.size(), 3u);
    deadlines.age(102);  // those of second 2 are gone
    EXPECT_EQ(deadlines.size(), 1u);
    EXPECT_EQ(deadlines.earliest(), 500);
    deadlines.age(160);
    EXPECT_EQ(deadlines.size(), 0u);
    EXPECT_EQ(deadlines.earliest(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(deadlines.entries(), 0u);

    Rabbit::Deadlines forever(0);
    forever.add(500, 1);
    forever.age(1000000);
    EXPECT_EQ(forever.size(), 1u);
    EXPECT_EQ(forever.entries(), 0u);
}

// A million parked messages with three deadlines, parked over a minute, cost one entry
// per deadline and second of parking, and a due count stops at its bound.
TEST(ParkedDeadlines, AMillionParkedCostFewEntries) {
    Rabbit::Deadlines deadlines(3600);
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < 1000000; ++i) deadlines.add(1000 + 100 * (i % 3), i / 16667);
    EXPECT_EQ(deadlines.size(), 1000000u);
    EXPECT_LE(deadlines.entries(), 3u * 61u);
    EXPECT_EQ(deadlines.due(1000, 256), 256u);
    EXPECT_EQ(deadlines.due(999, 256), 0u);
    EXPECT_EQ(deadlines.after(1000), 1100);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(deadlines.take(1200));
    deadlines.age(3600 + 60);
    EXPECT_EQ(deadlines.size(), 0u);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}
