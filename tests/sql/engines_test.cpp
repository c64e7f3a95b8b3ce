// The SQL layer on each engine: SQLite in a temporary directory, PostgreSQL and MariaDB
// from their fixtures. One table of behaviours, run on all three.
#include <gtest/gtest.h>
#include <chrono>
#include <sys/stat.h>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "engines.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Sql = Tavolen::Sql;
using SqlTesting::EngineTest;

namespace {

// runs one statement and gives the first column of every row
std::vector<std::string> column(Sql::Statement const& statement) {
    std::vector<std::string> values;
    Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) values.push_back((*it)[0].str());
    return values;
}

// the single value a one-argument "select ! ..." style statement gives
std::string selectOne(Sql::Statement const& statement) {
    auto values = column(statement);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
}

} // namespace

TEST_P(EngineTest, RefusesWrongCredentialsWithTheClientsText) {
    if (GetParam() == "sqlite") {
        // no credentials: a file that cannot be created is the engine's refusal
        EXPECT_THROW(Sql::Connection(Sql::Dsn("sqlite://" + dir_.path() + "/missing/dir/x.db")), std::runtime_error);
        return;
    }
    std::string wrong = SqlTesting::dsnFor(GetParam(), dir_, true);
    try {
        Sql::Connection refused{Sql::Dsn(wrong)};
        FAIL() << "a wrong password was accepted";
    } catch (std::runtime_error const& error) {
        std::string text = error.what();
        EXPECT_TRUE(text.find("Access denied") != std::string::npos || text.find("password authentication failed") != std::string::npos)
            << text;
        EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    }
    EXPECT_EQ(db()->engine(), GetParam());
}

TEST_P(EngineTest, CreatesInsertsAndCountsChanges) {
    ASSERT_TRUE(db()->query("create table items (id " + dialect().autoIncrement + ", name varchar(40) not null, n integer)"));
    Sql::Statement insert(db(), "insert into items (name, n) values (?, #)");
    EXPECT_FALSE(Sql::Statement(db(), "insert into items (name, n) values (?, ?)").execute());  // a placeholder left
    for (int i = 1; i <= 3; ++i) {
        Sql::Statement statement(db(), "insert into items (name, n) values (?, ?)");
        statement << ("name" + std::to_string(i)) << i * 10;
        ASSERT_TRUE(statement.execute());
        EXPECT_EQ(db()->lastInsertID(), static_cast<std::uint64_t>(i));
    }
    Sql::Statement update(db(), "update items set n = n + 1 where n > ?");
    update << 10;
    EXPECT_EQ(Sql::Rows(update).affectedRows(), 2);

    Sql::Rows rows(Sql::Statement(db(), "select id, name, n from items order by id"));
    int count = 0;
    for (auto it = rows.begin(); it != rows.end(); ++it, ++count) {
        EXPECT_TRUE(it->valid());
        EXPECT_EQ(it->size(), 3);
        EXPECT_EQ(it->name(1), "name");
        EXPECT_EQ(static_cast<int>((*it)["id"]), count + 1);
        EXPECT_EQ((*it)["name"].str(), "name" + std::to_string(count + 1));
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rows.index("n"), 2);
    EXPECT_EQ(rows.index("absent"), -1);
    // iterating again gives the same rows
    EXPECT_EQ(static_cast<int>((*rows.begin())["n"]), 10);

    // engine errors: a failed Result and false carry or swallow the engine's text; Rows throws it
    Sql::Result failed = db()->query("insert into nothing values (1)");
    EXPECT_FALSE(failed);
    EXPECT_NE(failed.message().find("nothing"), std::string::npos) << failed.message();
    EXPECT_FALSE(Sql::Statement(db(), "insert into nothing values (1)").execute());
    EXPECT_THROW(Sql::Rows(Sql::Statement(db(), "select x from nothing")), std::runtime_error);
}

