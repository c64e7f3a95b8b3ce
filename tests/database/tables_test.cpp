// The configuration database schema on SQLite, PostgreSQL and MariaDB: the walks of
// validate, create, repair and purge, the repair of the older capacity layout, the
// timeout fix-up, the declared defaults and unique keys.
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "database/connect.h"
#include "database/tables.h"
#include "engines.h"
#include "sql/schema/actualtable.h"
#include "sql/core/rows.h"
#include "sql/schema/table.h"

using SqlTesting::EngineTest;
namespace Sql = Tavolen::Sql;

namespace {

// the walk order, written out on its own
std::vector<std::string> const allTables = {
    "capacity_rules",    "capacity",           "capacity_schedules",        "capacity_schedules_rules",
    "capacity_schedules_steps", "capacity_schedules_states", "dkim_keys",   "dkim_patterns",
    "ip_range_groups",   "ip_ranges",          "mx_pattern_groups",         "mx_patterns",
    "response_patterns", "response_patterns_actions", "pools",              "pool_ips",
    "response_actions",  "flood_responses",    "ips",                       "locals",
    "rewrite_triggers",  "rewrite_conditions", "rewrite_actions",           "suppressions",
    "mtanames",          "external_mtas",      "paused",                    "dns",
    "errors",            "rest_tokens",        "sessions",                  "vapid",
    "notification_subscriptions", "program",
};

std::vector<std::string> const obsoleteTables = {"blocked_domains", "blocked_tags", "delegates"};

std::vector<std::string> strings(std::vector<char const*> const& names) { return {names.begin(), names.end()}; }

class ConfigTables : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        dsn_ = SqlTesting::dsnFor(GetParam(), dir_);
        for (auto const& name : allTables) db()->query("drop table if exists " + name);
        for (auto const& name : obsoleteTables) db()->query("drop table if exists " + name);
        tables_ = std::make_unique<Database::Tables>(Sql::Dsn(dsn_));
    }
    void TearDown() override {
        tables_.reset();
        EngineTest::TearDown();
    }

    bool mysql() const { return GetParam() == "mysql"; }
    bool sqlite() const { return GetParam() == "sqlite"; }

    // runs a statement that must succeed
    void run(std::string const& text) {
        Sql::Result result = db()->query(text);
        ASSERT_TRUE(result) << text << ": " << result.message();
    }

    // the rows of a query, cells joined by "|"
    std::vector<std::string> rows(std::string const& text) {
        std::vector<std::string> result;
        Sql::Rows found(db(), text.data(), text.size());
        for (auto it = found.begin(); it != found.end(); ++it) {
            std::string line;
            for (int i = 0; i < it->size(); ++i) line += (i ? "|" : "") + (*it)[i].str();
            result.push_back(line);
        }
        return result;
    }
    std::string value(std::string const& text) {
        auto found = rows(text);
        return found.empty() ? "<none>" : found.front();
    }

    // an insert of the given columns; MySQL keeps no default for a text column, so there
    // the table's text columns are given as ''
    std::string insert(std::string const& table, std::string columns = "", std::string values = "") {
        static std::map<std::string, std::string> const texts = {
            {"dkim_keys", "privatekey"},     {"pools", "description"},  {"response_actions", "value"},
            {"rewrite_conditions", "value"}, {"rewrite_actions", "value"}, {"rest_tokens", "token"},
            {"sessions", "token"},           {"notification_subscriptions", "subscription"},
        };
        auto text = texts.find(table);
        if (mysql() && text != texts.end() && columns.find(text->second) == std::string::npos) {
            columns += (columns.empty() ? "" : ", ") + text->second;
            values += (values.empty() ? "" : ", ") + std::string("''");
        }
        if (columns.empty()) return mysql() ? "insert into " + table + " () values ()" : "insert into " + table + " default values";
        return "insert into " + table + " (" + columns + ") values (" + values + ")";
    }

    std::string dumped() const {
        std::ostringstream out;
        tables_->dumperrors(out);
        return out.str();
    }

    std::string dsn_;
    std::unique_ptr<Database::Tables> tables_;
};

} // namespace

