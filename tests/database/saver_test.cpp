// The saver on each engine (SQLite, PostgreSQL and MariaDB from the fixtures): what each
// queue writes, the flags the handler hears, the daily step and the expiry pass under a
// set clock, times beyond 32 bits, the ips rows without the broker password, and what
// is queued during the last flush being written at destruction.
#include <gtest/gtest.h>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "config/sections/rabbit.h"
#include "database/saver.h"
#include "database/tables.h"
#include "engines.h"
#include "sql/core/rows.h"
#include "status/core/clock.h"
#include "support.h"

namespace {

using Database::UpdateFlag;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

// the start of a UTC day, and an hour into it
constexpr int64_t midnight = 1700006400;
constexpr int64_t now = midnight + 3600;

struct Handler : Database::SaveHandler {
    void onSaved(UpdateFlag const& flag) override { flags.push_back(flag); }
    std::vector<UpdateFlag> flags;
};

class Saver : public SqlTesting::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        for (char const* table : {"errors", "ips", "paused", "suppressions", "capacity_schedules_states"})
            db()->query(std::string("drop table if exists ") + table);
        dsn_ = std::make_unique<Tavolen::Sql::Dsn>(SqlTesting::dsnFor(GetParam(), dir_));
        Database::Tables(*dsn_).create();
        clock_.set(double(now) + 0.25);
        saver_ = std::make_unique<Database::Saver>(&loop_, *dsn_, broker_, 7, &handler_, &clock_);
    }
    void TearDown() override {
        saver_.reset();
        EngineTest::TearDown();
    }

    // one flush to its end on the main loop
    void flush() {
        size_t before = handler_.flags.size();
        saver_->flush();
        ASSERT_TRUE(saver_->busy());
        loop_.run();
        ASSERT_FALSE(saver_->busy());
        ASSERT_EQ(handler_.flags.size(), before + 1);
    }
    UpdateFlag last() const { return handler_.flags.back(); }

    void run(std::string const& text) {
        Tavolen::Sql::Result result = db()->query(text);
        ASSERT_TRUE(result) << text << ": " << result.message();
    }
    // the rows of a query, each as its cells joined by "|"
    std::vector<std::string> rows(std::string const& query) {
        std::vector<std::string> out;
        Tavolen::Sql::Rows result(db(), query.data(), query.size());
        for (auto it = result.begin(); it != result.end(); ++it) {
            std::string line;
            for (int i = 0; i < it->size(); ++i) line += (i ? "|" : "") + (*it)[i].str();
            out.push_back(line);
        }
        return out;
    }

    Tavolen::Event::ThreadLoop loop_;
    Status::Clock clock_{nullptr};
    Config::Rabbit broker_{std::map<std::string, std::string>{
        {"rabbitmq-address", "amqp://mailer:s3cret-pw@127.0.0.1:5673/mail"}, {"rabbitmq-exchange", "postvane"}}};
    Handler handler_;
    RabbitTest::LogRecorder log_;
    std::unique_ptr<Tavolen::Sql::Dsn> dsn_;
    std::unique_ptr<Database::Saver> saver_;
};

TEST_P(Saver, TheFirstFlushRunsTheDailyStepAndTheExpiryPassThenNothingIsDue) {
    run("insert into paused (id, server, localip, target, tag, expire) values (1, 7, '', 'a.example', '', 0)");
    run("insert into paused (id, server, localip, target, tag, expire) values (2, 7, '', 'b.example', '', " +
        std::to_string(now) + ")");
    run("insert into paused (id, server, localip, target, tag, expire) values (3, 0, '', 'c.example', '', " +
        std::to_string(now + 1) + ")");
    flush();
    EXPECT_EQ(last(), UpdateFlag(UpdateFlag::capacities)) << "a daily step that matches no row still counts";
    EXPECT_EQ(rows("select id from paused order by id"), (std::vector<std::string>{"1", "3"}));

    // nothing queued, the day stepped, the expiry pass 60 seconds ago or less: no thread
    clock_.advance(60);
    saver_->flush();
    EXPECT_FALSE(saver_->busy());
    EXPECT_EQ(handler_.flags.size(), 1u);

    // past a minute the expiry pass runs again
    clock_.advance(1);
    flush();
    EXPECT_EQ(last(), UpdateFlag());
    EXPECT_EQ(rows("select id from paused order by id"), (std::vector<std::string>{"1"}));
}

TEST_P(Saver, HitsOfOneRuleAddUpToOneUpdate) {
    run("insert into errors (id, server, localip, domain, tag, code, extended, description, occurrences) values "
        "(7, 0, '', '', '', 550, '', '', 1)");
    saver_->error(7, 2);
    saver_->error(7, 0);
    saver_->error(7, 3);
    flush();
    EXPECT_TRUE(last().has(UpdateFlag::errors));
    EXPECT_EQ(rows("select occurrences from errors where id = 7"), std::vector<std::string>{"6"});
}