TEST_P(EngineTest, QuotedValuesRoundTrip) {
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(100))"));
    ASSERT_TRUE(db()->query("create table blobs (id integer, data " + dialect().binary + ")"));
    std::string nul("a\0b", 3);
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"it's", "it's"},
        {"''; drop table items; --", "''; drop table items; --"},
        {"back\\slash\\", "back\\slash\\"},
        {"\xF0\x9F\x98\x80 smile \xF0\x9D\x84\x9E", "\xF0\x9F\x98\x80 smile \xF0\x9D\x84\x9E"},
        {"what? ! & #", "what? ! & #"},
        // text stops at a zero byte except in MySQL, whose strings hold it
        {nul, GetParam() == "mysql" ? nul : std::string("a")},
    };
    int id = 0;
    for (auto const& c : cases) {
        Sql::Statement insert(db(), "insert into items (id, name) values (?, ?)");
        insert << ++id << c.value;
        ASSERT_TRUE(insert.execute()) << id;
        Sql::Statement select(db(), "select name from items where id = ?");
        select << id;
        EXPECT_EQ(selectOne(select), c.expected) << "case " << id;
    }

    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += std::string("'\\\0'", 4);
    for (std::string const& value : {bytes, std::string(), std::string("\0", 1)}) {
        ASSERT_TRUE(db()->query("delete from blobs"));
        Sql::Statement insert(db(), "insert into blobs (id, data) values (1, #)");
        insert << value;
        ASSERT_TRUE(insert.execute());
        Sql::Rows rows(Sql::Statement(db(), "select data from blobs"));
        ASSERT_NE(rows.begin(), rows.end());
        EXPECT_EQ((*rows.begin())["data"].str(), value);
    }
}

TEST_P(EngineTest, EmptyResultsAndMissingRows) {
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(10))"));
    Sql::Rows rows(Sql::Statement(db(), "select id, name from items"));
    EXPECT_TRUE(rows.begin() == rows.end());
    Sql::Row missing = *rows.begin();
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.size(), 2);
    // a cell of a missing row is empty and never reads through the row
    EXPECT_EQ(missing["name"].str(), "");
    EXPECT_EQ(static_cast<int>(missing[0]), 0);
    EXPECT_FALSE(static_cast<bool>(missing[1]));

    ASSERT_TRUE(db()->query("insert into items values (1, 'a')"));
    ASSERT_TRUE(db()->query("insert into items values (2, 'b')"));
    Sql::Rows two(Sql::Statement(db(), "select id, name from items order by id"));
    auto it = two.begin();
    EXPECT_TRUE(it != two.end());
    auto past = it++;
    EXPECT_EQ(static_cast<int>((*past)["id"]), 1);
    ++it;
    EXPECT_TRUE(it == two.end());  // one past the last row
    EXPECT_FALSE(two.begin() == Sql::Rows(Sql::Statement(db(), "select id from items")).begin());  // other result
    EXPECT_EQ((*two.begin())["absent"].str(), "");
    EXPECT_EQ((*two.begin())[7].str(), "");
}

TEST_P(EngineTest, CellsConvert) {
    struct Case {
        char const* text;
        int asInt;
        long asLong;
        unsigned long asUnsigned;
        double asDouble;
        bool asBool;
    } cases[] = {
        {"0", 0, 0, 0, 0, false},
        {"00", 0, 0, 0, 0, false},
        {"0.5", 0, 0, 0, 0.5, false},
        {"1", 1, 1, 1, 1, true},
        {"-1", -1, -1, static_cast<unsigned long>(-1), -1, true},
        {"f", 0, 0, 0, 0, true},
        {"false", 0, 0, 0, 0, true},
        {" 0", 0, 0, 0, 0, true},
        {"12abc", 12, 12, 12, 12, true},
        {"abc", 0, 0, 0, 0, true},
        {"", 0, 0, 0, 0, false},
        {"4294967297", 1, 4294967297L, 4294967297UL, 4294967297.0, true},  // int keeps the low 32 bits
        {"18446744073709551615", -1, 9223372036854775807L, 18446744073709551615UL, 18446744073709551615.0, true},
    };
    for (auto const& c : cases) {
        Sql::Statement select(db(), "select ? as v");
        select << c.text;
        Sql::Rows rows(select);
        ASSERT_NE(rows.begin(), rows.end());
        Sql::Cell cell = (*rows.begin())["v"];
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_EQ(cell.str(), c.text);
        EXPECT_EQ(static_cast<int>(cell), c.asInt);
        EXPECT_EQ(static_cast<long>(cell), c.asLong);
        EXPECT_EQ(static_cast<unsigned long>(cell), c.asUnsigned);
        EXPECT_DOUBLE_EQ(static_cast<double>(cell), c.asDouble);
        EXPECT_EQ(static_cast<bool>(cell), c.asBool);
    }
    Sql::Rows nulls(Sql::Statement(db(), "select null as v"));
    Sql::Cell null = (*nulls.begin())["v"];
    EXPECT_EQ(null.str(), "");
    EXPECT_EQ(static_cast<int>(null), 0);
    EXPECT_FALSE(static_cast<bool>(null));
    std::ostringstream out;
    out << (*Sql::Rows(Sql::Statement(db(), "select 'streamed' as v")).begin())[0];
    EXPECT_EQ(out.str(), "streamed");
}