TEST_P(ConfigTables, EmptyDatabaseIsCreatedOnceAndThenValidates) {
    EXPECT_FALSE(tables_->validate());
    EXPECT_EQ(strings(tables_->errors()), allTables);
    std::string expected;
    for (auto const& name : allTables) expected += " - " + name + "\n";
    EXPECT_EQ(dumped(), expected);

    EXPECT_TRUE(tables_->create());
    EXPECT_TRUE(tables_->errors().empty());
    EXPECT_TRUE(tables_->validate()) << dumped();
    EXPECT_EQ(dumped(), "");

    // a second create fails on every table and changes nothing
    run("insert into dns (hostname, ip) values ('mx.example.com', '192.0.2.1')");
    EXPECT_FALSE(tables_->create());
    EXPECT_EQ(strings(tables_->errors()), allTables);
    EXPECT_EQ(rows("select hostname, ip from dns"), std::vector<std::string>{"mx.example.com|192.0.2.1"});
    EXPECT_TRUE(tables_->validate()) << dumped();
}

TEST_P(ConfigTables, DriftIsReportedKeptByCreateAndRemovedByRepair) {
    ASSERT_TRUE(tables_->create());
    run("alter table dns add column extra integer not null default 0");
    run("create unique index extra_index on mtanames (ip)");
    run("alter table ips add column id integer not null default 0");
    std::vector<std::string> drifted = {"ips", "mtanames", "dns"};
    if (mysql()) run("alter table errors modify domain varchar(100) not null default ''");
    if (GetParam() == "postgresql") run("alter table errors alter column domain type varchar(100)");
    if (!sqlite()) drifted.push_back("errors");
    run("insert into dns (hostname, ip, extra) values ('mx.example.com', '192.0.2.1', 7)");

    EXPECT_FALSE(tables_->validate());
    EXPECT_EQ(strings(tables_->errors()), drifted);
    EXPECT_FALSE(tables_->create());
    EXPECT_FALSE(tables_->validate());
    EXPECT_EQ(strings(tables_->errors()), drifted) << "create changed a table";

    EXPECT_TRUE(tables_->repair()) << dumped();
    EXPECT_TRUE(tables_->validate()) << dumped();
    EXPECT_EQ(rows("select hostname, ip from dns"), std::vector<std::string>{"mx.example.com|192.0.2.1"});
    // the extra index is gone: a second row for the same ip is accepted
    run("insert into mtanames (ip, name) values ('192.0.2.1', 'a'), ('192.0.2.1', 'b')");
}

TEST_P(ConfigTables, RepairMovesTheOlderCapacityLayoutIntoRules) {
    run("create table capacity (id " + dialect().autoIncrement +
        ", name varchar(200) not null default '', localip varchar(40) not null default '', "
        "domain varchar(200) not null default '', timeout_connect integer not null default 10)");
    run("insert into capacity (name, localip, domain) values ('', '192.0.2.1', 'example.com')");
    run("insert into capacity (name, localip, domain) values ('', '192.0.2.2', '')");
    run("insert into capacity (name, localip, domain) values ('kept', '', 'example.org')");

    // neither validate nor create moves anything
    EXPECT_FALSE(tables_->validate());
    EXPECT_FALSE(tables_->create());
    EXPECT_EQ(strings(tables_->errors()), std::vector<std::string>{"capacity"});
    EXPECT_EQ(value("select count(*) from capacity_rules"), "0");

    ASSERT_TRUE(tables_->repair()) << dumped();
    EXPECT_TRUE(tables_->validate()) << dumped();
    EXPECT_EQ(rows("select pool_id, localip, domain, capacity_id from capacity_rules order by capacity_id"),
              (std::vector<std::string>{"-1|192.0.2.1|example.com|1", "-1|192.0.2.2||2", "-1||example.org|3"}));
    EXPECT_EQ(rows("select id, name from capacity order by id"),
              (std::vector<std::string>{"1|192.0.2.1 to example.com", "2|192.0.2.2 to *", "3|kept"}));
    // columns that the older table lacked hold their declared defaults
    EXPECT_EQ(value("select domain_maxbytes, timeout_intro, connection_minmessages, security from capacity where id = 1"),
              "-1|120|10|");

    // rules that exist already are left alone; an unnamed row takes the name of its
    // last rule, a row without rules keeps its empty name
    run("insert into capacity (name) values ('')");
    run("insert into capacity (name) values ('')");
    run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', '', 4)");
    run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (2, '192.0.2.9', 'example.net', 4)");
    auto linked = rows("select localip, domain from capacity_rules where capacity_id = 4");
    ASSERT_EQ(linked.size(), 2u);
    std::string last = linked.back() == "|" ? "* to *" : "192.0.2.9 to example.net";
    ASSERT_TRUE(tables_->repair()) << dumped();
    EXPECT_EQ(value("select count(*) from capacity_rules"), "5");
    EXPECT_EQ(rows("select name from capacity where id > 3 order by id"), (std::vector<std::string>{last, ""}));
}

