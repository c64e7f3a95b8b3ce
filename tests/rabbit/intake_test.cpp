// The outbox intake against the private broker of the rabbitmq fixture: consumers
// decode what an independent client put in the outbox and hand it to the main loop,
// early messages go back through the delay queues, the prefetch follows the reserved
// count, stopping waits for the unsettled deliveries, and the harness program survives
// kills and closed connections without losing a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include "base/toolbox/datetime.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "database/tables.h"
#include "email/message/message.h"
#include "local/pools.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/record.h"
#include "rabbit/clients/tempqueue.h"
#include "rewrites/settings.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "emailsettings.h"
#include "support.h"

namespace {

using namespace RabbitTest;
using Tavolen::JSON::Value;
using Lines = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(SOURCE_DIR) + "/queues.py' '" + plainAddress() + "' " +
                                arguments + " 2>&1",
                            status);
}

// durable queues, declared on one connection
void declare(std::vector<std::string> const& queues) {
    std::string names;
    for (auto const& queue : queues) names += " '" + queue + "'";
    int status = -1;
    auto out = tool("durable" + names, &status);
    ASSERT_EQ(status, 0) << out;
}

void send(std::string const& queue, std::string const& batch) {
    int status = -1;
    auto out = tool("send '" + queue + "' '" + batch + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

template <typename Predicate>
bool eventually(Predicate predicate, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return predicate();
}

// the application: keeps what it receives until the test lets go
struct Application : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        received.push_back(message);
    }
    void onError(Rabbit::Connection*, char const* message) override { errors.push_back(message); }
    void onClosed(Rabbit::Connection*) override { ++closed; }
    std::vector<std::shared_ptr<Email::Message>> received;
    Lines errors;
    int closed = 0;
};

// the manager on a loop of the test thread
class Intake {
public:
    // a run of its own outbox, or (named) a later run on the outbox of an earlier one
    explicit Intake(Options options = {}, std::shared_ptr<Rewrites::Settings const> rewrites = nullptr,
                    Rabbit::QueueRecord* record = nullptr, std::string const& earlier = std::string())
        : outbox(earlier.empty() ? unique("outbox") : earlier), settings(with(options, outbox)) {
        std::vector<std::string> queues{outbox};
        for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
            queues.push_back(Rabbit::Outboxes::name(outbox, 1ul << (i - 1)));
        declare(queues);
        connection = std::make_unique<Rabbit::Connection>(&loop, &application, nullptr, nullptr, settings.rabbit(),
                                                          settings.email(), nullptr, nullptr,
                                                          std::move(rewrites), record);
    }
    ~Intake() {
        application.received.clear();
        connection.reset();
        if (keepQueues) return;
        std::string queues = "'" + outbox + "'";
        for (size_t i = 1; i < Rabbit::Outboxes::count; ++i)
            queues += " '" + Rabbit::Outboxes::name(outbox, 1ul << (i - 1)) + "'";
        tool("delete " + queues);
    }
    static Options with(Options options, std::string const& outbox) {
        options["rabbitmq-address"] = plainAddress();
        options["rabbitmq-outbox"] = outbox;
        return options;
    }
    // runs the main loop until the predicate holds (or the time is up)
    template <typename Predicate>
    bool until(Predicate predicate, double seconds = 30) {
        struct Stop : Tavolen::Event::TimerHandler {
            explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
            void onExpired() override { loop.stop(); }
            Tavolen::Event::Loop& loop;
        } stop(loop);
        for (double waited = 0; waited < seconds; waited += 0.1) {
            if (predicate()) return true;
            Tavolen::Event::TimerWatcher timer(&loop, &stop, 0.1);
            loop.run();
        }
        return predicate();
    }

    Tavolen::Event::ThreadLoop loop;
    Application application;
    std::string outbox;
    EmailTest::Settings settings;
    std::unique_ptr<Rabbit::Connection> connection;
    // the outbox and its delay queues stay for a later run
    bool keepQueues = false;
};

class OutboxIntake : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    }
};

TEST_F(OutboxIntake, BodiesBecomeMessagesAndSettleByTheirFate) {
    Intake intake;
    LogRecorder log;
    // a body in one frame is read where it lies, a larger one (here 300 KB, over the
    // broker's frame size) is gathered first; one cut short is no document either way
    std::string const pad(300000, 'x');
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}"},
        {"body": "{\"recipient\": \"b@example.org\", \"n\": 2}", "gzip": true, "encoding": "GZIP"},
        {"body": "{\"recipient\": \"c@example.org\", \"n\": 3}", "encoding": "br"},
        {"body": "{not json"},
        {"body": "{\"n\": 5}", "gzip": true, "encoding": "gzip", "corrupt": true},
        {"body": "{\"recipient\": \"d@example.org\", \"n\": 4, \"pad\": \"@PAD@\"}", "pad": 300000},
        {"body": "{\"recipient\": \"e@example.org\", \"n\": 6, \"pad\": \"@PAD@\"", "pad": 300000}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() >= 4; }));
    std::vector<std::string> numbers;
    for (auto const& message : received) numbers.push_back(message->document().get("n").str());
    EXPECT_EQ(numbers, (Lines{"1", "2", "3", "4"}));
    EXPECT_EQ(received[3]->document().get("pad").str(), pad);
    // the three undecodable bodies (the last one cut short) are gone, not requeued, and
    // hold no prefetch slot
    EXPECT_TRUE(eventually([&] { return log.matching("Failed to construct message from consumer queue: ").size() == 3; }));
    EXPECT_EQ(intake.connection->consumers().front().loaded(), 4u);
    // paused (no consumer any more), then one handed on and three not: the three come back
    intake.connection->pause();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox).empty(); }));
    received[0]->processed();
    received.clear();
    EXPECT_TRUE(eventually([&] { return counts(intake.outbox) == "3 0"; })) << counts(intake.outbox);
}

// rewrite rules read from a private SQLite configuration database
std::shared_ptr<Rewrites::Settings const> rules(Testing::TempDir& dir, std::vector<std::string> const& rows) {
    Tavolen::Sql::Dsn dsn("sqlite://" + dir.file("config.db"));
    Database::Tables(dsn).create();
    Tavolen::Sql::Connection db(dsn);
    for (auto const& row : rows)
        if (!db.query(row)) throw std::runtime_error("query failed: " + row);
    Local::Pools pools(&db);
    return std::make_shared<Rewrites::Settings const>(&db, pools);
}

TEST_F(OutboxIntake, ConsumersRunTheFirstRewritePass) {
    Testing::TempDir dir;
    // a simple trigger that tags every message, then one bound to a domain (second pass only)
    auto settings = rules(dir, {
        "insert into rewrite_triggers (id, name, tag, pool_id, ip_from, domain, precedence, final, begin, until, "
        "enabled) values (1, 'n', '', -1, '', '', 1, '0', 0, 0, '1')",
        "insert into rewrite_actions (trigger_id, action, value, precedence, begin, until) values "
        "(1, 'addtag', '{\"tag\": \"rewritten\"}', 1, 0, 0)",
        "insert into rewrite_triggers (id, name, tag, pool_id, ip_from, domain, precedence, final, begin, until, "
        "enabled) values (2, 'n', '', -1, '', 'example.org', 2, '0', 0, 0, '1')",
        "insert into rewrite_actions (trigger_id, action, value, precedence, begin, until) values "
        "(2, 'addtag', '{\"tag\": \"second\"}', 1, 0, 0)",
    });
    ASSERT_EQ(settings->triggers().size(), 2u);
    Intake intake({}, settings);
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() >= 1; }));
    EXPECT_EQ(received[0]->document().get("tags").str(), R"([ "rewritten" ])");
    EXPECT_TRUE(received[0]->rewritePending());
    received[0]->processed();
}

