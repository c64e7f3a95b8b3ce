// The capacity part of a snapshot read from the seven capacity tables, written with
// plain SQL on each engine (SQLite in a temporary directory, PostgreSQL and MariaDB from
// their fixtures): placement by scope, schedules and their states, activation order,
// change detection, and a rule that fails the whole part in the loader.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "capacity/capacities.h"
#include "database/tables.h"
#include "dns/resolver/error.h"
#include "engines.h"
#include "loaderhelpers.h"
#include "loglines.h"
#include "sql/core/dsn.h"

namespace {

using Capacity::Settings;
using Capacity::Stored;
using SqlTesting::EngineTest;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

Hostname name(char const* text) { return Hostname(text, false); }
IpAddress ip(char const* text) { return IpAddress(text); }

// records what activation asks of the delivery state, in order
struct Registry : Capacity::DomainRegistry {
    void configure(Hostname const& domain) override { names.emplace_back(domain.ascii()); }
    std::vector<std::string> names;
};

char const* const tables[] = {"capacity",
                              "capacity_rules",
                              "capacity_schedules",
                              "capacity_schedules_rules",
                              "capacity_schedules_steps",
                              "capacity_schedules_states",
                              "flood_responses"};

class CapacityTables : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        dsn_ = SqlTesting::dsnFor(GetParam(), dir_);
        drop();
        Database::Tables schema{Tavolen::Sql::Dsn(dsn_)};
        using Action = Database::Tables::Action;
        ASSERT_TRUE(schema.processCapacity(Action::create));
        ASSERT_TRUE(schema.processCapacityRules(Action::create));
        ASSERT_TRUE(schema.processCapacitySchedules(Action::create));
        ASSERT_TRUE(schema.processCapacitySchedulesRules(Action::create));
        ASSERT_TRUE(schema.processCapacitySchedulesSteps(Action::create));
        ASSERT_TRUE(schema.processCapacitySchedulesStates(Action::create));
        ASSERT_TRUE(schema.processFloodResponses(Action::create));
        // without its (schedule, day) key the engines hand the steps back in the order
        // they were written, which shows that they are not sorted afterwards
        run(GetParam() == "mysql"
                ? "drop index capacity_schedules_steps_schedule_day_index on capacity_schedules_steps"
                : "drop index capacity_schedules_steps_schedule_day_index");
    }
    void TearDown() override {
        if (connection_) drop();
        EngineTest::TearDown();
    }
    void drop() {
        for (char const* table : tables) db()->query(std::string("drop table if exists ") + table);
    }

    void run(std::string const& sql) { ASSERT_TRUE(db()->query(sql)) << sql; }
    void capacity(int id, int precedence, std::string const& label, int maxmessages = -1) {
        run("insert into capacity (id, name, precedence, domain_maxmessages) values (" + std::to_string(id) + ", '" + label +
            "', " + std::to_string(precedence) + ", " + std::to_string(maxmessages) + ")");
    }
    void rule(int pool, std::string const& localip, std::string const& domain, int capacity) {
        run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (" + std::to_string(pool) + ", '" +
            localip + "', '" + domain + "', " + std::to_string(capacity) + ")");
    }
    void schedule(int id, std::string const& label) {
        run("insert into capacity_schedules (id, name) values (" + std::to_string(id) + ", '" + label + "')");
    }
    void scheduleRule(int schedule, std::string const& localip, std::string const& domain) {
        run("insert into capacity_schedules_rules (schedule_id, localip, domain) values (" + std::to_string(schedule) + ", '" +
            localip + "', '" + domain + "')");
    }
    void step(int schedule, int day, int capacity, std::string const& transfer = "") {
        run("insert into capacity_schedules_steps (schedule_id, day, capacity_id, transfer) values (" +
            std::to_string(schedule) + ", " + std::to_string(day) + ", " + std::to_string(capacity) + ", '" + transfer + "')");
    }
    void state(std::string const& localip, std::string const& domain, int day) {
        run("insert into capacity_schedules_states (localip, domain, day, updated) values ('" + localip + "', '" + domain +
            "', " + std::to_string(day) + ", 1700000000)");
    }
    std::unique_ptr<Settings> load() { return std::make_unique<Settings>(db()); }

    std::string dsn_;
};

std::uint32_t idOf(Stored const* capacity) { return capacity ? capacity->id : 0; }