TEST_P(ConfigTables, TimeoutsTurnFromZeroOnlyAfterAFullRepair) {
    ASSERT_TRUE(tables_->create());
    run("insert into capacity (timeout_connect, timeout_tls, timeout_data, timeout_rset) values (0, -5, 30, 0)");
    run("insert into flood_responses (timeout_intro, timeout_ehlo, timeout_message) values (0, 7, 0)");
    std::string capacity = "select timeout_connect, timeout_tls, timeout_data, timeout_rset, timeout_intro from capacity";
    std::string flood = "select timeout_intro, timeout_ehlo, timeout_message, timeout_connect from flood_responses";

    // ip_ranges cannot get its unique key back while two rows share a range
    run(mysql() ? "drop index ip_ranges_iprange_index on ip_ranges" : "drop index ip_ranges_iprange_index");
    run("insert into ip_ranges (group_id, iprange) values (1, '192.0.2.0/24'), (2, '192.0.2.0/24')");
    EXPECT_FALSE(tables_->repair());
    EXPECT_EQ(strings(tables_->errors()), std::vector<std::string>{"ip_ranges"});
    EXPECT_EQ(value(capacity), "0|-5|30|0|120");
    EXPECT_EQ(value(flood), "0|7|0|10");

    run("delete from ip_ranges where group_id = 2");
    EXPECT_TRUE(tables_->repair()) << dumped();
    EXPECT_EQ(value(capacity), "-1|-5|30|-1|120");
    EXPECT_EQ(value(flood), "-1|7|-1|10");
    EXPECT_TRUE(tables_->validate()) << dumped();
}

