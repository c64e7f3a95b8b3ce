// How the configuration reaches a domain group: the capacity rule among its names
// (capacity rules on a private SQLite database), the pauses and blocks of its names with
// the events that tell monitors about changes, the pause test over the remote IPs at
// the best preference, the end of a tag pause, and the refreshes a joining name makes.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "capacity/capacities.h"
#include "database/tables.h"
#include "fixture.h"
#include "groups.h"
#include "recording.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace {

using namespace StatusTest;
using Status::DomainGroup;
using Lines = std::vector<std::string>;

Status::Tag tag(char const* text) { return Status::Tag(std::string(text)); }

// The capacity tables on a private SQLite database; settings read from it.
class Capacities {
public:
    Capacities() : dsn_("sqlite://" + dir_.path() + "/capacity.db") {
        Database::Tables schema{Tavolen::Sql::Dsn(dsn_)};
        using Action = Database::Tables::Action;
        EXPECT_TRUE(schema.processCapacity(Action::create));
        EXPECT_TRUE(schema.processCapacityRules(Action::create));
        EXPECT_TRUE(schema.processCapacitySchedules(Action::create));
        EXPECT_TRUE(schema.processCapacitySchedulesRules(Action::create));
        EXPECT_TRUE(schema.processCapacitySchedulesSteps(Action::create));
        EXPECT_TRUE(schema.processCapacitySchedulesStates(Action::create));
        EXPECT_TRUE(schema.processFloodResponses(Action::create));
        connection_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
    }
    // a capacity row: the columns given, the tables' defaults otherwise
    // (maxqueue unset unless given)
    void capacity(int id, int precedence, std::string columns = "", std::string values = "") {
        if (columns.find("maxqueue") == std::string::npos) {
            columns += std::string(columns.empty() ? "" : ", ") + "maxqueue";
            values += std::string(values.empty() ? "" : ", ") + "-1";
        }
        run("insert into capacity (id, name, precedence, " + columns + ") values (" + std::to_string(id) + ", 'c" +
            std::to_string(id) + "', " + std::to_string(precedence) + ", " + values + ")");
    }
    // a rule: no pool (-1) and no local IP for the domain's own rules; no domain: global
    void rule(std::string const& domain, int capacity, int pool = -1, std::string const& localip = "") {
        run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (" + std::to_string(pool) +
            ", '" + localip + "', '" + domain + "', " + std::to_string(capacity) + ")");
    }
    Capacity::Settings const& load() {
        settings_ = std::make_unique<Capacity::Settings>(connection_.get());
        return *settings_;
    }

private:
    void run(std::string const& sql) { ASSERT_TRUE(connection_->query(sql)) << sql; }

    Testing::TempDir dir_;
    std::string dsn_;
    std::unique_ptr<Tavolen::Sql::Connection> connection_;
    std::unique_ptr<Capacity::Settings> settings_;
};

struct Fixture {
    explicit Fixture(Identifier::ExpirableDomain const& ids = identity({{"192.0.2.10", 10}, {"192.0.2.11", 20}})) {
        group = std::make_unique<DomainGroup>(&tree, host("a.example"), ids, nullptr);
    }
    ~Fixture() {
        tree.mtanodes.clear();
        tree.poolnodes.clear();
    }
    Email::Deliverable make(int n, std::string const& extra = "") { return messages.make(n, extra); }
    // the kinds of the events a monitor received
    static Lines kinds(RecordingMonitor const& monitor) {
        Lines out;
        for (auto const& event : monitor.events) {
            auto json = Tavolen::JSON::Parsed(event.c_str()).value();
            std::string line = json.get("event").str();
            if (json.contains("tag")) line += " " + json.get("tag").str();
            if (json.contains("id")) line += " " + json.get("id").str();
            out.push_back(line);
        }
        return out;
    }

    Messages messages;
    GroupTree tree;
    std::unique_ptr<DomainGroup> group;
};

Local::Pause pause(uint64_t id, char const* domain, std::string const& tag = "", Local::Source source = {}) {
    return Local::Pause(id, source, domain ? Local::Target(host(domain)) : Local::Target(), tag);
}

