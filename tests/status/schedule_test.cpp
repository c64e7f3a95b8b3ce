// The capacity schedule of a sending-address node: the day over the group's host
// names, the steps that apply on it, and the state handed to the saver once (a
// recording sink; the real saver on SQLite once).
#include <gtest/gtest.h>
#include "base/event/loop.h"
#include "config/sections/rabbit.h"
#include "database/saver.h"
#include "database/tables.h"
#include "nodedoubles.h"
#include "sql/core/rows.h"
#include "status/node/schedule.h"

using namespace NodeTest;

namespace {

class Owner : public Status::ScheduleOwner {
public:
    Owner() {
        for (char const* name : {"a.example", "b.example"}) domains.insert(host(name));
    }
    IpAddress const& from() const override { return address; }
    Local::Domains const& names() const override { return domains; }
    std::string name() const override { return called; }
    IpAddress address{"192.0.2.1"};
    std::string called = "example.com";
    Local::Domains domains;
};

class States : public Status::StateSink {
public:
    void state(IpAddress const&, Hostname const& domain, unsigned long day) override {
        calls.push_back(std::string("new ") + domain.ascii() + " " + std::to_string(day));
    }
    void state(IpAddress const&, Hostname const& domain) override {
        calls.push_back(std::string("touch ") + domain.ascii());
    }
    std::vector<std::string> calls;
};

class NodeSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        capacity(db, "capacity", 20, "domain_maxmessages = 1, domain_maxconnections = 1");
        capacity(db, "capacity", 21, "domain_maxmessages = 2");
        capacity(db, "capacity", 22, "domain_maxmessages = 3");
        db.run("insert into capacity_schedules (id, name) values (1, 'warm-up')");
        db.run("insert into capacity_schedules_steps (id, schedule_id, capacity_id, day) values "
               "(1, 1, 20, 0), (2, 1, 99, 1), (3, 1, 21, 2), (4, 1, 22, 7)");
    }
    std::shared_ptr<Capacity::Settings const> settings() { return std::make_shared<Capacity::Settings const>(db.db()); }

    StatusTest::ConfigDb db;
    Owner owner;
    States states;
};

TEST_F(NodeSchedule, HighestStoredDayAndTheStepsUpToIt) {
    db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values (1, '', 'b.example', 1)");
    db.run("insert into capacity_schedules_states (id, localip, domain, day) values "
           "(1, '192.0.2.1', 'a.example', 3), (2, '192.0.2.1', 'B.Example', 5), (3, '192.0.2.9', 'a.example', 9)");
    Status::Schedule schedule(*settings(), &owner);
    EXPECT_EQ(schedule.day(), 5);
    EXPECT_TRUE(schedule.active());
    // day 0 and day 2 in order, the missing capacity skipped, day 7 not yet; -1 keeps
    EXPECT_EQ(schedule.host().ids, (std::vector<uint32_t>{20, 21}));
    EXPECT_EQ(schedule.host().domain.maxmessages.get(), 2);
    EXPECT_EQ(schedule.host().domain.maxconnections.get(), 1);
    // values no step sets stay unset, so taking the schedule over changes nothing else
    EXPECT_EQ(schedule.host().maxqueue.get(), -1);
    EXPECT_TRUE(schedule.iphost().ids.empty());

    // a later load with a lower stored day does not move the day back
    db.run("update capacity_schedules_states set day = 1");
    schedule.refresh(*settings());
    EXPECT_EQ(schedule.day(), 5);

    schedule.save(&states);
    schedule.save(&states);
    EXPECT_EQ(states.calls, std::vector<std::string>{"touch example.com"});
}

TEST_F(NodeSchedule, APairWithoutStateStartsAtDayZeroAndIsRecordedOnce) {
    db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values "
           "(1, '192.0.2.1', 'a.example', 1)");
    Status::Schedule schedule(*settings(), &owner);
    EXPECT_EQ(schedule.day(), -1);
    EXPECT_TRUE(schedule.active());
    EXPECT_EQ(schedule.iphost().ids, std::vector<uint32_t>{20});
    schedule.save(&states);
    schedule.save(&states);
    EXPECT_EQ(states.calls, std::vector<std::string>{"new example.com 0"});
    EXPECT_EQ(schedule.day(), 0);

    // without an assigned schedule nothing is saved
    Owner other;
    other.address = IpAddress("192.0.2.7");
    Status::Schedule none(*settings(), &other);
    EXPECT_FALSE(none.active());
    none.save(&states);
    EXPECT_EQ(states.calls.size(), 1u);
}

