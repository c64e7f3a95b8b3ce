// Flood responses read from a flood_responses table written with plain SQL on each
// engine (SQLite in a temporary directory, PostgreSQL and MariaDB from their
// fixtures), and matched against remote replies.
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "capacity/reduced.h"
#include "engines.h"
#include "rows.h"

using Capacity::Reduced;
using Capacity::ReducedSettings;
using SqlTesting::EngineTest;

namespace {

class FloodTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        db()->query("drop table if exists flood_responses");
        std::string create = "create table flood_responses (id " + dialect().autoIncrement +
                             ", pattern varchar(200) not null default '', name varchar(200) not null default '', type varchar(20) not null "
                             "default '', security varchar(20) not null default ''";
        for (char const* column : CapacityTesting::capacityColumns) {
            std::string name = column;
            if (name == "id" || name == "security") continue;
            std::string fallback = name == "flags" || name == "meaningful" ? "0" : "-1";
            create += ", " + name + " integer not null default " + fallback;
        }
        create += ", pause integer not null default 0, duration integer not null default 0)";
        ASSERT_TRUE(db()->query(create));
    }
    void TearDown() override {
        if (connection_) db()->query("drop table if exists flood_responses");
        EngineTest::TearDown();
    }

    void add(std::string const& type, std::string const& pattern, std::string const& name, std::string const& extra = "") {
        std::string columns = "type, pattern, name", values = "'" + type + "', '" + pattern + "', '" + name + "'";
        if (!extra.empty()) {
            auto eq = extra.find('=');
            columns += ", " + extra.substr(0, eq);
            values += ", " + extra.substr(eq + 1);
        }
        ASSERT_TRUE(db()->query("insert into flood_responses (" + columns + ") values (" + values + ")"));
    }
};

TEST_P(FloodTest, ReadsRowsAndMatchesReplies) {
    add("substr", "too many connections", "substr");
    add("fnmatch", "*too many*", "fnmatch-wide");
    add("fnmatch", "too many", "fnmatch-narrow");
    add("regex", ".*rate limit.*", "regex-wide", "timeout_data=77");
    add("regex", "rate limit", "regex-narrow");
    add("Regex", ".*", "capital");               // unknown type: left out
    add("regex", "([unclosed", "broken");        // does not compile: left out
    add("substr", "slow down", "later-substr", "pause=30");
    add("regex", "4[0-9][0-9] .*", "code", "duration=600");

    ReducedSettings flood(*db());
    ASSERT_EQ(flood.size(), 7u);

    struct {
        char const* reply;
        char const* name;  // nullptr: no match
    } const cases[] = {
        {"Too Many Connections, slow down", "substr"},      // the first of two matching rows wins
        {"TOO MANY messages from this address", "fnmatch-wide"},
        {"Rate limit exceeded, try later", "regex-wide"},
        {"please slow down", "later-substr"},
        {"421 service busy", "code"},
        {"250 ok", nullptr},
        {"", nullptr},
    };
    for (auto const& c : cases) {
        Reduced const* found = flood.match(c.reply);
        EXPECT_EQ(found ? found->name : std::string("<none>"), c.name ? c.name : "<none>") << c.reply;
    }

    Reduced const* regex = flood.match("Rate limit exceeded, try later");
    ASSERT_NE(regex, nullptr);
    EXPECT_EQ(regex->type, Reduced::REGEX);
    EXPECT_EQ(regex->connection.timeout_data, 77.0);
    EXPECT_EQ(regex->connection.timeout_tls, -1.0);
    EXPECT_EQ(regex->ids, std::vector<std::uint32_t>{regex->id});
    EXPECT_EQ(flood.fetch(regex->id), regex);
    EXPECT_EQ(flood.fetch(999999), nullptr);
    ASSERT_NE(flood.match("please slow down"), nullptr);
    EXPECT_EQ(flood.match("please slow down")->pause, 30);
    ASSERT_NE(flood.match("421 x"), nullptr);
    EXPECT_EQ(flood.match("421 x")->duration, 600);
}

TEST_P(FloodTest, EmptyTableGivesAnEmptyList) {
    ReducedSettings flood(*db());
    EXPECT_EQ(flood.match("421 too many"), nullptr);
    EXPECT_EQ(flood.fetch(1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, FloodTest, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

// rows straight from a select, without a table
class FloodRows : public ::testing::Test {
protected:
    Tavolen::Sql::Row row(std::string type, std::string pattern, std::string id = "1") {
        return rows_.row({{"id", id}, {"type", type}, {"pattern", pattern}, {"name", "n"}, {"pause", "x"}, {"duration", "-5"}});
    }
    CapacityTesting::RowSource rows_;
};

TEST_F(FloodRows, RefusesUnknownTypesAndBadPatterns) {
    try {
        Reduced bad(row("Regex", "x"));
        FAIL();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "invalid pattern type");
    }
    EXPECT_THROW(Reduced(row("regex", "(")), std::runtime_error);
    Reduced fine(row("fnmatch", "x"));
    EXPECT_EQ(fine.pause, 0);
    EXPECT_EQ(fine.duration, -5);
    EXPECT_EQ(fine.regex, nullptr);
}

TEST_F(FloodRows, ShellPatternsCoverTheWholeReplyWithoutPathRules) {
    struct {
        char const* pattern;
        char const* reply;
        bool match;
    } const cases[] = {
        {"*too many*", "TOO MANY messages", true},     {"too many", "too many messages", false},
        {"*/*", "see https://x/y", true},             {"*", ".hidden", true},
        {"4?? [Tt]ry*", "451 TRY again", true},        {"\\*deferred*", "*Deferred now", true},
        {"\\*deferred*", "xdeferred", false},
    };
    for (auto const& c : cases) EXPECT_EQ(Reduced(row("fnmatch", c.pattern)).matches(c.reply), c.match) << c.pattern << " / " << c.reply;
}

TEST_F(FloodRows, CatastrophicExpressionIsNoMatchAndNoException) {
    ReducedSettings flood;
    ASSERT_TRUE(flood.append(row("regex", "(a+)+$", "1")));
    ASSERT_TRUE(flood.append(row("regex", "(x+x+)+y", "2")));
    std::string reply(5000, 'a');
    reply += "!";
    std::string other(3000, 'x');
    Reduced const* found = nullptr;
    EXPECT_NO_THROW(found = flood.match(reply));
    EXPECT_EQ(found, nullptr);
    EXPECT_NO_THROW(found = flood.match(other));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(flood.match(std::string(20, 'a')), flood.fetch(1));
}

TEST_F(FloodRows, MatchesFromSeveralThreads) {
    ReducedSettings flood;
    flood.append(row("regex", ".*quota.*", "1"));
    flood.append(row("substr", "busy", "2"));
    flood.append(row("fnmatch", "4[0-9][0-9] *later*", "3"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                Reduced const* a = flood.match("452 Quota exceeded");
                Reduced const* b = flood.match("421 server BUSY");
                Reduced const* c = flood.match("450 try later please");
                Reduced const* d = flood.match("250 fine");
                if (!a || a->id != 1 || !b || b->id != 2 || !c || c->id != 3 || d) wrong.fetch_add(1);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