TEST(DomainGroupCapacity, LowestPrecedenceThenLowestIdAmongAllNames) {
    struct Case {
        int precedenceA, idA, precedenceB, idB;
        std::vector<uint32_t> ids;
    };
    Case const cases[] = {{5, 1, 3, 2, {9, 2}}, {3, 1, 5, 2, {9, 1}}, {4, 7, 4, 3, {9, 3}}, {4, 3, 4, 7, {9, 3}}};
    for (auto const& c : cases) {
        Capacities db;
        db.capacity(9, 0, "maxqueue", "70");
        db.rule("", 9);
        db.capacity(c.idA, c.precedenceA, "domain_maxmessages", "11");
        db.capacity(c.idB, c.precedenceB, "domain_maxmessages", "22");
        db.rule("a.example", c.idA);
        db.rule("b.example", c.idB);
        Fixture f;
        f.group->add(host("b.example"), false);
        f.group->refresh(db.load());
        EXPECT_EQ(f.group->capacity().ids, c.ids) << c.idA << " " << c.idB;
        EXPECT_EQ(f.group->capacity().domain.maxmessages.get(), c.ids.back() == uint32_t(c.idA) ? 11 : 22);
        // the rule's maxqueue (-1) leaves the general one in force
        EXPECT_EQ(f.group->capacity().maxqueue.get(), 70);
        EXPECT_EQ(f.group->queue().limit(), 70u);
    }
}

TEST(DomainGroupCapacity, UnsetValuesFallThroughAndAnUnchangedSettingSendsNothing) {
    Capacities db;
    db.capacity(1, 0, "domain_maxmessages, maxqueue", "10, 40");
    db.rule("", 1);
    db.capacity(2, 0, "domain_maxmessages, flags, meaningful", "-1, 128, 128");
    db.rule("a.example", 2);
    auto const& settings = db.load();
    Fixture f;
    Lines log;
    MtaNode one(f.group.get(), "one", &log), two(f.group.get(), "two", &log);
    PoolNode pool(f.group.get(), "pool", &log);
    RecordingMonitor monitor;
    monitor.subscribe(f.group.get(), false);
    monitor.events.clear();

    f.group->refresh(settings);
    EXPECT_EQ(f.group->capacity().domain.maxmessages.get(), 10);
    EXPECT_EQ(f.group->queue().limit(), 20u);
    EXPECT_TRUE(f.group->retryBindErrors());
    EXPECT_EQ(Fixture::kinds(monitor), (Lines{"capacity"}));
    EXPECT_EQ(log, (Lines{"one capacity", "two capacity", "pool capacity"}));
    // the effective setting in full at the top level, then its sources: the built-in
    // defaults and each contributing rule with its id and name
    {
        Tavolen::JSON::Value event = Tavolen::JSON::parse(monitor.events.at(0).data(), monitor.events.at(0).size());
        EXPECT_EQ(event.get("domain_maxmessages").numeric(), 10);
        EXPECT_TRUE(event.contains("retry_bind_errors"));
        EXPECT_TRUE(event.contains("maxqueue"));
        Tavolen::JSON::Value sources = event.get("sources");
        ASSERT_EQ(sources.size(), 3u);
        EXPECT_FALSE(sources.get(0).contains("id"));
        EXPECT_EQ(sources.get(1).get("id").numeric(), 1);
        EXPECT_EQ(sources.get(2).get("id").numeric(), 2);
    }

    // the same setting: no event, yet the limit is worked out again
    f.group->queue().limit(7);
    f.group->refresh(settings);
    EXPECT_EQ(Fixture::kinds(monitor), (Lines{"capacity"}));
    EXPECT_EQ(f.group->queue().limit(), 20u);
}

TEST(DomainGroupPauses, WhatPausesTheGroupItself) {
    struct Case {
        char const* name;
        std::vector<Local::Pause> rows;
        bool whole;
    };
    Case const cases[] = {
        {"its name", {pause(1, "a.example")}, true},
        {"another name", {pause(1, "z.example")}, false},
        {"with a source", {pause(1, "a.example", "", Local::Source(int32_t(3)))}, false},
        {"server-wide", {pause(1, nullptr)}, true},
        {"server-wide without id", {pause(0, nullptr)}, false},
        {"a remote IP", {Local::Pause(1, Local::Source(), Local::Target(Tavolen::Dns::IpAddress("192.0.2.10")))}, false},
        {"a tag only", {pause(1, "a.example", "t")}, false},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.tree.pauses(c.rows);
        f.group->refresh(*f.tree.pauses());
        EXPECT_EQ(f.group->paused(false), c.whole) << c.name;
        EXPECT_EQ(f.group->queue().paused(), c.whole) << c.name;
    }
}