TEST_P(CapacityTables, RulesArePlacedByTheirScope) {
    capacity(1, 1, "global");
    capacity(2, 2, "pool zero");
    capacity(4, 3, "ip");
    capacity(5, 3, "dup first");
    capacity(6, 3, "dup second");
    capacity(7, 4, "upper");
    capacity(8, 4, "pool and domain");
    capacity(9, 5, "a");
    capacity(3, 5, "b");
    capacity(10, 4, "ip and domain");
    capacity(50, 9, "named by no rule");

    rule(-1, "0.0.0.0", "", 1);            // no address: global
    rule(0, "", "", 2);                    // pool 0 is a pool
    rule(5, "192.0.2.1", "", 4);           // an IP rule; its pool does not count
    rule(-1, "", "dup.test", 5);           //
    rule(-1, "0.0.0.0", "dup.test", 6);    // same key, read later: replaces
    rule(-1, "", "UPPER.Example", 7);      //
    rule(-1, "", "a.test", 9);             //
    rule(-1, "", "b.test", 3);             //
    rule(-2, "", "pd.test", 8);            // pool keys sign-extended
    rule(-1, "::ffff:192.0.2.9", "ipd.test", 10);
    rule(-1, "", "nocapacity.test", 999);  // names no capacity row: passed over silently
    std::string bad = "\xc3\xa4" + std::string(70, 'a') + ".test";
    rule(-1, "", bad, 1);                  // no host name: one warning

    RabbitTest::LogRecorder log;
    auto settings = load();

    struct {
        char const* lookup;
        Stored const* found;
        std::uint32_t id;
    } const cases[] = {
        {"global", settings->global(), 1},
        {"pool 0", settings->get(0), 2},
        {"pool 5", settings->get(5), 0},
        {"pool -1", settings->get(-1), 0},
        {"ip", settings->get(ip("192.0.2.1")), 4},
        {"dup.test", settings->get(name("dup.test")), 6},
        {"upper.example", settings->get(name("upper.example")), 7},
        {"a.test", settings->get(name("a.test")), 9},
        {"b.test", settings->get(name("b.test")), 3},
        {"preferred of a and b", Settings::preferred(settings->get(name("a.test")), settings->get(name("b.test"))), 3},
        {"preferred of b and a", Settings::preferred(settings->get(name("b.test")), settings->get(name("a.test"))), 3},
        {"preferred of global and a", Settings::preferred(settings->global(), settings->get(name("a.test"))), 1},
        {"pool -2 and PD.test", settings->get(-2, name("PD.test")), 8},
        {"pool 0 and pd.test", settings->get(0, name("pd.test")), 0},
        {"ip and domain", settings->get(ip("192.0.2.9"), name("ipd.test")), 10},
        {"mapped ip and domain", settings->get(ip("::ffff:192.0.2.9"), name("IPD.test")), 10},
        {"ip without that domain", settings->get(ip("192.0.2.9")), 0},
        {"nocapacity.test", settings->get(name("nocapacity.test")), 0},
        {"row 50 by id", settings->find(50), 50},
        {"no row 999", settings->find(999), 0},
    };
    for (auto const& c : cases) EXPECT_EQ(idOf(c.found), c.id) << c.lookup;

    ASSERT_EQ(settings->stored().size(), 11u);
    for (std::size_t i = 1; i < settings->stored().size(); ++i)
        EXPECT_LE(settings->stored()[i - 1].precedence, settings->stored()[i].precedence) << "query order";
    Stored const& pool = *settings->get(0);
    EXPECT_EQ(pool.name, "pool zero");
    EXPECT_EQ(pool.ids, std::vector<std::uint32_t>{2});

    EXPECT_EQ(log.matching("failed to load capacity"),
              std::vector<std::string>{"W:failed to load capacity: " + bad + " is not a valid hostname"});

    // domains, then the domains of (IP, domain) rules, then those of (pool, domain) rules
    Registry registry;
    settings->activate(&registry);
    EXPECT_EQ(registry.names,
              (std::vector<std::string>{"a.test", "b.test", "dup.test", "UPPER.Example", "ipd.test", "pd.test"}));
}

TEST_P(CapacityTables, NoRulesNoCapacity) {
    capacity(1, 1, "unused");
    auto settings = load();
    EXPECT_EQ(settings->global(), nullptr);
    EXPECT_EQ(settings->get(0), nullptr);
    EXPECT_EQ(settings->get(name("example.com")), nullptr);
    EXPECT_EQ(settings->scheduled().get(name("example.com")), nullptr);
    EXPECT_EQ(settings->scheduled().day(ip("192.0.2.1"), name("example.com")), -1);
    Registry registry;
    settings->activate(&registry);
    EXPECT_TRUE(registry.names.empty());
}