TEST_F(OutboxIntake, EarlyMessagesGoBackThroughTheDelayQueues) {
    Intake intake;
    long now = long(std::time(nullptr));
    std::string batch = "[";
    // (a few seconds may pass before the consumer sees them: 3 s ahead may have become 2)
    for (long ahead : {20l, 40l, 5000l})
        batch += R"({"body": "{\"ahead\": )" + std::to_string(ahead) + R"(}", "timestamp": )" +
                std::to_string(now + ahead) + R"(, "headers": {"domain": "example.org", "tags": ["t"]}},)";
    batch.back() = ']';
    send(intake.outbox, batch);
    intake.connection->resume();
    auto name = [&](char const* suffix) { return intake.outbox + suffix; };
    EXPECT_TRUE(eventually([&] {
        return counts(name("+0032")) == "2 0" && counts(name("+1024")) == "1 0";
    })) << counts(name("+0032")) << "/" << counts(name("+1024"));
    // the originals were acknowledged after the confirms
    EXPECT_TRUE(eventually([&] { return counts(intake.outbox) == "0 0"; })) << counts(intake.outbox);
    EXPECT_TRUE(intake.application.received.empty());

    // a delay queue that refuses: the original stays in the outbox
    std::string refusing = name("+0256");
    int status = -1;
    std::string pattern = refusing;
    pattern.replace(pattern.find('+'), 1, "\\+");
    auto out = fixture("ctl", "set_policy " + refusing + "-full '^" + pattern +
                                  "$' '{\"max-length\":1,\"overflow\":\"reject-publish\"}' --apply-to queues",
                       &status);
    ASSERT_EQ(status, 0) << out;
    // full with one message
    send(refusing, R"([{"body": "{}"}])");
    intake.connection->pause();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox).empty(); }));
    send(intake.outbox, R"([{"body": "{}", "timestamp": )" + std::to_string(long(std::time(nullptr)) + 300) + "}]");
    intake.connection->resume();
    // republished, refused, requeued, over and over: still there
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string left = counts(intake.outbox);
    EXPECT_TRUE(left == "1 0" || left == "0 1") << left;
    EXPECT_EQ(counts(refusing), "1 0");
    fixture("ctl", "clear_policy " + refusing + "-full");
}

// A wait that the server's delay queues count ("x-wait": the seconds the queue was
// chosen for) goes on by those queues, not by the wall clock. Messages back from their
// delay queue: one scheduled 3 s ahead (back from the 2 s queue) before the clock was
// set back an hour, so that its due time and next attempt lie an hour ahead, waits the
// 1 s left; one whose whole wait of 1 s has passed is handed over at once, its next
// attempt now and its deadline, a date of the clock before the step as well, as far
// ahead as it was (30 s); one scheduled 40 s ahead (back from the 32 s queue) before the clock was
// set forward an hour, its due time passed, still waits the 8 s left. (The delay queues
// of this broker hold what they get: where each lands is what counts.)
TEST_F(OutboxIntake, AWaitCountedByTheDelayQueuesIgnoresTheWallClock) {
    Intake intake;
    long now = long(std::time(nullptr));
    auto at = [](long t) {
        char text[64];
        time_t when = time_t(t);
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", gmtime(&when));
        return std::string(text);
    };
    auto message = [&](int n, long wait, long due) {
        return R"({"body": "{\"recipient\": \"a@example.org\", \"n\": )" + std::to_string(n) +
               R"(, \"maxdelivertime\": \")" + at(due + 30) + R"(\", \"nextattempt\": {\"time\": \")" + at(due) +
               R"(\"}}", "timestamp": )" + std::to_string(due) + R"(, "headers": {"x-wait": )" + std::to_string(wait) +
               "}}";
    };
    intake.connection->resume();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "1000 "; }));
    send(intake.outbox, "[" + message(1, 3, now + 3600) + "," + message(2, 1, now + 3600) + "," +
                            message(3, 40, now - 3600) + "]");
    auto& received = intake.application.received;
    auto queues = [&] {
        return counts(intake.outbox + "+0001") + "/" + counts(intake.outbox + "+0008") + "/" +
               counts(intake.outbox + "+1024");
    };
    EXPECT_TRUE(eventually([&] { return queues() == "1 0/1 0/0 0"; })) << queues();
    ASSERT_TRUE(intake.until([&] { return !received.empty(); }));
    intake.until([] { return false; }, 0.5);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->document().get("n").str(), "2");
    EXPECT_NEAR(received[0]->deadline(), double(now + 30), 5) << received[0]->document().str();
    EXPECT_EQ(intake.connection->rescheduled(), 0u) << "put off by the time in its document";
}

// A wait that ends at the message's deadline ends there, however late the rounds through
// the delay queues brought it back: one counted 8 s from its end ("x-wait" 40, back from
// the 32 s queue) whose deadline is 7 s away (the last 2 s held here) goes to the 4 s
// queue (or a shorter one, should this machine be slow to hand it over), never to the
// 8 s queue that its count names.
TEST_F(OutboxIntake, AWaitToTheDeadlineEndsThereWhateverTheRoundsCost) {
    Intake intake;
    auto at = [](long t) { return std::string(Tavolen::Toolbox::DateTime(double(t)).sql()); };
    intake.connection->resume();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "1000 "; }));
    long deadline = long(std::time(nullptr)) + 7;
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"maxdelivertime\": \")" + at(deadline) +
                            R"(\", \"nextattempt\": {\"time\": \")" + at(deadline) + R"(\"}}", "timestamp": )" +
                            std::to_string(deadline) + R"(, "headers": {"x-wait": 40, "x-lead": 2, "x-deadline": )" +
                            std::to_string(deadline) + "}}]");
    // the delay queues it is in, from one listing (it stays 4 s in the 4 s queue)
    bool shorter = false, counted = false;
    std::string seen;
    EXPECT_TRUE(eventually([&] {
        seen = fixture("ctl", "list_queues name messages_ready messages_unacknowledged");
        for (auto const& row : Testing::tabRows(seen)) {
            if (row.size() != 3 || row[1].empty() || row[1] == "0") continue;
            for (char const* delay : {"+0001", "+0002", "+0004"})
                if (row[0] == intake.outbox + delay) shorter = true;
            if (row[0] == intake.outbox + "+0008") counted = true;
        }
        return shorter || counted;
    })) << seen;
    EXPECT_TRUE(shorter) << seen;
    EXPECT_FALSE(counted) << seen;
}