TEST_P(EngineTest, IncompleteOrUnsafeStatementsDoNotRun) {
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(40))"));
    auto invalid = [&](Sql::Statement const& statement) {
        EXPECT_FALSE(statement.complete()) << statement.text();
        try {
            Sql::Rows rows(statement);
            ADD_FAILURE() << "ran " << statement.text();
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "invalid query");
        }
        Sql::Statement copy(statement);
        EXPECT_FALSE(copy.execute());
    };
    invalid(Sql::Statement(db(), "select id from items where id = ?") << 1 << 2);  // too many
    invalid(Sql::Statement(db(), "select id from items where id = ? and name = ?") << 1);  // too few
    invalid(Sql::Statement(db(), "select ? as v") << static_cast<char const*>(nullptr));
    // an invalid statement stays invalid whatever follows
    invalid(Sql::Statement(db(), "select ?, ? as v") << static_cast<char const*>(nullptr) << 1);
    // integers of every width go in whole
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << 2147483647), "2147483647");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << -2147483647 - 1), "-2147483648");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << 2147483648LL), "2147483648");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << -2147483649LL), "-2147483649");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << 0x80000000u), "2147483648");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select ? as v") << UINT64_MAX), "18446744073709551615");

    // "!" takes names only, also inside quotes
    for (char const* bad : {"items where 1=1", "items;", "x'y", "", ".items", "items.", "a..b", "it ems", "\xC3\xA9t\xC3\xA9"})
        invalid(Sql::Statement(db(), "select id from !") << bad);
    EXPECT_TRUE(Sql::Statement(db(), "insert into ! (id, name) values (1, '!')").fillnext("items"));
    Sql::Statement named(db(), "insert into ! (id, name) values (1, '!')");
    named << "items" << "db.name_2";
    EXPECT_TRUE(named.execute());
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select name from ! where id = ?") << "items" << 1), "db.name_2");

    // a value holding placeholder characters is not searched again
    Sql::Statement both(db(), "select ? as a, ? as b");
    both << "a?b!c&d#" << "second";
    Sql::Rows rows(both);
    EXPECT_EQ((*rows.begin())["a"].str(), "a?b!c&d#");
    EXPECT_EQ((*rows.begin())["b"].str(), "second");
}

TEST_P(EngineTest, FilePlaceholderReadsRegularFilesOnly) {
    std::string file = dir_.file("value.txt"), fifo = dir_.file("fifo");
    std::ofstream(file) << "from a file, it's";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path, expected;
    } cases[] = {
        {file, "from a file, it's"},
        {dir_.file("missing"), ""},
        {dir_.path(), ""},  // a directory
        {fifo, ""},         // would block without a writer
        {"/dev/zero", ""},  // would never end
    };
    for (auto const& c : cases) EXPECT_EQ(selectOne(Sql::Statement(db(), "select & as v") << c.path), c.expected) << c.path;
}

TEST_P(EngineTest, CharacterSets) {
    EXPECT_TRUE(db()->setCharset("UTF-8"));
    EXPECT_EQ(db()->setCharset("no-such-set").message(), "unknown error");
    if (GetParam() == "mysql") {
        EXPECT_EQ(selectOne(Sql::Statement(db(), "select @@character_set_client")), "utf8mb4");
    } else if (GetParam() == "postgresql") {
        EXPECT_EQ(selectOne(Sql::Statement(db(), "show client_encoding")), "UTF8");
    }
}

class MysqlTest : public EngineTest {};