// a stored security word that is none of the vocabulary demands TLS and is logged with
// its capacity; the message's words mean what they mean in a message
TEST_P(CapacityTables, AnUnknownSecurityWordDemandsTlsAndIsLogged) {
    capacity(1, 1, "odd");
    capacity(2, 2, "messagewords");
    run("update capacity set security = 'tls' where id = 1");
    run("update capacity set security = 'required' where id = 2");
    rule(-1, "", "odd.example", 1);
    rule(-1, "", "words.example", 2);
    run("insert into flood_responses (id, pattern, name, type, security) values (5, 'busy', 'fl', 'substr', 'tls')");
    Testing::LogLines log;
    auto settings = load();
    ASSERT_NE(settings->get(name("odd.example")), nullptr);
    EXPECT_EQ(settings->get(name("odd.example"))->connection.security.mode(), Capacity::Security::ALWAYS);
    EXPECT_EQ(settings->get(name("words.example"))->connection.security.mode(), Capacity::Security::ALWAYS);
    std::string lines = log.all();
    EXPECT_NE(lines.find("capacity 1 (odd): security \"tls\" is none of"), std::string::npos) << lines;
    EXPECT_NE(lines.find("its routes demand TLS"), std::string::npos) << lines;
    EXPECT_NE(lines.find("flood response 5 (fl): security \"tls\" is none of"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("messagewords"), std::string::npos) << lines;
}

// kept as it always was: a rule whose local IP is a host name fails the whole part
TEST_P(CapacityTables, HostNameAsLocalIpFailsThePart) {
    capacity(1, 1, "one");
    rule(-1, "mx1", "example.com", 1);
    EXPECT_THROW(load(), Tavolen::Dns::GaiException);
}

TEST_P(CapacityTables, LoaderKeepsThePreviousPartWhenARuleFails) {
    using namespace LoaderTest;
    // the loader reads every part: all tables, empty (the server engines' databases are
    // shared with other test programs, whose rows would be read too)
    {
        Tavolen::Sql::Dsn all(dsn_);
        Database::Tables(all).process(Database::Tables::Action::drop);
        Database::Tables(all).create();
    }
    capacity(1, 1, "one");
    rule(-1, "", "kept.test", 1);
    Tavolen::Sql::Dsn dsn(dsn_);
    storeVapidKey(dsn);
    Config::Identifier identifier{7};
    auto broker = silentBroker();
    Tavolen::Event::ThreadLoop loop;
    Ticker ticker(&loop);
    Recorder handler;
    LogRecorder log;
    Database::Loader loader(&loop, dsn, 600, identifier, *broker, &handler);
    auto before = loader.capacities();
    ASSERT_TRUE(before);
    EXPECT_EQ(idOf(before->get(name("kept.test"))), 1u);

    rule(-1, "mx1", "example.com", 1);
    loader.reload(Database::UpdateFlag(Database::UpdateFlag::capacities));
    ASSERT_TRUE(ticker.until([&] { return !handler.snapshots.empty(); }));
    EXPECT_EQ(loader.capacities(), before);
    auto errors = log.matching("[Loader] database error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_GT(errors[0].size(), std::string("W:[Loader] database error: ").size()) << "the resolver's text follows";
}

TEST_P(CapacityTables, SchedulesStepsAndStates) {
    capacity(10, 1, "day 0", 10);
    capacity(11, 1, "day 7", 11);
    capacity(12, 1, "day 3", 12);
    schedule(1, "warm-up");
    scheduleRule(1, "", "Warm.Example");
    scheduleRule(1, "192.0.2.1", "pair.test");
    scheduleRule(1, "2001:db8::1", "pair6.test");
    scheduleRule(1, "mx1", "skipped.test");  // no numeric address: skipped
    step(1, 0, 10);
    step(1, 7, 11, "move");
    step(1, 3, 12);
    step(1, 9, 404);  // no such capacity row: passed over
    schedule(2, "never");
    scheduleRule(2, "", "never.test");
    step(2, -1, 10);
    schedule(3, "without rules");
    step(3, 0, 10);
    state("192.0.2.1", "pair.test", 5);
    state("::ffff:192.0.2.2", "warm.example", 4);
    state("192.0.2.3", "minus.test", -1);
    state("mx1", "skipped.test", 2);
    rule(-1, "", "rule.test", 10);

    auto settings = load();
    auto const& scheduled = settings->scheduled();
    ASSERT_EQ(scheduled.schedules().size(), 3u);
    Capacity::Schedule const& warm = scheduled.schedules()[0];
    EXPECT_EQ(warm.id(), 1);
    EXPECT_EQ(warm.name(), "warm-up");
    std::vector<std::uint32_t> days;
    for (auto const& s : warm.steps()) days.push_back(s.day);
    EXPECT_EQ(days, (std::vector<std::uint32_t>{0, 7, 3, 9})) << "stored order, not sorted";
    EXPECT_EQ(warm.steps()[1].transfer, "move");
    EXPECT_EQ(warm.pairs().size(), 2u);
    EXPECT_EQ(scheduled.schedules()[1].steps().at(0).day, 4294967295u);
    EXPECT_TRUE(scheduled.schedules()[2].domains().empty());
    EXPECT_TRUE(scheduled.schedules()[2].pairs().empty());

    struct {
        char const* lookup;
        Capacity::Schedule const* found;
        int id;  // 0: none
    } const lookups[] = {
        {"warm.example", scheduled.get(name("warm.example")), 1},
        {"pair", scheduled.get(ip("192.0.2.1"), name("PAIR.test")), 1},
        {"IPv6 pair", scheduled.get(ip("2001:db8::1"), name("pair6.test")), 1},
        {"pair name alone", scheduled.get(name("pair.test")), 0},
        {"pair with another IP", scheduled.get(ip("192.0.2.2"), name("pair.test")), 0},
        {"never.test", scheduled.get(name("never.test")), 2},
        {"skipped.test", scheduled.get(name("skipped.test")), 0},
    };
    for (auto const& c : lookups) EXPECT_EQ(c.found ? c.found->id() : 0, c.id) << c.lookup;

    EXPECT_EQ(scheduled.day(ip("192.0.2.1"), name("pair.test")), 5);
    EXPECT_EQ(scheduled.day(ip("192.0.2.2"), name("Warm.Example")), 4) << "IPv4-mapped state";
    EXPECT_EQ(scheduled.day(ip("192.0.2.3"), name("minus.test")), -1);
    EXPECT_EQ(scheduled.day(ip("192.0.2.9"), name("pair.test")), -1) << "no state";

    // steps 0, 7, 3 in stored order, stopping at the first one beyond the day
    struct {
        std::int64_t day;
        std::vector<std::uint32_t> ids;
        int maxmessages;
    } const applied[] = {
        {-1, {}, -1}, {0, {10}, 10}, {2, {10}, 10}, {3, {10}, 10}, {6, {10}, 10}, {7, {10, 11, 12}, 12}, {100, {10, 11, 12}, 12},
    };
    for (auto const& c : applied) {
        Capacity::Setting target;
        target.ids.clear();
        target.domain.maxmessages = -1;
        EXPECT_EQ(settings->apply(warm, c.day, target), !c.ids.empty()) << "day " << c.day;
        EXPECT_EQ(target.ids, c.ids) << "day " << c.day;
        EXPECT_EQ(target.domain.maxmessages.get(), c.maxmessages) << "day " << c.day;
    }
    Capacity::Setting target;
    EXPECT_FALSE(settings->apply(scheduled.schedules()[1], 1000000, target)) << "a step on day -1 is never reached";

    // capacity rules first, then the schedules' domains, pairs and states
    Registry registry;
    settings->activate(&registry);
    EXPECT_EQ(registry.names, (std::vector<std::string>{"rule.test", "never.test", "Warm.Example", "pair.test",
                                                        "pair6.test", "pair.test", "warm.example", "minus.test"}));
}

// A unique key that ignores case (MariaDB's) keeps both spellings out of one table.
TEST_P(CapacityTables, LaterScheduleWinsADomain) {
    if (GetParam() == "mysql") GTEST_SKIP() << "the table's unique key refuses the second spelling";
    schedule(1, "first");
    schedule(2, "second");
    scheduleRule(1, "", "Dual.test");
    scheduleRule(2, "", "dual.test");
    scheduleRule(2, "", "DUAL.TEST");  // one entry per name in a schedule
    auto settings = load();
    auto const* found = settings->scheduled().get(name("dual.test"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), 2);
    EXPECT_EQ(found->domains().size(), 1u);
}

// Any change that alters what a node composes changes the hash; rereading the same rows
// does not.
TEST_P(CapacityTables, HashFollowsEveryTableThatShapesACapacity) {
    capacity(1, 1, "one", 5);
    capacity(2, 2, "two", 6);
    rule(-1, "", "example.com", 1);
    schedule(1, "warm-up");
    scheduleRule(1, "", "example.com");
    step(1, 0, 1);
    state("192.0.2.1", "example.com", 0);
    run("insert into flood_responses (type, pattern, name) values ('substr', 'too many', 'busy')");

    auto hash = load()->hash();
    EXPECT_EQ(load()->hash(), hash) << "same rows, same hash";

    struct {
        char const* change;
        bool changes;
    } const cases[] = {
        {"update capacity_schedules_states set day = 1", true},
        {"update capacity_schedules_states set updated = 1800000000", false},
        {"update capacity_schedules_steps set capacity_id = 2", true},
        {"update capacity_schedules_steps set day = 2", true},
        {"update capacity_schedules_rules set domain = 'example.org'", true},
        {"update capacity_schedules set name = 'renamed'", true},
        {"update flood_responses set pattern = 'slow down'", true},
        {"update capacity set domain_maxmessages = 7 where id = 2", true},
        {"update capacity_rules set domain = 'example.net'", true},
    };
    for (auto const& c : cases) {
        run(c.change);
        auto next = load()->hash();
        EXPECT_EQ(next != hash, c.changes) << c.change;
        hash = next;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, CapacityTables, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

} // namespace