// A wait that ends at the message's deadline has its last seconds ("x-lead") counted by
// the consumer, which holds the delivery, unacknowledged, and hands the message over at
// its deadline ("x-deadline"), never before it: read then, it is due and past its
// deadline (which stays where it was), with nothing to put off. A lead above 2 s holds
// no longer than 2 s; one whose deadline has passed is handed over at once.
TEST_F(OutboxIntake, TheLastSecondsOfAWaitToTheDeadlineAreHeldInMemory) {
    struct Case {
        char const* lead;
        long due, deadline;  // seconds from now: the next attempt, the deadline
        double least, most;  // the seconds after sending it is handed over within
    } const cases[] = {
        {"2", 2, 2, 1.0, 3.5},
        {"3600", 2, 30, 1.0, 3.5},
        {"2", -5, -5, 0.0, 1.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.lead) + " " + std::to_string(c.deadline));
        Intake intake;
        intake.connection->resume();
        EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "1000 "; }));
        long now = long(std::time(nullptr));
        long deadline = now + c.deadline, due = now + c.due;
        auto date = [](long t) {
            char text[64];
            time_t when = time_t(t);
            strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", gmtime(&when));
            return std::string(text);
        };
        double sent = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"maxdelivertime\": \")" + date(deadline) +
                                R"(\", \"nextattempt\": {\"time\": \")" + date(due) + R"(\"}}", "timestamp": )" +
                                std::to_string(due) + R"(, "headers": {"x-wait": 0, "x-lead": )" + c.lead +
                                R"(, "x-deadline": )" + std::to_string(deadline) + "}}]");
        auto& received = intake.application.received;
        ASSERT_TRUE(intake.until([&] { return !received.empty(); }, 10));
        double taken = received[0]->taken();
        EXPECT_GE(taken - sent, c.least);
        EXPECT_LE(taken - sent, c.most);
        EXPECT_GE(taken, double(due)) << "handed over before its time";
        EXPECT_DOUBLE_EQ(received[0]->deadline(), double(deadline)) << received[0]->document().str();
        EXPECT_EQ(intake.connection->rescheduled(), 0u) << "put off by the time in its document";
        // acknowledged only once the message was handled
        EXPECT_EQ(counts(intake.outbox), "0 1");
        received[0]->processed();
        received.clear();
        EXPECT_TRUE(eventually([&] { return counts(intake.outbox) == "0 0"; })) << counts(intake.outbox);
    }
}

TEST_F(OutboxIntake, PrefetchFollowsTheReservedCount) {
    Intake intake(Options{{"rabbitmq-consumers", "2"}, {"rabbitmq-qos", "1000"}, {"rabbitmq-minqos", "100"}});
    LogRecorder log;
    intake.connection->resume();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "1000 1000 "; })) << prefetches(intake.outbox);
    intake.connection->reserve(600);
    intake.until([] { return false; }, 0.3);
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "700 700 "; })) << prefetches(intake.outbox);
    intake.connection->reserve(1300);
    intake.until([] { return false; }, 0.3);
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "100 100 "; })) << prefetches(intake.outbox);
    intake.connection->reserve(100);
    intake.until([] { return false; }, 0.3);
    EXPECT_EQ(log.matching("W:[Memory] Possibly exceeding message limit").size(), 1u);

    // the share table, and the 16-bit limit of a configured prefetch
    EXPECT_EQ(Rabbit::Connection::share(2, 1000, 600), 700);
    EXPECT_EQ(Rabbit::Connection::share(2, 1000, 1900), 50);
    EXPECT_EQ(Rabbit::Connection::share(2, 1000, 2100), -50);
}

TEST_F(OutboxIntake, PublishersTakeTurnsFromTheSecond) {
    Intake intake(Options{{"rabbitmq-publishers", "3"}});
    auto& publishers = intake.connection->publishers();
    std::vector<Rabbit::Publisher*> order;
    for (int i = 0; i < 6; ++i) order.push_back(&publishers.next());
    EXPECT_EQ(order, (std::vector<Rabbit::Publisher*>{&publishers[1], &publishers[2], &publishers[0], &publishers[1],
                                                      &publishers[2], &publishers[0]}));
    EXPECT_EQ(&publishers.current(), &publishers[0]);
    Intake single(Options{{"rabbitmq-publishers", "0"}});
    EXPECT_EQ(single.connection->publishers().size(), 1u);
}

TEST_F(OutboxIntake, LargeConfiguredPrefetchIsClamped) {
    Intake intake(Options{{"rabbitmq-qos", "70000"}});
    intake.connection->resume();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "65535 "; })) << prefetches(intake.outbox);
}

TEST_F(OutboxIntake, RescheduleFromTheNextAttempt) {
    Intake intake;
    double now = double(std::time(nullptr));
    auto at = [&](double later) {
        char text[64];
        time_t t = time_t(now + later);
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", gmtime(&t));
        return std::string(text);
    };
    (void)at;
    // next attempts by preference: 0.9 s ahead is handed over, 1 s and more rescheduled;
    // no valid recipient: never rescheduled
    struct Case {
        std::string json;
        bool handed;
    };
    intake.connection->resume();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox) == "1000 "; }));
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}"},
        {"body": "{\"recipient\": \"a@example.org\", \"n\": 2, \"nextattempt\": {\"time\": \")" + at(30) +
                            R"(\"}}"},
        {"body": "{\"recipient\": \"not valid\", \"n\": 3, \"nextattempt\": {\"time\": \")" + at(30) +
                            R"(\"}}"}])");
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() >= 2; }));
    intake.until([] { return false; }, 0.5);
    std::set<std::string> handed;
    for (auto const& message : received) handed.insert(message->document().get("n").str());
    EXPECT_EQ(handed, (std::set<std::string>{"1", "3"}));
    EXPECT_EQ(intake.connection->rescheduled(), 1u);
    // into the delay queue of its wait (16 s for 29 to 30 s)
    EXPECT_TRUE(eventually([&] { return counts(intake.outbox + "+0016") == "1 0"; }));
}