TEST(DomainGroupPauses, TheIpCheckLooksAtTheRemoteIpsAtTheBestPreference) {
    Fixture f;
    f.tree.remotes["192.0.2.10"]->pause("");
    f.tree.remotes["192.0.2.10"]->pause("t");
    // no sending-address node: preference 2147483647, no remote IP has it
    EXPECT_FALSE(f.group->paused(true));
    Lines log;
    {
        MtaNode node(f.group.get(), "node", &log, 10);
        EXPECT_TRUE(f.group->paused(true));
        EXPECT_FALSE(f.group->paused(false));
        EXPECT_TRUE(f.group->paused(tag("t"), true));
        EXPECT_FALSE(f.group->paused(tag("t"), false));
        EXPECT_FALSE(f.group->paused(tag("u"), true));
        // the whole group parks in its own overflow queue
        EXPECT_EQ(f.group->parking(Status::Tags()), &f.group->queue().main().overflow());
        node.preference = 20;
        EXPECT_FALSE(f.group->paused(true));
    }
    Fixture maxed(identity({{"192.0.2.12", 2147483647}}));
    maxed.tree.remotes["192.0.2.12"]->pause("");
    EXPECT_TRUE(maxed.group->paused(true));
}

TEST(DomainGroupPauses, ATagPauseReleasesItsMessagesAndItsEndGivesTheParkedOnesBack) {
    Fixture f;
    Lines log;
    MtaNode node(f.group.get(), "node", &log, 10);
    f.group->proceed(f.make(1, R"("tags": ["t"])"), false);
    f.group->proceed(f.make(2, R"("tags": ["u"])"), false);
    RecordingMonitor monitor;
    monitor.subscribe(f.group.get(), false);
    monitor.events.clear();

    f.tree.pauses({pause(4, "a.example", "t")});
    f.group->refresh(*f.tree.pauses());
    EXPECT_EQ(Fixture::kinds(monitor), (Lines{"paused t 4"}));
    // the queue and the routes let go of the tag's messages
    EXPECT_EQ(f.group->queue().inmemory(), 1u);
    EXPECT_EQ(f.tree.remotes["192.0.2.10"]->calls, (Lines{"release t"}));
    EXPECT_EQ(log, (Lines{"node pauses"}));

    f.tree.log.clear();
    f.group->requeue(f.make(3, R"("tags": ["u", "t"])"), false);
    EXPECT_EQ(f.group->parked(tag("t")), 1u);

    f.tree.pauses({});
    f.group->refresh(*f.tree.pauses());
    EXPECT_EQ(Fixture::kinds(monitor), (Lines{"paused t 4", "resumed t 4"}));
    EXPECT_TRUE(f.group->parkings().empty());
    EXPECT_EQ(f.tree.log, (Lines{"flush to:a.example tag:t 1"}));
}

TEST(DomainGroupBlocks, RemovedBlocksBeforeNewOnesUntaggedBeforeTaggedAndTheQueueRuns) {
    auto rule = [](uint64_t id, std::string const& tag) {
        auto error = std::make_unique<Local::Error>();
        error->id = id;
        error->domain = "a.example";
        error->tag = tag;
        error->code = Tavolen::JSON::Value(550);
        return error;
    };
    std::vector<std::unique_ptr<Local::Error>> rules;
    auto errors = [&](std::vector<std::pair<uint64_t, std::string>> const& list) {
        auto made = std::make_unique<Local::Errors>();
        for (auto const& [id, tag] : list) {
            rules.push_back(rule(id, tag));
            made->add(host("a.example"), rules.back().get());
        }
        return made;
    };
    Fixture f;
    RecordingMonitor monitor;
    monitor.subscribe(f.group.get(), false);
    monitor.events.clear();

    auto first = errors({{1, ""}, {2, "t"}});
    f.group->refresh(*first);
    auto second = errors({{3, ""}, {4, "t"}});
    f.group->refresh(*second);
    EXPECT_EQ(Fixture::kinds(monitor),
              (Lines{"blocked 1", "blocked t 2", "unblocked 1", "blocked 3", "unblocked t 2", "blocked t 4"}));
    // a lifted block names the rule's values and its domain, without the cluster flag
    ASSERT_EQ(monitor.events.size(), 6u);
    EXPECT_EQ(monitor.events[2], R"({ "event": "unblocked", "to": "a.example", "domain": "a.example", "id": 1, )"
                                 R"("code": 550, "extended": null, "description": null, "alias": "a.example" })");

    // the same blocks: nothing sent, but the queue runs
    f.group->queue().append(f.make(1));
    ASSERT_FALSE(f.group->queue().main().running());
    monitor.events.clear();
    auto third = errors({{3, ""}, {4, "t"}});
    f.group->refresh(*third);
    EXPECT_TRUE(monitor.events.empty());
    EXPECT_TRUE(f.group->queue().main().running());
    EXPECT_TRUE(f.group->used());
}