TEST_P(ConfigTables, UniqueKeysCarryTheirNamesAndColumns) {
    // databases made by earlier versions hold these names; a different name would fail
    // their validation
    std::map<std::string, std::vector<std::string>> const expected = {
        {"capacity_rules", {"capacity_rules_id_index:id", "capacity_rules_pool_localip_domain_index:pool_id,localip,domain"}},
        {"capacity", {"capacity_id_index:id"}},
        {"capacity_schedules", {"capacity_schedules_id_index:id"}},
        {"capacity_schedules_rules",
         {"capacity_schedules_rules_id_index:id", "capacity_schedules_rules_localip_domain_index:localip,domain"}},
        {"capacity_schedules_steps",
         {"capacity_schedules_steps_id_index:id", "capacity_schedules_steps_schedule_day_index:schedule_id,day"}},
        {"capacity_schedules_states",
         {"capacity_schedules_states_id_index:id", "capacity_schedules_states_localip_domain_index:localip,domain"}},
        {"dkim_keys", {"dkim_keys_id_index:id"}},
        {"dkim_patterns", {"dkim_patterns_id_index:id"}},
        {"ip_range_groups", {"ip_range_groups_id_index:id"}},
        {"ip_ranges", {"ip_ranges_id_index:id", "ip_ranges_iprange_index:iprange"}},
        {"mx_pattern_groups", {"mx_pattern_groups_id_index:id"}},
        {"mx_patterns", {"mx_patterns_id_index:id", "mx_patterns_pattern_index:pattern"}},
        {"response_patterns", {"response_patterns_id_index:id"}},
        {"response_patterns_actions", {"response_link_id_index:id"}},
        {"pools", {"pools_id_index:id", "pools_name_index:name"}},
        {"pool_ips", {"pool_ips_id_index:id", "pool_ips_localip_index:localip"}},
        {"response_actions", {"response_actions_id_index:id"}},
        {"flood_responses", {"flood_responses_id_index:id"}},
        {"ips", {"ips_ip_index:ip"}},
        {"locals", {"locals_id_index:id"}},
        {"rewrite_triggers", {"rewrite_triggers_id_index:id"}},
        {"rewrite_conditions", {"rewrite_conditions_id_index:id"}},
        {"rewrite_actions", {"rewrite_actions_id_index:id"}},
        {"suppressions", {"suppressions_id_index:id", "suppressions_value_index:value"}},
        {"mtanames", {"mta_names_id_index:id"}},
        {"external_mtas", {"external_mtas_id_index:id", "external_mtas_remote_server_index:ip,server"}},
        {"paused", {"paused_id_index:id"}},
        {"dns", {"dns_id:id"}},
        {"errors", {"errors_id:id"}},
        {"rest_tokens", {"rest_tokens_id:id"}},
        {"sessions", {"sessions_id:id"}},
        {"vapid", {"vapid_id:id"}},
        {"notification_subscriptions", {"notification_subscriptions_id:id"}},
        {"program", {"program_id:id"}},
    };
    ASSERT_TRUE(tables_->create());
    for (auto const& name : allTables) {
        SCOPED_TRACE(name);
        auto live = Sql::Table(name).actualTable(db());
        ASSERT_TRUE(live);
        std::vector<std::string> keys;
        for (auto const& [key, index] : live->indexes()) {
            EXPECT_TRUE(index->unique()) << key;
            std::string columns;
            for (auto const& column : *index) columns += (columns.empty() ? "" : ",") + column;
            keys.push_back(key + ":" + columns);
        }
        ASSERT_EQ(expected.count(name), 1u);
        EXPECT_EQ(keys, expected.at(name));
        // ips is the only table without an auto-increment id
        EXPECT_EQ(live->autoIncrementColumn(), name == "ips" ? "" : "id");
    }
}

TEST_P(ConfigTables, RowsWithoutColumnsTakeTheDeclaredDefaults) {
    ASSERT_TRUE(tables_->create());
    struct Case {
        char const* table;
        char const* columns;
        char const* expected;
    };
    Case const cases[] = {
        {"capacity", "name, domain_maxbytes, domain_maxidle, connection_minmessages, timeout_intro, timeout_tls, maxqueue, security",
         "|-1|1|10|120|5|0|"},
        {"capacity_rules", "pool_id, localip, domain, capacity_id", "-1|||0"},
        {"flood_responses", "connection_offlinetime, connection_featurestime, timeout_connect, pause", "300|600|10|0"},
        {"errors", "server, pool_id, code, occurrences, enabled, domain", "0|-1|5|0|1|"},
        {"paused", "server, expire, localip", "0|0|"},
        {"external_mtas", "server, enabled, protocol", "0|1|"},
        {"dkim_keys", "dkim, enabled, arc, oversign, report, enforce, expire, priority, privatekey", "1|1|0|0|0|0|0|0|"},
        {"response_patterns", "pool_id, final, type", "-1|0|"},
        {"rewrite_triggers", "precedence, pool_id, begin, until, enabled", "1|-1|0|0|1"},
        {"rewrite_actions", "precedence, value", "1|"},
        {"suppressions", "enabled, code, value", "1|0|"},
        {"ips", "ip, address, exchange, outbox", "|||"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.table);
        run(insert(c.table));
        EXPECT_EQ(value(std::string("select ") + c.columns + " from " + c.table), c.expected);
    }
}