// The broker ends the consumer when its outbox is deleted (and perhaps declared again):
// the consumer says so, declares the outbox as a start does and consumes it again, and
// what it held of the old queue settles without failing its channel.
TEST_F(OutboxIntake, AConsumerTheBrokerEndsConsumesAgain) {
    Intake intake;
    LogRecorder log;
    send(intake.outbox, R"([{"body": "{\"n\": 1}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    tool("delete '" + intake.outbox + "'");
    ASSERT_TRUE(intake.until([&] { return !log.matching("The broker ended the consumer of " + intake.outbox).empty(); }));
    // declared again by someone else as well
    declare({intake.outbox});
    send(intake.outbox, R"([{"body": "{\"n\": 2}"}, {"body": "{\"n\": 3}"}])");
    ASSERT_TRUE(intake.until([&] { return received.size() == 3; }, 20)) << counts(intake.outbox);
    EXPECT_EQ(received[2]->document().get("n").str(), "3");
    for (auto const& message : received) message->processed();
    received.clear();
    EXPECT_TRUE(intake.until([&] { return counts(intake.outbox) == "0 0"; })) << counts(intake.outbox) << ::testing::PrintToString(log.lines()) << ::testing::PrintToString(intake.application.errors) << fixture("ctl", "list_channels name messages_unacknowledged acks_uncommitted consumer_count");
    EXPECT_FALSE(prefetches(intake.outbox).empty());
    EXPECT_TRUE(intake.application.errors.empty()) << intake.application.errors.front();
    EXPECT_EQ(log.matching("The broker ended the consumer").size(), 1u);
}

TEST_F(OutboxIntake, StoppingWaitsForTheLastSettlement) {
    Intake intake;
    send(intake.outbox, R"([{"body": "{\"n\": 1}"}, {"body": "{\"n\": 2}"}, {"body": "{\"n\": 3}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 3; }));
    intake.connection->stop();
    received[0]->processed();
    received.erase(received.begin());
    received.erase(received.begin());
    intake.until([] { return false; }, 1.0);
    EXPECT_EQ(intake.application.closed, 0);
    EXPECT_EQ(counts(intake.outbox), "1 1");
    received.clear();
    EXPECT_TRUE(intake.until([&] { return intake.application.closed == 1; }));
    intake.until([] { return false; }, 0.3);
    EXPECT_EQ(intake.application.closed, 1);
    EXPECT_TRUE(eventually([&] { return counts(intake.outbox) == "2 0"; }));
}

// An acknowledgement behind deliveries still open waits only a moment for them, then
// goes by itself: nothing else comes to send it along.
TEST_F(OutboxIntake, AnAcknowledgementBehindOpenDeliveriesGoesByItself) {
    Intake intake;
    send(intake.outbox, R"([{"body": "{\"n\": 1}"}, {"body": "{\"n\": 2}"}, {"body": "{\"n\": 3}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 3; }));
    received[2]->processed();
    received.pop_back();
    EXPECT_TRUE(intake.until([&] { return counts(intake.outbox) == "0 2"; })) << counts(intake.outbox);
    // the two before it, handed back, come again; the third does not
    intake.connection->stop();
    received.clear();
    EXPECT_TRUE(intake.until([&] { return intake.application.closed == 1; }));
    EXPECT_TRUE(eventually([&] { return counts(intake.outbox) == "2 0"; })) << counts(intake.outbox);
}

// A message that goes back unprocessed keeps its life: its delivery is acknowledged once
// a copy of its document with what its first taking wrote (its "seen", deadline,
// "message-id", trace) is in the outbox, with the properties of the server's own publishes
// (its deadline and wall-clock mark as headers, its next attempt as the timestamp) and
// those its sender set (an expiration and the user id aside); taken again, it is the same
// message, not a new one. A delivery that the broker hands out a second time (its first
// consumer went without settling it) is marked so, and counted as no new message.
TEST_F(OutboxIntake, AMessageHandedBackKeepsItsLife) {
    Intake intake({{"message-tracing", "true"}, {"max-delivertime", "600"}});
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}",
                             "content_type": "application/json; charset=utf-8", "correlation_id": "c1",
                             "reply_to": "r1", "message_id": "m1", "app_id": "a1", "type": "t1",
                             "headers": {"x-app": "v", "x-deadline": 1, "domain": "other.example"}}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    Tavolen::JSON::Parsed first(received[0]->document().str());
    EXPECT_FALSE(received[0]->seen());
    EXPECT_FALSE(received[0]->redelivered());

    // let go unprocessed: taken again as the same message
    received.clear();
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    Tavolen::JSON::Parsed again(received[0]->document().str());
    for (char const* name : {"seen", "maxdelivertime", "message-id"})
        EXPECT_EQ(again.value()[name].str(), first.value()[name].str()) << name;
    EXPECT_TRUE(received[0]->seen());
    EXPECT_FALSE(received[0]->redelivered());
    ASSERT_EQ(again.value()["trace"].size(), 2u) << again.value().str();
    for (int i : {0, 1}) EXPECT_EQ(again.value()["trace"].get(i)["type"].str(), "consumed");
    EXPECT_TRUE(intake.until([&] { return counts(intake.outbox) == "0 1"; })) << counts(intake.outbox);

    // the copy as the broker has it, while nothing consumes
    intake.connection->pause();
    EXPECT_TRUE(eventually([&] { return prefetches(intake.outbox).empty(); }));
    received.clear();
    EXPECT_TRUE(intake.until([&] { return counts(intake.outbox) == "1 0"; })) << counts(intake.outbox);
    auto lines = tool("get '" + intake.outbox + "'");
    Tavolen::JSON::Parsed copy(lines.substr(0, lines.find('\n')));
    Tavolen::JSON::Parsed body(copy.value()["body"].str());
    EXPECT_EQ(body.value()["seen"].str(), first.value()["seen"].str());
    EXPECT_EQ(body.value()["message-id"].str(), first.value()["message-id"].str());
    auto const& properties = copy.value()["properties"];
    double deadline = double(Tavolen::Toolbox::DateTime(first.value()["maxdelivertime"].c_str()).seconds());
    EXPECT_EQ(properties["headers"]["x-deadline"].numeric(), std::int64_t(deadline)) << properties.str();
    EXPECT_FALSE(properties["headers"]["x-clock"].str().empty()) << properties.str();
    EXPECT_FALSE(properties["headers"].contains("x-wait")) << properties.str();
    EXPECT_LE(properties["timestamp"].numeric(), std::int64_t(std::time(nullptr))) << properties.str();
    EXPECT_EQ(properties["delivery_mode"].numeric(), 2) << properties.str();
    // the sender's own properties, the server's headers its own
    for (auto [name, value] : {std::pair{"correlation_id", "c1"}, {"reply_to", "r1"}, {"message_id", "m1"},
                               {"app_id", "a1"}, {"type", "t1"}, {"content_type", "application/json; charset=utf-8"}})
        EXPECT_EQ(properties[name].str(), value) << properties.str();
    EXPECT_EQ(properties["headers"]["x-app"].str(), "v") << properties.str();
    EXPECT_EQ(properties["headers"]["domain"].str(), "example.org") << properties.str();

    // handed out before: marked so
    send(intake.outbox, R"([{"body": "{\"recipient\": \"b@example.org\", \"n\": 2}"}])");
    tool("touch '" + intake.outbox + "'");
    intake.connection->resume();
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    EXPECT_TRUE(received[0]->redelivered());
    Tavolen::JSON::Parsed marked(received[0]->document().str());
    EXPECT_TRUE(marked.value()["trace"].get(0)["redelivered"].boolean()) << marked.value().str();
    received[0]->processed();
}

// A copy that goes back unprocessed settles its delivery only on its confirm, on a broker
// of the suite's own (its memory alarm would stop the publishers of the suites beside it).
using HandBackCopies = WithPrivateBroker<OutboxIntake>;

// the body of each message in the queue (taken off it)
Lines bodies(std::string const& queue) {
    Lines out;
    std::istringstream in(tool("get '" + queue + "'"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Tavolen::JSON::Parsed(line).value()["body"].str());
    return out;
}

// The broker refuses the copy (its outbox full, rejecting publishes): the delivery goes
// back into the queue as it came, once, and is taken again; nothing is acknowledged on
// the way (it would be lost).
TEST_F(HandBackCopies, ARefusedCopyPutsTheDeliveryBackAsItCame) {
    LogRecorder log;
    Intake intake;
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    std::string out;
    ASSERT_EQ(0, [&] {
        int status = -1;
        out = fixture("ctl", "set_policy full '^" + intake.outbox + "$' '{\"max-length\": 0, \"overflow\": "
                             "\"reject-publish\"}' --apply-to queues",
                      &status);
        return status;
    }()) << out;
    // (a policy reaches its queue a moment after it is set)
    std::this_thread::sleep_for(std::chrono::seconds(1));
    received.clear();
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; })) << counts(intake.outbox);
    EXPECT_FALSE(received[0]->seen()) << received[0]->document().str();
    EXPECT_TRUE(received[0]->redelivered());
    EXPECT_EQ(log.matching("W:the broker refused 1 copies").size(), 1u);
    fixture("ctl", "clear_policy full");
    received[0]->processed();
    received.clear();
    EXPECT_TRUE(intake.until([&] { return counts(intake.outbox) == "0 0"; })) << counts(intake.outbox);
}