TEST_P(Saver, PausesAndSuppressionsOfResponseRules) {
    saver_->pause("10.0.0.1", "example.com", "", false, now + 600);
    saver_->pause("", "192.0.2.7", "", true, 0);
    saver_->suppress("joe@example.org", 550, "5.1.1", "first");
    saver_->suppress("joe@example.org", 551, "5.1.2", "second");
    saver_->suppress("ann@example.org", 552, "", "");
    saver_->suppress("j\xc3\xb6rg@example.org", 553, "", "");  // in UTF-8 on every engine
    flush();
    EXPECT_EQ(last(), UpdateFlag(UpdateFlag::pauses | UpdateFlag::suppressions | UpdateFlag::capacities));
    EXPECT_EQ(rows("select localip, target, tag, server, expire from paused order by id"),
              (std::vector<std::string>{"10.0.0.1|example.com||7|" + std::to_string(now + 600), "|192.0.2.7||0|0"}));
    EXPECT_EQ(rows("select value, code, extended, description, enabled from suppressions order by value"),
              (std::vector<std::string>{"ann@example.org|552|||1", "joe@example.org|550|5.1.1|first|1",
                                        "j\xc3\xb6rg@example.org|553|||1"}));
    EXPECT_EQ(log_.matching("[Suppression]"),
              (std::vector<std::string>{
                  "I:[Suppression] Adding joe@example.org to suppression list using response pattern has succeeded.",
                  "I:[Suppression] Adding ann@example.org to suppression list using response pattern has succeeded.",
                  "I:[Suppression] Adding j\xc3\xb6rg@example.org to suppression list using response pattern has "
                  "succeeded."}));

    // a value the table holds already fails on its unique key
    log_.clear();
    saver_->suppress("joe@example.org", 550, "", "");
    flush();
    EXPECT_FALSE(last().has(UpdateFlag::suppressions));
    EXPECT_EQ(log_.matching("[Suppression]"),
              std::vector<std::string>{
                  "W:[Suppression] Adding joe@example.org to suppression list using response pattern has failed."});
}

TEST_P(Saver, TimesAfter2038AreWrittenWholeAndHitSumsBeyond32BitsRefused) {
    int64_t late = int64_t(INT32_MAX) + 10, far = int64_t(1) << 40;
    saver_->pause("", "a.example", "", false, late);
    saver_->pause("", "b.example", "", false, far);
    saver_->pause("", "c.example", "", false, 0);
    saver_->error(9, (unsigned long)(UINT32_MAX));
    flush();
    EXPECT_TRUE(last().has(UpdateFlag::pauses));
    EXPECT_FALSE(last().has(UpdateFlag::errors));
    EXPECT_EQ(rows("select target, expire from paused order by target"),
              (std::vector<std::string>{"a.example|" + std::to_string(late), "b.example|" + std::to_string(far), "c.example|0"}));
    EXPECT_EQ(log_.matching("does not fit"),
              std::vector<std::string>{"W:database error: flusherrors: 1 entries not written, a value does not fit in 32 bits"});
}

TEST_P(Saver, ScheduleStatesInsertUpdateTouchAndStepOnceADay) {
    IpAddress local("10.0.0.1");
    Hostname domain("Example.COM", false);
    saver_->state(local, domain, 3);
    saver_->state(local, domain, 5);  // the first day stays
    flush();
    EXPECT_TRUE(last().has(UpdateFlag::capacities));
    EXPECT_EQ(rows("select localip, domain, day, updated from capacity_schedules_states"),
              std::vector<std::string>{"10.0.0.1|Example.COM|3|" + std::to_string(now)});

    // the pair exists: the insert fails on the unique key and the update writes it
    saver_->state(local, domain, 9);
    flush();
    EXPECT_EQ(rows("select day from capacity_schedules_states"), std::vector<std::string>{"9"});

    // a touch at the start of a day stores the next second; a pair without row is no error
    clock_.set(double(midnight + 86400));
    saver_->state(local, domain);
    saver_->state(IpAddress("10.0.0.2"), domain);
    flush();
    EXPECT_TRUE(last().has(UpdateFlag::capacities));
    EXPECT_EQ(rows("select day, updated from capacity_schedules_states"),
              std::vector<std::string>{"9|" + std::to_string(midnight + 86401)});
}