TEST_P(ConfigTables, TimesAfter2038FitAndRepairWidensA32BitTimeColumn) {
    ASSERT_TRUE(tables_->create());
    // a database made when the expiry was a 32-bit column
    if (mysql()) run("alter table paused modify expire integer not null default 0");
    if (GetParam() == "postgresql") run("alter table paused alter column expire type integer");
    run("insert into paused (target, expire) values ('kept.example', 2147483647)");
    if (!sqlite()) {
        EXPECT_FALSE(tables_->validate());
        EXPECT_EQ(strings(tables_->errors()), std::vector<std::string>{"paused"});
        EXPECT_TRUE(tables_->repair()) << dumped();
    }
    EXPECT_TRUE(tables_->validate()) << dumped();
    EXPECT_EQ(rows("select target, expire from paused"), std::vector<std::string>{"kept.example|2147483647"});

    // every time column takes a time after 2038 (2100-01-01) whole
    struct Case {
        char const *table, *column;
    } const cases[] = {
        {"paused", "expire"},           {"dkim_keys", "expire"},    {"rewrite_triggers", "begin"},
        {"rewrite_triggers", "until"},  {"rewrite_actions", "begin"}, {"rewrite_actions", "until"},
        {"sessions", "created"},        {"sessions", "expire"},     {"notification_subscriptions", "created"},
        {"capacity_schedules_states", "day"}, {"capacity_schedules_states", "updated"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        run(std::string("delete from ") + c.table);
        run(insert(c.table, c.column, "4102444800"));
        EXPECT_EQ(value(std::string("select ") + c.column + " from " + c.table), "4102444800");
    }
}

TEST_P(ConfigTables, EveryUniqueKeyRefusesADuplicate) {
    ASSERT_TRUE(tables_->create());
    // the id key of every table but ips
    for (auto const& name : allTables) {
        if (name == "ips") continue;
        SCOPED_TRACE(name);
        run(insert(name, "id", "5"));
        EXPECT_FALSE(db()->query(insert(name, "id", "5")));
    }
    struct Case {
        char const* table;
        char const* first;
        char const* duplicate;
        char const* other;  // differs in one column of the key: accepted
    };
    Case const cases[] = {
        {"ip_ranges", "(iprange) values ('192.0.2.0/24')", "(group_id, iprange) values (2, '192.0.2.0/24')",
         "(iprange) values ('192.0.2.0/25')"},
        {"mx_patterns", "(pattern) values ('*.example')", "(group_id, pattern) values (3, '*.example')", "(pattern) values ('mx.example')"},
        {"pools", "(name, description) values ('a', '')", "(name, description) values ('a', 'x')", "(name, description) values ('b', '')"},
        {"pool_ips", "(localip) values ('192.0.2.1')", "(pool_id, localip) values (4, '192.0.2.1')", "(localip) values ('::1')"},
        {"suppressions", "(value) values ('a@example.com')", "(value, code) values ('a@example.com', 550)",
         "(value) values ('example.com')"},
        {"external_mtas", "(ip, server) values ('192.0.2.1', 1)", "(ip, server, connect_port) values ('192.0.2.1', 1, 25)",
         "(ip, server) values ('192.0.2.1', 2)"},
        {"ips", "(ip) values ('192.0.2.1')", "(ip, outbox) values ('192.0.2.1', 'out')", "(ip) values ('192.0.2.2')"},
        {"capacity_rules", "(pool_id, localip, domain) values (1, '192.0.2.1', 'example.com')",
         "(pool_id, localip, domain, capacity_id) values (1, '192.0.2.1', 'example.com', 9)",
         "(pool_id, localip, domain) values (2, '192.0.2.1', 'example.com')"},
        {"capacity_schedules_rules", "(localip, domain) values ('192.0.2.1', 'example.com')",
         "(localip, domain, schedule_id) values ('192.0.2.1', 'example.com', 2)", "(localip, domain) values ('', 'example.com')"},
        {"capacity_schedules_steps", "(schedule_id, day) values (1, 3)", "(schedule_id, day, capacity_id) values (1, 3, 2)",
         "(schedule_id, day) values (2, 3)"},
        {"capacity_schedules_states", "(localip, domain) values ('192.0.2.1', 'example.com')",
         "(localip, domain, day) values ('192.0.2.1', 'example.com', 4)", "(localip, domain) values ('192.0.2.1', 'example.org')"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.table);
        std::string insert = std::string("insert into ") + c.table + " ";
        run(insert + c.first);
        EXPECT_FALSE(db()->query(insert + c.duplicate));
        run(insert + c.other);
    }
    // the keys on id only: names, patterns and tokens may repeat
    run("insert into rest_tokens (name, token) values ('a', 't'), ('a', 't')");
    run("insert into mtanames (ip, name) values ('192.0.2.1', 'a'), ('192.0.2.1', 'a')");
}

TEST_P(ConfigTables, ReservedLookingColumnNamesWork) {
    ASSERT_TRUE(tables_->create());
    run("insert into rewrite_triggers (name, begin, until, final, domain) values ('n', 1, 2, 1, 'example.com')");
    run("insert into vapid (public, private, subject) values ('pub', 'priv', 'mailto:a@example.com')");
    run("insert into capacity_schedules_steps (day, transfer) values (3, 'x')");
    run("insert into rewrite_conditions (type, value) values ('t', 'v')");
    run("insert into external_mtas (ip, server) values ('192.0.2.1', 2)");
    EXPECT_EQ(value("select name, begin, until, final, domain from rewrite_triggers where final = 1 and begin = 1"),
              "n|1|2|1|example.com");
    EXPECT_EQ(value("select public, private from vapid where public = 'pub'"), "pub|priv");
    EXPECT_EQ(value("select day from capacity_schedules_steps where day = 3"), "3");
    EXPECT_EQ(value("select type, value from rewrite_conditions where type = 't'"), "t|v");
    EXPECT_EQ(value("select server from external_mtas where server = 2"), "2");
}

TEST_P(ConfigTables, PurgeEmptiesEveryTableAndDropsTheObsoleteOnes) {
    ASSERT_TRUE(tables_->create());
    for (auto const& name : allTables) {
        SCOPED_TRACE(name);
        run(insert(name));
    }
    for (auto const& name : obsoleteTables) run("create table " + name + " (x integer)");
    // a drifted table is dropped and made anew as well
    run("alter table dns add column extra integer not null default 0");

    tables_->purge();
    EXPECT_TRUE(tables_->errors().empty()) << dumped();
    for (auto const& name : allTables) EXPECT_EQ(value("select count(*) from " + name), "0") << name;
    for (auto const& name : obsoleteTables) EXPECT_FALSE(db()->query("select * from " + name)) << name;
    EXPECT_TRUE(tables_->validate()) << dumped();
}

TEST_P(ConfigTables, ConnectionSpeaksUtf8) {
    auto connection = Database::connect(Sql::Dsn(dsn_));
    std::string text = GetParam() == "mysql"        ? "select @@character_set_client"
                       : GetParam() == "postgresql" ? "show client_encoding"
                                                    : "pragma encoding";
    Sql::Rows found(connection.get(), text.data(), text.size());
    ASSERT_NE(found.begin(), found.end());
    std::string charset = (*found.begin())[0].str();
    EXPECT_TRUE(charset == "utf8mb4" || charset == "UTF8" || charset == "UTF-8") << charset;

    // and keeps what it is given
    ASSERT_TRUE(tables_->create());
    run("insert into mtanames (ip, name) values ('192.0.2.1', " + connection->quote("m\xc3\xa4il.example") + ")");
    EXPECT_EQ(value("select name from mtanames"), "m\xc3\xa4il.example");
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigTables, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);