// The broker blocks publishing (a memory alarm): the copy waits unwritten and the delivery
// stays unacknowledged meanwhile. The consumer's connection then closes: the broker has
// the delivery back, and the copy is never written, not even once the alarm has gone.
TEST_F(HandBackCopies, ACopyHeldBackByAnAlarmIsNeverWrittenOnceTheConsumerHasGone) {
    LogRecorder log;
    Intake intake;
    send(intake.outbox, R"([{"body": "{\"recipient\": \"a@example.org\", \"n\": 1}"}])");
    intake.connection->resume();
    auto& received = intake.application.received;
    ASSERT_TRUE(intake.until([&] { return received.size() == 1; }));
    std::string address = intake.connection->consumers().front().localAddress();
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    received.clear();
    ASSERT_TRUE(intake.until([&] { return !log.matching("W:broker blocks publishing").empty(); }));
    intake.until([] { return false; }, 1);
    EXPECT_EQ(counts(intake.outbox), "0 1");
    std::string closed = fixture("close", address.substr(address.rfind(':') + 1));
    ASSERT_TRUE(intake.until([&] { return !intake.application.errors.empty(); })) << closed;
    alarm.lift();
    // (the broker takes publishes again within a moment; a copy would follow at once)
    ASSERT_TRUE(intake.until([&] { return !log.matching("I:broker takes publishes again").empty(); }, 30));
    intake.until([] { return false; }, 3);
    Lines left = bodies(intake.outbox);
    ASSERT_EQ(left.size(), 1u) << (left.empty() ? std::string() : left.back());
    EXPECT_EQ(left[0].find("\"seen\""), std::string::npos) << left[0];
}

// the harness program
class Harness {
public:
    Harness(std::string const& outbox, std::string const& results) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string program = std::string(BUILD_DIR) + "/tests/support/pv-intake-harness";
            execl(program.c_str(), program.c_str(), plainAddress().c_str(), outbox.c_str(), results.c_str(), "1", "1",
                  "5", (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        stream = fdopen(out[0], "r");
    }
    ~Harness() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait();
        }
        if (stream) fclose(stream);
    }
    // the next line of output, empty at the end
    std::string line() {
        char buffer[512];
        if (!fgets(buffer, sizeof(buffer), stream)) return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    pid_t pid;
    FILE* stream = nullptr;
};

TEST_F(OutboxIntake, EveryMessageArrivesAtLeastOnceAcrossKillsAndClosedConnections) {
    std::string outbox = unique("outbox"), results = unique("results");
    declare({outbox, results});
    std::string batch = "[";
    int const n = 60;
    for (int i = 0; i < n; ++i)
        batch += R"({"body": "{\"recipient\": \"a@example.org\", \"message-id\": \"m)" + std::to_string(i) + R"(\"}"},)";
    batch.back() = ']';
    send(outbox, batch);

    // (a) killed after a few deliveries
    {
        Harness harness(outbox, results);
        int delivered = 0;
        for (std::string line; delivered < 10 && !(line = harness.line()).empty();)
            if (line.rfind("delivered ", 0) == 0) ++delivered;
        kill(harness.pid, SIGKILL);
        harness.wait();
    }
    // (c) the consumer's connection closed by the broker: non-zero with the error
    {
        Harness harness(outbox, results);
        std::string ready;
        while ((ready = harness.line()).rfind("ready", 0) != 0 && !ready.empty()) {
        }
        ASSERT_FALSE(ready.empty());
        std::istringstream ports(ready.substr(6));
        std::string consumer;
        ports >> consumer;
        fixture("close", consumer);
        int status = harness.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    // a full run to the end, stopped in order (once it runs: the queue may be empty
    // already, and a stop before the harness handles signals is no stop in order)
    {
        Harness harness(outbox, results);
        std::string ready;
        while ((ready = harness.line()).rfind("ready", 0) != 0 && !ready.empty()) {
        }
        ASSERT_FALSE(ready.empty());
        EXPECT_TRUE(eventually([&] { return counts(outbox) == "0 0"; }, 60)) << counts(outbox);
        kill(harness.pid, SIGTERM);
        int status = harness.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::string> ids;
    int status = -1;
    std::istringstream in(tool("get '" + results + "'", &status));
    for (std::string line; std::getline(in, line);) {
        auto document = Tavolen::JSON::Parsed(Tavolen::JSON::Parsed(line.c_str()).value().get("body").c_str()).value();
        ids.insert(document.get("message-id").str());
    }
    EXPECT_EQ(ids.size(), size_t(n));
    EXPECT_TRUE(eventually([&] { return counts(outbox) == "0 0"; }, 30)) << counts(outbox);
    tool("delete '" + outbox + "' '" + results + "'");
}

} // namespace

// ---- temporary queues

namespace {

// the source of parked messages: notes settlements from any thread
struct Source : Email::Handler {
    void ack(unsigned long tag) override { note("ack " + std::to_string(tag)); }
    void reject(unsigned long tag) override { note("reject " + std::to_string(tag)); }
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Value const&, Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
    void note(std::string const& text) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(text);
    }
    Lines lines() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::mutex lock;
    Lines calls;
};

// the owner of a parking place: keeps what comes back
struct Owner : Rabbit::Handler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
        received.push_back(message);
    }
    std::vector<std::shared_ptr<Email::Message>> received;
};