// A statement that waits for a lock another connection holds fails at the statement
// bound instead of holding its caller (the server's loader, its web workers) for as long
// as the lock stays; SQLite has a busy time-out of its own.
TEST_P(EngineTest, StatementWaitingForALockEndsAtTheBound) {
    if (GetParam() == "sqlite") GTEST_SKIP() << "SQLite waits its busy time-out";
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(20))"));
    ASSERT_TRUE(db()->query("insert into items values (1, 'a')"));
    // the lock: a transaction that changed the row and does not end
    ASSERT_TRUE(db()->query(GetParam() == "mysql" ? "start transaction" : "begin"));
    ASSERT_TRUE(db()->query("update items set name = 'b' where id = 1"));
    int const saved = Tavolen::Sql::Connection::statementTimeout;
    Tavolen::Sql::Connection::statementTimeout = 1;
    Tavolen::Sql::Connection waiting{Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))};
    Tavolen::Sql::Connection::statementTimeout = saved;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiting.query("update items set name = 'c' where id = 1"));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 5.0);
    ASSERT_TRUE(db()->query("rollback"));
}

TEST_P(MysqlTest, ReconnectsAfterKillKeepingUnicode) {
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(20)) character set utf8mb4"));
    ASSERT_TRUE(db()->setCharset("utf-8"));
    std::string before = selectOne(Sql::Statement(db(), "select connection_id()"));
    {
        Sql::Connection killer{Sql::Dsn(SqlTesting::dsnFor("mysql", dir_))};
        ASSERT_TRUE(killer.query("kill " + before));
    }
    std::string smile = "\xF0\x9F\x98\x80";
    Sql::Statement insert(db(), "insert into items values (1, ?)");
    insert << smile;
    EXPECT_TRUE(insert.execute());
    EXPECT_NE(selectOne(Sql::Statement(db(), "select connection_id()")), before);
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select name from items where id = 1")), smile);
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select @@character_set_client")), "utf8mb4");

    // whatever the set, the reconnected session has it again
    ASSERT_TRUE(db()->setCharset("latin1"));
    std::string latin = selectOne(Sql::Statement(db(), "select connection_id()"));
    {
        Sql::Connection killer{Sql::Dsn(SqlTesting::dsnFor("mysql", dir_))};
        ASSERT_TRUE(killer.query("kill " + latin));
    }
    EXPECT_TRUE(db()->query("select 1"));
    EXPECT_NE(selectOne(Sql::Statement(db(), "select connection_id()")), latin);
    EXPECT_EQ(selectOne(Sql::Statement(db(), "select @@character_set_client")), "latin1");
}

TEST_P(MysqlTest, ErrorWhileBufferingRowsFailsTheStatement) {
    ASSERT_TRUE(db()->query("create table items (id integer, name varchar(20))"));
    ASSERT_TRUE(db()->query("create table blobs (id integer, data blob)"));
    ASSERT_TRUE(db()->query("insert into items values (1, 'a'), (2, 'b')"));
    ASSERT_TRUE(db()->query("insert into blobs values (1, 'x'), (2, 'y'), (2, 'z')"));
    // the columns are announced and the first row sent before the second row fails
    std::string select = "select id, (select data from blobs where blobs.id = items.id) as data from items";
    try {
        Sql::Rows rows(Sql::Statement(db(), select));
        ADD_FAILURE() << "the statement did not fail";
    } catch (std::runtime_error const& error) {
        EXPECT_NE(std::string(error.what()).find("more than 1 row"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(db()->query(select));
}

class PostgresqlTest : public EngineTest {};

TEST_P(PostgresqlTest, OwnBehaviour) {
    EXPECT_EQ(db()->lastInsertID(), 0u);  // no sequence used yet on this connection
    // server notices are neither printed nor logged
    testing::internal::CaptureStderr();
    EXPECT_TRUE(db()->query("do $$ begin raise notice 'a loud notice'; end $$"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Sql::Result empty = db()->query("");
    EXPECT_FALSE(empty);
    // the text ends at its first zero byte
    EXPECT_TRUE(db()->query(std::string("select 1\0garbage", 16)));
    ASSERT_TRUE(db()->query("create table items (id serial primary key, name text)"));
    ASSERT_TRUE(db()->query("insert into items (name) values ('a')"));
    EXPECT_EQ(db()->lastInsertID(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, MysqlTest, ::testing::Values("mysql"), SqlTesting::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, PostgresqlTest, ::testing::Values("postgresql"), SqlTesting::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);