TEST(DomainGroupNames, AJoiningNameRefreshesWhatNamesItInOrder) {
    Capacities db;
    db.capacity(1, 0);
    db.rule("b.example", 1, -1, "198.51.100.1");
    auto const& capacities = db.load();
    Fixture f;
    Lines log;
    MtaNode node(f.group.get(), "node", &log, 10);
    f.tree.capacities(&capacities);
    // a pause with a source names the domain but does not pause the group
    f.tree.pauses({pause(1, "b.example", "", Local::Source(int32_t(2)))});
    Local::Error rule;
    rule.id = 5;
    rule.domain = "b.example";
    auto errors = std::make_unique<Local::Errors>();
    errors->add(host("b.example"), &rule);
    f.tree.errors(std::move(errors));

    Member b("b.example");
    b.join(f.group.get());
    EXPECT_EQ(log, (Lines{"node capacity", "node pauses", "node errors"}));
    EXPECT_FALSE(f.group->paused(false));
    EXPECT_EQ(f.group->blocks().nodewide().size(), 1u);

    // a name nothing names refreshes nothing
    log.clear();
    f.group->add(host("c.example"), false);
    EXPECT_TRUE(log.empty());
    // leaving refreshes again, without the name
    f.group->remove(&b, false);
    EXPECT_EQ(log, (Lines{"node capacity", "node pauses", "node errors"}));
    EXPECT_TRUE(f.group->blocks().empty());
}

TEST(DomainGroupNames, AliasesReachTheGroupsAndItsNodesMonitors) {
    Fixture f;
    Lines log;
    MtaNode node(f.group.get(), "node", &log, 10);
    PoolNode pool(f.group.get(), "pool", &log);
    RecordingMonitor watcher;
    watcher.subscribe(&node, false);
    RecordingMonitor poolWatcher;
    poolWatcher.subscribe(&pool, false);
    f.group->add(host("b.example"), true);
    // a name that is there already says nothing
    f.group->add(host("B.EXAMPLE"), false);
    f.group->remove(host("b.example"));
    Lines const expected{R"({ "event": "alias", "to": "a.example", "domain": "a.example", "alias": "b.example", "smarthost": true })",
                         R"({ "event": "unalias", "to": "a.example", "domain": "a.example", "alias": "b.example" })"};
    EXPECT_EQ(watcher.events, expected);
    EXPECT_EQ(poolWatcher.events, expected);
}

TEST(DomainGroupNames, NewGroupsTakeTheirPausesAndBlocksAtOnce) {
    Fixture f;
    f.tree.pauses({pause(1, "n.example", "t")});
    Local::Error rule;
    rule.id = 5;
    rule.domain = "n.example";
    auto errors = std::make_unique<Local::Errors>();
    errors->add(host("n.example"), &rule);
    f.tree.errors(std::move(errors));
    DomainGroup group(&f.tree, host("n.example"), Tavolen::Dns::Error(3));
    EXPECT_TRUE(group.paused(tag("t"), false));
    EXPECT_EQ(group.blocks().nodewide().size(), 1u);
    EXPECT_EQ(group.error(), Tavolen::Dns::Error(3));
    EXPECT_TRUE(group.ips().empty());
    EXPECT_EQ(f.tree.patternRefreshes, 0);
}

} // namespace