// "messages consumers" of a queue (ready messages), "(none)" when it does not exist
std::string queueState(std::string const& queue) {
    std::string out = tool("state '" + queue + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::shared_ptr<Email::Message> parkable(Intake& intake, Source& source, int n, unsigned long tag) {
    return std::make_shared<Email::Message>(&source, intake.settings.rabbit(), intake.settings.email(),
                                            double(std::time(nullptr)),
                                            Tavolen::JSON::Parsed(R"({"recipient": "a@example.org", "n": )" +
                                                                  std::to_string(n) + "}")
                                                .value(),
                                            tag, 0);
}

} // namespace

// Of either type: while the owner wants nothing back, a consumer of prefetch 1 keeps the
// queue in use (a queue without one expires with its mail) and holds back what it gets;
// a changed prefetch reaches the running consumer (a quorum queue knows no prefetch of a
// whole channel, and refused one: the server ended at the first parked message).
TEST_F(OutboxIntake, TemporaryQueuesParkAndGiveBack) {
    Rabbit::Publisher::flushInterval = 0.5;
    for (std::string type : {"classic", "quorum"}) {
        SCOPED_TRACE(type);
        Intake intake(Options{{"rabbitmq-temporary-type", type}});
        Source source;
        Owner owner;
        std::string base = unique("park");
        auto holder = std::make_unique<Rabbit::Temporary>(intake.connection.get(), &owner, base);
        // parked before the queue exists: counted at once, published after the binding, in order
        for (int i = 1; i <= 3; ++i) holder->park(parkable(intake, source, i, 100 + i));
        EXPECT_EQ(holder->size(), 3u);
        EXPECT_TRUE(holder->exists());
        EXPECT_TRUE(eventually([&] { return queueState(base) == "2 1"; })) << queueState(base);
        EXPECT_EQ(prefetches(base), "1 ");
        EXPECT_TRUE(eventually([&] { return source.lines().size() == 3; }));
        EXPECT_EQ(source.lines(), (Lines{"ack 101", "ack 102", "ack 103"}));
        EXPECT_TRUE(owner.received.empty());
        EXPECT_EQ(holder->loaded(), 0u);
        EXPECT_EQ(holder->size(), 3u);

        // a second holder of the same base gets the next name
        auto second = std::make_unique<Rabbit::Temporary>(intake.connection.get(), &owner, base);
        second->park(parkable(intake, source, 9, 109));
        EXPECT_TRUE(eventually([&] { return queueState(base + " (1)") == "0 1"; })) << queueState(base + " (1)");

        // taking back: one consumer, prefetch reserved from the outbox consumers' budget
        intake.connection->resume();
        holder->qos(5);
        ASSERT_TRUE(intake.until([&] { return owner.received.size() == 3; }));
        EXPECT_EQ(intake.connection->reserved(), 5);
        EXPECT_TRUE(eventually([&] { return prefetches(base) == "5 "; })) << prefetches(base);
        holder->qos(8);
        intake.until([&] { return intake.connection->reserved() == 8; }, 10);
        EXPECT_EQ(intake.connection->reserved(), 8);
        EXPECT_TRUE(eventually([&] { return prefetches(base) == "8 "; })) << prefetches(base);
        // (a quorum queue counts a cancelled consumer until what it took is settled)
        EXPECT_TRUE(eventually([&] { return queueState(base).rfind("0 ", 0) == 0; })) << queueState(base);
        std::vector<std::string> order;
        for (auto const& message : owner.received) order.push_back(message->document().get("n").str());
        EXPECT_EQ(order, (Lines{"1", "2", "3"}));
        EXPECT_EQ(holder->loaded(), 3u);
        EXPECT_TRUE(holder->used());

        // no more wanted: the reservation is released, the keeping consumer comes back
        holder->qos(0);
        ASSERT_TRUE(intake.until([&] { return intake.connection->reserved() == 0; }, 20));
        // dropped unprocessed: back in its queue; handed on: gone
        owner.received[0]->processed();
        owner.received.clear();
        EXPECT_TRUE(eventually([&] { return queueState(base) == "1 1"; })) << queueState(base);
        EXPECT_TRUE(eventually([&] { return prefetches(base) == "1 "; })) << prefetches(base);
        intake.until([&] { return holder->loaded() == 0; }, 10);
        EXPECT_EQ(holder->loaded(), 0u);
        EXPECT_EQ(holder->size(), 2u);
        EXPECT_FALSE(holder->empty());
        EXPECT_TRUE(owner.received.empty());

        // flushed: what is left goes to the outbox, the queue is deleted
        intake.connection->pause();
        holder->flush();
        EXPECT_FALSE(holder->exists());
        EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 40)) << queueState(base);
        EXPECT_TRUE(eventually([&] { return queueState(intake.outbox) == "2 0"; })) << queueState(intake.outbox);
        EXPECT_TRUE(eventually([&] { return !Rabbit::Locks::instance().held(base); }));
        // a third holder of the base gets the freed name again
        auto third = std::make_unique<Rabbit::Temporary>(intake.connection.get(), &owner, base);
        third->park(parkable(intake, source, 10, 110));
        EXPECT_TRUE(eventually([&] { return queueState(base) == "0 1"; })) << queueState(base);
        // the places go (their queues start flushing); the publishers close only after
        // the flushes have ended
        holder.reset();
        second.reset();
        third.reset();
        intake.connection.reset();
        EXPECT_EQ(queueState(base), "(none)");
        EXPECT_EQ(queueState(base + " (1)"), "(none)");
        EXPECT_EQ(queueState(intake.outbox), "4 0");
    }
}

// A delivery that the keeping consumer held back for long goes to the end of the queue
// (a broker's consumer_timeout would otherwise close the channel under a long pause):
// nothing is lost or doubled on the way, and the queue keeps its consumer. While the queue
// refuses that copy (full, rejecting what comes) the held delivery stays held, and goes
// at a later round.
TEST_F(OutboxIntake, AHeldBackDeliveryGoesToTheEndOfItsQueue) {
    struct Quick {
        Quick() {
            Rabbit::TempQueue::pollInterval = 0.3;
            Rabbit::TempQueue::holdMost = 0.5;
        }
        ~Quick() {
            Rabbit::TempQueue::pollInterval = 10;
            Rabbit::TempQueue::holdMost = 300;
        }
    } quick;
    Rabbit::Publisher::flushInterval = 0.5;
    struct Case {
        std::string type;
        bool refusing;
    };
    for (Case const& row : {Case{"classic", false}, Case{"quorum", false}, Case{"classic", true}}) {
        std::string const& type = row.type;
        SCOPED_TRACE(type + (row.refusing ? ", refusing the copy" : ""));
        LogRecorder log;
        Intake intake(Options{{"rabbitmq-temporary-type", type}});
        Source source;
        Owner owner;
        std::string base = unique("cycled");
        Rabbit::Temporary holder(intake.connection.get(), &owner, base);
        for (int i = 1; i <= 3; ++i) holder.park(parkable(intake, source, i, 500 + i));
        ASSERT_TRUE(eventually([&] { return source.lines().size() == 3; }));
        // the two ready ones fill it: the copy of the held one is refused
        if (row.refusing) {
            ASSERT_TRUE(eventually([&] { return queueState(base) == "2 1"; })) << queueState(base);
            int status = -1;
            auto out = fixture("ctl", "set_policy " + base + "-full '^" + base +
                                          "$' '{\"max-length\":2,\"overflow\":\"reject-publish\"}' --apply-to queues",
                               &status);
            ASSERT_EQ(status, 0) << out;
        }
        // several rounds of the queue
        intake.until([] { return false; }, 3);
        EXPECT_TRUE(eventually([&] { return queueState(base) == "2 1"; })) << queueState(base);
        EXPECT_EQ(holder.size(), 3u);
        if (row.refusing) {
            EXPECT_FALSE(log.matching("lost").empty()) << ::testing::PrintToString(log.lines());
            fixture("ctl", "clear_policy " + base + "-full");
            log.clear();
        }
        intake.connection->resume();
        holder.qos(5);
        ASSERT_TRUE(intake.until([&] { return owner.received.size() >= 3; }));
        intake.until([] { return false; }, 1);
        std::multiset<std::string> numbers;
        for (auto const& message : owner.received) numbers.insert(message->document().get("n").str());
        EXPECT_EQ(numbers, (std::multiset<std::string>{"1", "2", "3"}));
        EXPECT_TRUE(eventually([&] { return queueState(base).rfind("0 ", 0) == 0; })) << queueState(base);
        EXPECT_TRUE(log.matching("lost").empty()) << ::testing::PrintToString(log.lines());
        for (auto const& message : owner.received) message->processed();
        owner.received.clear();
        holder.flush();
        EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 40)) << queueState(base);
        EXPECT_EQ(queueState(intake.outbox).rfind("0 ", 0), 0u) << queueState(intake.outbox);
    }
}