TEST_F(NodeSchedule, TheRealSaverWritesTheNewState) {
    db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values "
           "(1, '192.0.2.1', 'a.example', 1)");
    Status::Schedule schedule(*settings(), &owner);

    Testing::TempDir dir;
    Tavolen::Sql::Dsn dsn("sqlite://" + dir.file("state.db"));
    Database::Tables(dsn).create();
    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock(nullptr);
    clock.set(1700003600.5);
    Config::Rabbit broker(std::map<std::string, std::string>{{"rabbitmq-address", "amqp://127.0.0.1:5673/"}});
    struct Handler : Database::SaveHandler {
        void onSaved(Database::UpdateFlag const&) override { ++saved; }
        int saved = 0;
    } handler;
    {
        Database::Saver saver(&loop, dsn, broker, 1, &handler, &clock);
        schedule.save(&saver);
        saver.flush();
        loop.run();
        EXPECT_EQ(handler.saved, 1);
    }
    Tavolen::Sql::Connection connection(dsn);
    std::string query = "select localip, domain, day from capacity_schedules_states";
    Tavolen::Sql::Rows rows(&connection, query.data(), query.size());
    std::vector<std::string> found;
    for (auto it = rows.begin(); it != rows.end(); ++it) found.push_back((*it)[0].str() + "|" + (*it)[1].str() + "|" + (*it)[2].str());
    EXPECT_EQ(found, std::vector<std::string>{"192.0.2.1|example.com|0"});
}

// Midnight on the tree's clock: the saver's first flush of the new UTC day moves every
// state touched the day before on by a day, and the settings read next bring that day's
// step to the schedule (here a group named after its host, so the state it records is
// the one it reads).
TEST_F(NodeSchedule, TheSaversDailyStepBringsTheNextDaysLimit) {
    db.run("insert into capacity_schedules (id, name) values (2, 'two days')");
    db.run("insert into capacity_schedules_steps (id, schedule_id, capacity_id, day) values "
           "(5, 2, 20, 0), (6, 2, 21, 1)");
    db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values "
           "(1, '192.0.2.1', 'a.example', 2)");
    owner.called = "a.example";
    Status::Schedule schedule(*settings(), &owner);
    EXPECT_EQ(schedule.iphost().domain.maxmessages.get(), 1);

    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock(nullptr);
    clock.set(1699920000.0 + 10 * 3600);  // 10:00 UTC
    Config::Rabbit broker(std::map<std::string, std::string>{{"rabbitmq-address", "amqp://127.0.0.1:5673/"}});
    struct Handler : Database::SaveHandler {
        void onSaved(Database::UpdateFlag const& flag) override { flags.push_back(flag); }
        std::vector<Database::UpdateFlag> flags;
    } handler;
    Tavolen::Sql::Dsn dsn(db.dsn());
    Database::Saver saver(&loop, dsn, broker, 1, &handler, &clock);
    schedule.save(&saver);
    saver.flush();
    loop.run();
    schedule.refresh(*settings());
    EXPECT_EQ(schedule.day(), 0);
    EXPECT_EQ(schedule.iphost().domain.maxmessages.get(), 1);

    // a day later
    clock.advance(86400);
    saver.flush();
    loop.run();
    ASSERT_EQ(handler.flags.size(), 2u);
    EXPECT_TRUE(handler.flags.back().has(Database::UpdateFlag::capacities));
    schedule.refresh(*settings());
    EXPECT_EQ(schedule.day(), 1);
    EXPECT_EQ(schedule.iphost().domain.maxmessages.get(), 2);
    EXPECT_EQ(schedule.iphost().ids, (std::vector<uint32_t>{20, 21}));
}

} // namespace