TEST_P(Saver, TheDailyStepMovesOnlyRowsOfThePreviousDay) {
    int64_t yesterday = midnight - 86400;
    std::vector<std::pair<char const*, int64_t>> updated = {
        {"a", yesterday},       // the start of yesterday: not strictly after it
        {"b", yesterday + 5},   // within yesterday
        {"c", midnight - 1},    // the last second of yesterday
        {"d", midnight},        // today already
        {"e", yesterday - 10},  // the day before
    };
    for (auto const& [name, time] : updated)
        run(std::string("insert into capacity_schedules_states (localip, domain, day, updated) values ('10.0.0.1', '") +
            name + ".example', 1, " + std::to_string(time) + ")");
    flush();
    EXPECT_EQ(rows("select domain, day, updated from capacity_schedules_states order by domain"),
              (std::vector<std::string>{
                  "a.example|1|" + std::to_string(yesterday), "b.example|2|" + std::to_string(midnight),
                  "c.example|2|" + std::to_string(midnight), "d.example|1|" + std::to_string(midnight),
                  "e.example|1|" + std::to_string(yesterday - 10)}));

    // later the same day: no second step; the next day the rows stepped today stay
    clock_.advance(7200);
    saver_->error(1, 1);
    flush();
    EXPECT_EQ(rows("select day from capacity_schedules_states where domain = 'b.example'"),
              std::vector<std::string>{"2"});
    clock_.set(double(midnight + 86400 + 10));
    flush();
    EXPECT_EQ(rows("select day from capacity_schedules_states where domain = 'b.example'"),
              std::vector<std::string>{"2"});
}

TEST_P(Saver, IpsRowsNameTheBrokerWithoutItsPassword) {
    saver_->ip(IpAddress("10.0.0.1"));
    saver_->ip(IpAddress("2001:db8::1"));
    flush();
    EXPECT_EQ(last(), UpdateFlag(UpdateFlag::capacities)) << "the ips step adds no flag (the daily step does)";
    auto written = rows("select ip, address, exchange, outbox from ips order by ip");
    EXPECT_EQ(written, (std::vector<std::string>{"10.0.0.1|amqp://mailer@127.0.0.1:5673/mail|postvane|outbox",
                                                 "2001:db8::1|amqp://mailer@127.0.0.1:5673/mail|postvane|outbox"}));
    for (auto const& row : written) EXPECT_EQ(row.find("s3cret"), std::string::npos) << row;
    // again: the insert fails on the unique key and the row is updated
    run("update ips set exchange = 'old'");
    saver_->ip(IpAddress("10.0.0.1"));
    flush();
    EXPECT_EQ(rows("select exchange from ips where ip = '10.0.0.1'"), std::vector<std::string>{"postvane"});
}

TEST_P(Saver, WhatIsQueuedDuringTheLastFlushIsWrittenAtDestruction) {
    saver_->pause("", "first.example", "", false, 0);
    saver_->flush();
    // once the first pause is in the table its queue was taken: what comes now waits
    // for another flush, and the loop never runs again to end this one
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rows("select target from paused").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saver_->pause("", "second.example", "", false, 0);
    saver_->error(4, 1);
    size_t told = handler_.flags.size();
    saver_.reset();
    EXPECT_EQ(rows("select target from paused order by id"),
              (std::vector<std::string>{"first.example", "second.example"}));
    EXPECT_EQ(handler_.flags.size(), told) << "the handler is not told during destruction";
}

INSTANTIATE_TEST_SUITE_P(Engines, Saver, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

TEST(SaverConnection, AFailedConnectionIsLoggedAndTheWorkStaysForTheNextFlush) {
    Testing::TempDir dir;
    Tavolen::Sql::Dsn dsn("sqlite://" + dir.path() + "/missing/config.db");
    Config::Rabbit broker(std::map<std::string, std::string>{{"rabbitmq-address", "amqp://guest:guest@127.0.0.1/"}});
    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock(nullptr);
    clock.set(double(now));
    Handler handler;
    RabbitTest::LogRecorder log;
    Database::Saver saver(&loop, dsn, broker, 7, &handler, &clock);
    saver.pause("", "a.example", "", false, 0);
    saver.flush();
    loop.run();
    ASSERT_EQ(handler.flags.size(), 1u);
    EXPECT_EQ(handler.flags[0], UpdateFlag());
    auto errors = log.matching("database error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("W:database error: ", 0), 0u) << errors[0];
    // the daily step and the expiry pass were not done: due again, with the queued pause
    saver.flush();
    EXPECT_TRUE(saver.busy());
    loop.run();
    EXPECT_EQ(handler.flags.size(), 2u);
    EXPECT_EQ(log.matching("database error: ").size(), 2u);
}

TEST(SaverBroker, AddressTextKeepsUserHostPortAndVirtualHost) {
    struct Case {
        char const* address;
        char const* text;
    };
    for (Case const& c : std::vector<Case>{
             {"amqp://guest:guest@localhost/", "amqp://guest@localhost"},
             {"amqps://user:p%40ss@mq.example:5999/vhost", "amqps://user@mq.example:5999/vhost"},
             {"amqp://localhost", "amqp://localhost"},
         }) {
        Config::Rabbit broker(std::map<std::string, std::string>{{"rabbitmq-address", c.address}});
        EXPECT_EQ(Database::Saver::brokerAddress(broker), c.text) << c.address;
    }
}

} // namespace