// While the owner wants nothing back (a pause that stays), each parked message still
// comes back to it at its deadline, never before: one parked behind another whose
// deadline is later too (that one goes to the end of the queue meanwhile), and so do
// more than the consumer takes at a time; a message with time left stays parked.
TEST_F(OutboxIntake, ParkedMessagesComeBackAtTheirDeadline) {
    struct Few {
        Few() { Rabbit::TempQueue::pullMost = 4; }
        ~Few() { Rabbit::TempQueue::pullMost = 256; }
    } few;
    Rabbit::Publisher::flushInterval = 0.5;
    for (std::string type : {"classic", "quorum"}) {
        SCOPED_TRACE(type);
        Intake intake(Options{{"rabbitmq-temporary-type", type}});
        intake.connection->resume();
        Source source;
        // ends what comes back at once, as the tree ends a message past its deadline
        struct Timed : Rabbit::Handler {
            void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
                at[message->document().get("n").str()] =
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                message->processed();
            }
            std::map<std::string, double> at;
        } owner;
        std::string base = unique("deadlines");
        Rabbit::Temporary holder(intake.connection.get(), &owner, base);
        double now = std::floor(double(std::time(nullptr)));
        // the first's deadline is the latest but one; ten share the second's
        std::map<std::string, double> deadlines;
        auto park = [&](int n, double after) {
            deadlines[std::to_string(n)] = now + after;
            std::string document = R"({"recipient": "a@example.org", "maxdelivertime": ")" +
                                   std::string(Tavolen::Toolbox::DateTime(now + after).sql()) + R"(", "n": )" +
                                   std::to_string(n) + "}";
            holder.park(std::make_shared<Email::Message>(&source, intake.settings.rabbit(), intake.settings.email(),
                                                         now, Tavolen::JSON::Parsed(document).value(),
                                                         (unsigned long)(700 + n), 0));
        };
        park(1, 8);
        for (int n = 2; n <= 11; ++n) park(n, 4);
        park(12, 100);
        ASSERT_TRUE(intake.until([&] { return owner.at.size() >= 11; }, 20)) << owner.at.size() << " " << queueState(base);
        for (auto const& [n, at] : owner.at) {
            EXPECT_GE(at, deadlines[n]) << n;
            EXPECT_LE(at, deadlines[n] + 1.5) << n;
        }
        EXPECT_EQ(owner.at.count("12"), 0u);
        // the last one is left, held back by the keeping consumer (a quorum queue counts a
        // consumer cancelled for a new prefetch until what it took is settled)
        EXPECT_TRUE(eventually([&] { return queueState(base).rfind("0 ", 0) == 0; })) << queueState(base);
        EXPECT_EQ(holder.size(), 1u);
        intake.connection->pause();
        holder.flush();
        EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 40)) << queueState(base);
        EXPECT_TRUE(eventually([&] { return queueState(intake.outbox).rfind("1 ", 0) == 0; })) << queueState(intake.outbox);
    }
}

TEST_F(OutboxIntake, TemporaryQueueRefusedNamesAndGivenBackMessages) {
    Rabbit::Publisher::flushInterval = 0.5;
    // few names to try: set before the publisher threads start, put back after they end
    struct MaxNames {
        MaxNames() { Rabbit::TempQueue::maxNames = 5; }
        ~MaxNames() { Rabbit::TempQueue::maxNames = 256; }
    } maxNames;
    Intake intake;
    Source source;
    Owner owner;
    // a queue of that name exclusive to another connection: the next name is taken
    std::string base = unique("held");
    std::string script = "import pika,sys,time\n"
                         "c=pika.BlockingConnection(pika.URLParameters(sys.argv[1]))\n"
                         "c.channel().queue_declare(sys.argv[2], exclusive=True)\n"
                         "import os\n"
                         "print(os.getpid(), flush=True)\n"
                         "time.sleep(30)\n";
    FILE* holding = popen(("/usr/bin/python3 -c \"" + script + "\" '" + plainAddress() + "' '" + base + "'").c_str(),
                          "r");
    ASSERT_NE(holding, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof(line), holding), nullptr);
    Rabbit::Temporary holder(intake.connection.get(), &owner, base);
    holder.park(parkable(intake, source, 1, 201));
    EXPECT_TRUE(eventually([&] { return queueState(base + " (1)") == "0 1"; })) << queueState(base + " (1)");

    // no name accepted at all (the broker refuses the "amq." prefix): the parked message
    // goes back to its source unacknowledged
    LogRecorder log;
    {
        Rabbit::Temporary refused(intake.connection.get(), &owner, "amq." + unique("refused"));
        refused.park(parkable(intake, source, 2, 202));
        EXPECT_TRUE(eventually([&] { return log.matching("no name accepted").size() == 1; }, 60));
    }
    EXPECT_TRUE(eventually([&] {
        auto lines = source.lines();
        return std::find(lines.begin(), lines.end(), "reject 202") != lines.end();
    }));
    holder.flush();
    EXPECT_TRUE(eventually([&] { return queueState(base + " (1)") == "(none)"; }, 40));
    kill(pid_t(std::atol(line)), SIGTERM);
    pclose(holding);
}

// With rabbitmq-temporary-type quorum the parked mail waits in a quorum queue (durable
// though the other queues are not), and its flush takes it back to the outbox.
TEST_F(OutboxIntake, QuorumTemporaryQueuesParkAndFlush) {
    Rabbit::Publisher::flushInterval = 0.5;
    Intake intake(Options{{"rabbitmq-temporary-type", "quorum"}, {"rabbitmq-durable", "false"}});
    Source source;
    Owner owner;
    std::string base = unique("replicated");
    Rabbit::Temporary holder(intake.connection.get(), &owner, base);
    for (int i = 1; i <= 3; ++i) holder.park(parkable(intake, source, i, 400 + i));
    ASSERT_TRUE(eventually([&] { return source.lines().size() == 3; }));
    std::string type;
    for (auto const& row : Testing::tabRows(fixture("ctl", "list_queues name type durable")))
        if (row.size() >= 3 && row[0] == base) type = row[1] + " " + row[2];
    EXPECT_EQ(type, "quorum true");
    holder.flush();
    EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 40)) << queueState(base);
    EXPECT_TRUE(eventually([&] { return queueState(intake.outbox) == "3 0"; })) << queueState(intake.outbox);
}

// A flush that fails (the queue cannot be consumed: on a broker cluster its node is
// down; here another connection consumes a classic queue exclusively) is tried again as a
// take-up: once the queue can be consumed, its messages go to the outbox and the queue
// goes. A take-up of a quorum queue (which takes an exclusive consumer beside others)
// deletes it without if-unused and if-empty, which it refuses as an error of the whole
// connection: the server ended at every start.
TEST_F(OutboxIntake, AFailedFlushIsTriedAgain) {
    Rabbit::Publisher::flushInterval = 0.5;
    struct Retry {
        Retry() { Rabbit::Publisher::flushRetry = 1; }
        ~Retry() { Rabbit::Publisher::flushRetry = 30; }
    } retry;
    struct Case {
        char const* type;
        // another connection consumes the queue exclusively at first
        bool held;
    };
    for (Case const& which : {Case{"classic", true}, Case{"quorum", false}}) {
        std::string type = which.type;
        SCOPED_TRACE(type);
        LogRecorder log;
        Testing::TempDir dir;
        std::string base = unique("unflushed");
        std::string outbox = unique("outbox");
        Rabbit::QueueRecord(dir.file("queues")).add(base);
        Rabbit::QueueRecord record(dir.file("queues"));
        // the queue as a run of this type leaves it, with three messages
        std::string script =
            "import pika,sys,time,os\n"
            "c=pika.BlockingConnection(pika.URLParameters(sys.argv[1]))\n"
            "h=c.channel()\n"
            "a={'x-message-ttl':3600000,'x-dead-letter-exchange':'','x-dead-letter-routing-key':sys.argv[3],"
            "'x-expires':4200000}\n"
            "if sys.argv[4]=='quorum': a.update({'x-queue-type':'quorum','x-dead-letter-strategy':'at-least-once',"
            "'x-overflow':'reject-publish'})\n"
            "h.queue_declare(sys.argv[2],durable=True,arguments=a)\n"
            "h.confirm_delivery()\n"
            "for n in range(3): h.basic_publish('',sys.argv[2],('{\\\"recipient\\\":\\\"a@example.org\\\",\\\"n\\\":%d}'%n).encode())\n"
            "h.basic_qos(prefetch_count=1)\n"
            "if sys.argv[5]=='1': h.basic_consume(sys.argv[2], lambda *a: None, exclusive=True)\n"
            "print(os.getpid(), flush=True)\n"
            "t=time.time()\n"
            "while time.time()<t+60: c.process_data_events(time_limit=1)\n";
        FILE* holding = popen(("/usr/bin/python3 -c \"" + script + "\" '" + plainAddress() + "' '" + base + "' '" +
                               outbox + "' " + type + (which.held ? " 1" : " 0"))
                                  .c_str(),
                              "r");
        ASSERT_NE(holding, nullptr);
        char line[64] = "";
        ASSERT_NE(fgets(line, sizeof(line), holding), nullptr);
        Intake intake(Options{{"rabbitmq-temporary-type", type}}, nullptr, &record, outbox);
        if (which.held) {
            // refused while the other consumer holds the queue, and again at the retry
            EXPECT_TRUE(eventually([&] { return log.matching("flush failure").size() >= 2; }, 30))
                << ::testing::PrintToString(log.lines());
            EXPECT_EQ(queueState(intake.outbox), "0 0");
        }
        kill(pid_t(std::atol(line)), SIGTERM);
        pclose(holding);
        EXPECT_TRUE(eventually([&] { return queueState(intake.outbox) == "3 0"; }, 30)) << queueState(intake.outbox);
        EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 30)) << queueState(base);
        EXPECT_TRUE(eventually([&] { return record.names().empty(); }, 10));
        EXPECT_TRUE(intake.application.errors.empty()) << ::testing::PrintToString(intake.application.errors);
        if (!which.held) {
            EXPECT_TRUE(log.matching("flush failure").empty()) << ::testing::PrintToString(log.lines());
        }
    }
}

TEST_F(OutboxIntake, TemporaryQueueDropsWhatCannotBeRebuilt) {
    Rabbit::Publisher::flushInterval = 0.5;
    Intake intake;
    Source source;
    Owner owner;
    LogRecorder log;
    std::string base = unique("broken");
    Rabbit::Temporary holder(intake.connection.get(), &owner, base);
    holder.park(parkable(intake, source, 1, 301));
    ASSERT_TRUE(eventually([&] { return queueState(base) == "0 1"; })) << queueState(base);
    // a body that is no document, put in behind the parked message
    send(base, R"([{"body": "{broken"}])");
    intake.connection->resume();
    holder.qos(5);
    ASSERT_TRUE(intake.until([&] { return owner.received.size() == 1; }));
    EXPECT_TRUE(eventually([&] {
        return log.matching("W:Failed to construct message from temporary queue: ").size() == 1;
    }));
    // not kept in the window: dead-lettered to the outbox, where nobody rebuilds it again
    intake.until([&] { return holder.loaded() == 1; }, 10);
    EXPECT_EQ(holder.loaded(), 1u);
    owner.received.front()->processed();
    owner.received.clear();
    intake.until([&] { return holder.loaded() == 0; }, 10);
    EXPECT_EQ(holder.loaded(), 0u);
}

// A run that ends without flushing its temporary queues (its broker connection is closed
// under it, as by a broker restart or a kill) leaves them in its record; the next run on
// the same record takes them up at once: what they hold goes back to the outbox, the
// queues go and so do their names. A recorded name that is no temporary queue of these
// settings is left alone, a missing one costs nothing.
TEST_F(OutboxIntake, AStartingRunTakesUpTheQueuesAnEarlierRunLeft) {
    Rabbit::Publisher::flushInterval = 0.5;
    Testing::TempDir dir;
    std::string path = dir.file("postvane.pid.queues");
    Source source;
    Owner owner;
    std::string base = unique("to:group tag:x %41");
    std::string missing = unique("to:missing");
    std::string outbox;
    {
        Rabbit::QueueRecord record(path);
        auto first = std::make_unique<Intake>(Options(), nullptr, &record);
        first->keepQueues = true;
        outbox = first->outbox;
        auto holder = std::make_unique<Rabbit::Temporary>(first->connection.get(), &owner, base);
        for (int i = 1; i <= 3; ++i) holder->park(parkable(*first, source, i, 400 + i));
        ASSERT_TRUE(eventually([&] { return queueState(base) == "2 1"; })) << queueState(base);
        EXPECT_EQ(record.names(), (std::set<std::string>{base}));
        first->connection->resume();
        holder->qos(1);
        ASSERT_TRUE(first->until([&] { return owner.received.size() == 1; }));
        // the publisher's connection goes: no flush
        std::string address = first->connection->publishers()[0].localAddress();
        fixture("close", address.substr(address.rfind(':') + 1));
        ASSERT_TRUE(first->until([&] { return !first->application.errors.empty(); }));
        // a message taken back is still held (as by a log) when the run ends: its queue
        // waits for its settlement rather than leave it a dangling handler
        std::thread later([message = owner.received.front()]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            message.reset();
        });
        owner.received.clear();
        holder.reset();
        first.reset();
        later.join();
        EXPECT_EQ(queueState(base), "3 0");
        record.add(missing);
        // a name that is no temporary queue: the outbox itself
        record.add(outbox);
    }
    // a failed run keeps its names held until its process ends; the next run is a new
    // process
    ASSERT_TRUE(Rabbit::Locks::instance().held(base));
    Rabbit::Locks::instance().release(base);

    LogRecorder log;
    Rabbit::QueueRecord record(path);
    EXPECT_EQ(record.left().size(), 3u);
    Intake second(Options(), nullptr, &record, outbox);
    EXPECT_TRUE(eventually([&] { return queueState(base) == "(none)"; }, 40)) << queueState(base);
    EXPECT_TRUE(eventually([&] { return queueState(outbox) == "3 0"; })) << queueState(outbox);
    EXPECT_TRUE(eventually([&] { return record.names().empty(); })) << record.names().size();
    EXPECT_EQ(queueState(missing), "(none)");
    EXPECT_EQ(log.matching("W:temporary queue " + outbox + " left by an earlier run is not taken up").size(), 1u);
    EXPECT_TRUE(log.matching("flush failure").empty());

    // a queue of this run is recorded while it exists
    auto holder = std::make_unique<Rabbit::Temporary>(second.connection.get(), &owner, base);
    holder->park(parkable(second, source, 4, 404));
    ASSERT_TRUE(eventually([&] { return queueState(base) == "0 1"; })) << queueState(base);
    EXPECT_EQ(record.names(), (std::set<std::string>{base}));
    holder->flush();
    EXPECT_TRUE(eventually([&] { return record.names().empty(); }, 40));
    EXPECT_TRUE(eventually([&] { return queueState(outbox) == "4 0"; })) << queueState(outbox);
    holder.reset();
}
