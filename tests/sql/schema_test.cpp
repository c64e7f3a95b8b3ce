// Declared tables against the live schema on each engine: rendering, create, check, fix
// and drop, every kind of drift, the SQLite rebuild and PostgreSQL's schema boundaries.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include "engines.h"
#include "sql/schema/mysqltable.h"
#include "sql/schema/postgresqltable.h"
#include "sql/core/rows.h"
#include "sql/schema/sqlitetable.h"
#include "sql/core/statement.h"
#include "sql/schema/table.h"

namespace Sql = Tavolen::Sql;
using SqlTesting::EngineTest;

namespace {

// items as the program would declare it
Sql::Table items(std::function<void(Sql::Table&)> const& change = {}) {
    // change runs on the finished base declaration and may name a column or key again to redeclare
    // it, as addInteger("count", 5) does. The auto-increment mark on id comes last. The unique key
    // on id matters to MySQL, which accepts an auto-increment column only if it is indexed.
    Sql::Table table("items");
    table.addInteger("id", 0);
    table.addVarchar("name", 40);
    table.addInteger("count", 0);
    table.addText("body");
    table.addUniqueKey("items_id", "id");
    table.addUniqueKey("items_name", "name");
    if (change) change(table);
    table.setAutoIncrement("id");
    return table;
}

// Gives one string per row with the fields joined by "|", so the row ('a', 1) reads "a|1". A null
// reads as empty text: a null old_flag beside the name a gives "a|".
std::vector<std::string> values(Sql::Connection* db, std::string const& text) {
    std::vector<std::string> result;
    Sql::Rows rows(db, text.data(), text.size());
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        std::string line;
        for (int i = 0; i < it->size(); ++i) line += (i ? "|" : "") + (*it)[i].str();
        result.push_back(line);
    }
    return result;
}

// Runs each test against the engine named by the parameter. The tables of an earlier test or an
// aborted run are dropped before the test, not after it.
class SchemaTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before the connection is used.
        if (IsSkipped()) return;
        for (char const* table : {"items", "x_y", "xzy"}) connection_->query(std::string("drop table if exists ") + table);
        if (GetParam() == "postgresql") connection_->query("drop schema if exists other cascade");
    }

    // the declared table with two rows
    void fill(Sql::Table const& table) {
        // The fatal macros return from the enclosing function, so fill has to stay void. The
        // inserts leave out id and let the engine number the rows 1 and 2, which the rebuild test
        // relies on.
        ASSERT_TRUE(db()->create(table)) << db()->create(table).message();
        ASSERT_TRUE(db()->query("insert into items (name, count, body) values ('a', 1, 'x')"));
        ASSERT_TRUE(db()->query("insert into items (name, count, body) values ('b', 2, 'y')"));
    }
};

} // namespace

TEST_P(SchemaTest, RendersColumnsAndIndexes) {
    auto column = [](char const* name, Sql::Type type, int size, char const* fallback, bool autoIncrement = false) {
        return std::make_shared<Sql::Column>(name, type, size, fallback, false, autoIncrement);
    };
    auto count = column("count", Sql::Type::Integer, 0, "0"), id = column("id", Sql::Type::Integer, 0, "0", true);
    auto body = column("body", Sql::Type::Text, 0, ""), name = column("name", Sql::Type::Varchar, 40, "");
    auto key = std::make_shared<Sql::Index>("capacity_id_index", true);
    key->add("id");
    auto pair = std::make_shared<Sql::Index>("by_pair", false);
    pair->add("a");
    pair->add("b");
    std::string engine = GetParam();
    if (engine == "mysql") {
        // The expected texts are exact, down to the runs of spaces where an optional part is
        // empty. The auto-increment id shows no default although "0" was given.
        EXPECT_EQ(Sql::MysqlActualColumn(db(), count).toString(), "count integer not null   default 0");
        EXPECT_EQ(Sql::MysqlActualColumn(db(), id).toString(), "id integer not null auto_increment  ");
        // MySQL takes no plain literal default on a text column, so the empty default is left out
        // here while varchar prints it.
        EXPECT_EQ(Sql::MysqlActualColumn(db(), body).toString(), "body mediumtext not null   ");
        EXPECT_EQ(Sql::MysqlActualColumn(db(), name).toString(), "name varchar(40) not null   default ''");
        EXPECT_EQ(Sql::MysqlIndex(key).toString(), "unique key capacity_id_index(id)");
        EXPECT_EQ(Sql::MysqlIndex(pair).toString(), "key by_pair(a,b)");
        Sql::Table capacity("capacity");
        capacity.addInteger("id", 0);
        capacity.addInteger("name_id", 0);
        capacity.addUniqueKey("capacity_id_index", "id");
        capacity.setAutoIncrement("id");
        EXPECT_EQ(Sql::MysqlTable("capacity", db()).createStatement(capacity),
                  "create table if not exists capacity (id integer not null auto_increment  ,name_id integer not null   default 0,"
                  "unique key capacity_id_index(id))");
    } else if (engine == "postgresql") {
        EXPECT_EQ(Sql::PostgresqlActualColumn(db(), count).toString(), "count int not null   default 0");
        // serial brings its own default from a sequence, so the declared 0 must not be printed.
        EXPECT_EQ(Sql::PostgresqlActualColumn(db(), id).toString(), "id serial not null   ");
        EXPECT_EQ(Sql::PostgresqlActualColumn(db(), body).toString(), "body text not null   default ''");
        auto five = column("count", Sql::Type::Integer, 0, "5");
        // An existing column is changed by three clauses: the type with a cast of the old values,
        // then not null, then the default.
        EXPECT_EQ(Sql::PostgresqlActualColumn(db(), five).alter("t", ","),
                  " alter count type int using cast (count as int), alter count set not null, alter count set default 5");
        EXPECT_EQ(Sql::PostgresqlIndex(key).create("capacity"), "create unique index capacity_id_index on capacity (id)");
        // Without a table name the index is rendered on the placeholder table "example".
        EXPECT_EQ(Sql::PostgresqlIndex(pair).toString(), "create index by_pair on example (a,b)");
    } else {
        // SQLite allows autoincrement only on an integer primary key, so the key is written into
        // the column itself. The next line shows varchar(40) becoming plain text, its size
        // dropped.
        EXPECT_EQ(Sql::SqliteActualColumn(db(), id).toString(), "id integer not null primary key autoincrement  ");
        EXPECT_EQ(Sql::SqliteActualColumn(db(), name).toString(), "name text not null   default ''");
        EXPECT_EQ(Sql::SqliteIndex(key).create("capacity"), "create unique index if not exists capacity_id_index on capacity (id)");
        EXPECT_EQ(Sql::SqliteIndex(std::make_shared<Sql::Index>("none", false)).columnString(), "()");
    }
}

TEST_P(SchemaTest, CreatesChecksAndDrops) {
    Sql::Table declared = items();
    // The table does not exist yet, and that counts as a mismatch, not as an error.
    EXPECT_FALSE(db()->check(declared));
    EXPECT_EQ(Sql::Table("items").actualTable(db())->exists(), false);
    fill(declared);
    EXPECT_TRUE(db()->check(declared));
    EXPECT_EQ(db()->create(declared).message(), "unknown error");
    // a matching table is left as it is
    EXPECT_TRUE(db()->fix(declared, true));
    EXPECT_TRUE(db()->check(declared));
    // The rows are still there, so fix did not drop and recreate a table that already matched.
    EXPECT_EQ(values(db(), "select name, count from items order by name"), (std::vector<std::string>{"a|1", "b|2"}));
    auto live = declared.actualTable(db());
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(live->equals(declared));
    EXPECT_EQ(live->autoIncrementColumn(), "id");

    EXPECT_TRUE(db()->drop(declared));
    // Dropping a table that is already gone counts as success.
    EXPECT_TRUE(db()->drop(declared));
    EXPECT_FALSE(db()->check(declared));
    // a repair of a missing table creates it
    EXPECT_TRUE(db()->fix(declared, true));
    EXPECT_TRUE(db()->check(declared));
}

TEST_P(SchemaTest, RepairsEveryDrift) {
    std::string engine = GetParam();
    // Drift comes from one of two sides: either the declaration changes and the live table stays,
    // or the declaration stays and the SQL in drift alters the live table.
    struct Case {
        char const* what;
        std::function<void(Sql::Table&)> declare;  // how the declaration moves on
        std::string drift;                          // or what happens to the live table
    } cases[] = {
        {"missing column", [](Sql::Table& t) { t.addInteger("extra_n", 3); }, ""},
        {"broken column", [](Sql::Table& t) { t.addInteger("count", 5); }, ""},
        {"obsolete column", {}, "alter table items add column old_flag integer"},
        {"missing index", [](Sql::Table& t) { t.appendIndex("items_count", "count", false); }, ""},
        {"broken index", [](Sql::Table& t) { t.addUniqueKey("items_name", "name", "count"); }, ""},
        {"obsolete index", {}, "create index items_extra on items (count)"},
        {"primary key", {}, engine == "sqlite" ? "" : "alter table items add primary key (name)"},
        {"new index on a new column", [](Sql::Table& t) {
             // One repair has to add the column and also widen items_name from (name) to (name,
             // rank). The index can only be built once rank exists.
             t.addInteger("rank", 0);
             t.addUniqueKey("items_name", "name", "rank");
         }, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the primary key case on SQLite has neither side set, because SQLite's alter table
        // cannot add a primary key.
        if (!c.declare && c.drift.empty()) continue;  // not a drift this engine can have
        // Each case starts from a fresh table, so the drift of one cannot hide or cause a failure
        // in the next.
        ASSERT_TRUE(db()->drop(items()));
        fill(items());
        if (!c.drift.empty()) {
            Sql::Result drifted = db()->query(c.drift);
            ASSERT_TRUE(drifted) << drifted.message();
        }
        // An empty declare leaves the declaration as items() builds it, so the difference lies in
        // the live table alone.
        Sql::Table declared = items(c.declare);
        // The drift has to be noticed before the repair, otherwise the check after it would prove
        // nothing.
        EXPECT_FALSE(db()->check(declared));
        Sql::Result fixed = db()->fix(declared, true);
        EXPECT_TRUE(fixed) << fixed.message();
        EXPECT_TRUE(db()->check(declared));
        // Both rows have to survive the repair, whichever way the engine carries it out.
        EXPECT_EQ(values(db(), "select name, count from items order by name").size(), 2u);
    }
}

TEST_P(SchemaTest, WidensA32BitColumnToBigintKeepingRows) {
    // a table made when "count" was 32-bit; the declaration now wants 64 bits
    fill(items());
    Sql::Table declared = items([](Sql::Table& t) { t.addBigint("count", 0); });
    // 4102444800 is above 2147483647, the largest signed 32-bit value, and the other is the
    // largest signed 64-bit value. Neither could be stored in the old column.
    std::string const after2038 = "4102444800", huge = "9223372036854775807";
    if (GetParam() == "sqlite") {
        EXPECT_TRUE(db()->check(declared));  // SQLite integers are 64-bit already
    } else {
        EXPECT_FALSE(db()->check(declared));
        ASSERT_TRUE(db()->fix(declared, true));
    }
    EXPECT_TRUE(db()->check(declared));
    // The values written before the widening are read back first, then replaced by the large ones.
    EXPECT_EQ(values(db(), "select name, count from items order by name"), (std::vector<std::string>{"a|1", "b|2"}));
    EXPECT_TRUE((Sql::Statement(db(), "update items set count = ? where name = 'a'") << std::stoll(after2038)).execute());
    EXPECT_TRUE((Sql::Statement(db(), "update items set count = ? where name = 'b'") << INT64_MAX).execute());
    EXPECT_EQ(values(db(), "select name, count from items order by name"),
              (std::vector<std::string>{"a|" + after2038, "b|" + huge}));
    // Reading through a bound parameter and a cast to long shows that the full 64 bits also
    // survive the conversion to a number, not just to text.
    Sql::Rows read(Sql::Statement(db(), "select count from items where name = ?") << "b");
    EXPECT_EQ(static_cast<long>((*read.begin())[0]), INT64_MAX);
    // the live table reads back as what was declared
    auto live = declared.actualTable(db());
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(live->equals(declared));
}

TEST_P(SchemaTest, RefusesNamesThatAreNotNames) {
    // Pasted into a statement unchecked, this name would end it and start a second one.
    Sql::Table declared("items; drop table x");
    declared.addInteger("n", 0);
    // the catalogue readers refuse the name: PostgreSQL's throw out of every operation,
    // MySQL's and SQLite's see no table and the statements refuse it
    if (GetParam() == "postgresql") {
        // Each operation is wrapped in a lambda so that it runs inside EXPECT_THROW, and each one
        // has to throw by itself.
        for (auto const& operation : std::vector<std::function<void()>>{
                 [&] { db()->check(declared); }, [&] { db()->create(declared); }, [&] { db()->drop(declared); }})
            EXPECT_THROW(operation(), std::runtime_error);
        return;
    }
    EXPECT_FALSE(db()->check(declared));
    EXPECT_EQ(db()->create(declared).message(), "invalid name: items; drop table x");
    EXPECT_FALSE(db()->drop(declared));
}

// An empty subclass gives these tests a suite name of their own, which is instantiated for SQLite
// only. The tests of SchemaTest are not repeated under it.
class SqliteSchemaTest : public SchemaTest {};

TEST_P(SqliteSchemaTest, RebuildKeepsSurvivingRows) {
    fill(items());
    ASSERT_TRUE(db()->query("alter table items add column old_flag integer"));
    ASSERT_TRUE(db()->query("update items set old_flag = 7"));
    // The declaration now differs both ways: label is missing from the live table and old_flag is
    // not declared.
    Sql::Table declared = items([](Sql::Table& t) { t.addVarchar("label", 20); });

    // without the rebuild flag the old column stays and the new one is added
    EXPECT_TRUE(db()->fix(declared, false));
    // The check still fails because old_flag is left over, although label is now in place.
    EXPECT_FALSE(db()->check(declared));
    EXPECT_EQ(values(db(), "select old_flag from items").size(), 2u);

    // a column that only the rebuild adds gets its declared default, not an empty text
    ASSERT_TRUE(db()->query("alter table items add column old_text text"));
    declared.addInteger("level", -1);
    EXPECT_TRUE(db()->fix(declared, true));
    EXPECT_TRUE(db()->check(declared));
    // The ids 1 and 2 are copied, not numbered anew. label is empty because the rows existed
    // before the column did.
    EXPECT_EQ(values(db(), "select id, name, count, body, label from items order by id"), (std::vector<std::string>{"1|a|1|x|", "2|b|2|y|"}));
    // typeof shows that the default is stored as the integer -1 and not as the text "-1".
    EXPECT_EQ(values(db(), "select level, typeof(level) from items"), (std::vector<std::string>{"-1|integer", "-1|integer"}));
    EXPECT_FALSE(db()->query("select old_flag from items"));
    // The rebuild works with a temporary table whose name starts with items_old_, and none may be
    // left behind.
    EXPECT_EQ(values(db(), "select name from sqlite_master where name like 'items_old_%'"), std::vector<std::string>{});
}

TEST_P(SqliteSchemaTest, FailedRebuildKeepsTheOldTable) {
    fill(items());
    ASSERT_TRUE(db()->query("alter table items add column old_flag integer"));
    // This row repeats the count 2 of row b, so a unique key on count cannot hold all three rows.
    ASSERT_TRUE(db()->query("insert into items (name, count, body) values ('c', 2, 'z')"));
    // the new unique key cannot hold the rows: the copy fails
    Sql::Table declared = items([](Sql::Table& t) { t.addUniqueKey("items_count", "count"); });
    Sql::Result fixed = db()->fix(declared, true);
    EXPECT_FALSE(fixed);
    EXPECT_NE(fixed.message().find("UNIQUE"), std::string::npos) << fixed.message();
    // All three rows and the undeclared old_flag column are still there, so the old table came
    // back whole.
    EXPECT_EQ(values(db(), "select name, old_flag from items order by name"), (std::vector<std::string>{"a|", "b|", "c|"}));
    auto live = Sql::Table("items").actualTable(db());
    // The indexes have to come back with the table, not only its rows.
    EXPECT_EQ(live->indexes().count("items_name"), 1u);
    EXPECT_EQ(values(db(), "select name from sqlite_master where name like 'items_old_%'"), std::vector<std::string>{});
}

TEST_P(SqliteSchemaTest, TemporaryNameAvoidsExistingTables) {
    fill(items());
    ASSERT_TRUE(db()->query("alter table items add column old_flag integer"));
    // Seeding makes the next std::rand() known, so the test can occupy the name that the rebuild
    // will try first. The second srand with the same seed makes the rebuild draw that number
    // again, so nothing that calls rand may come between that seeding and the fix.
    std::srand(4242);
    std::string taken = "items_old_" + std::to_string(std::rand());
    ASSERT_TRUE(db()->query("create table " + taken + " (keep integer)"));
    ASSERT_TRUE(db()->query("insert into " + taken + " values (99)"));
    std::srand(4242);
    EXPECT_TRUE(db()->fix(items(), true));
    EXPECT_TRUE(db()->check(items()));
    // The row 99 shows that the foreign table was neither dropped nor overwritten.
    EXPECT_EQ(values(db(), "select keep from " + taken), std::vector<std::string>{"99"});
    // SetUp drops only its fixed list of tables, so this one is removed here.
    db()->query("drop table " + taken);
}

class PostgresqlSchemaTest : public SchemaTest {};

TEST_P(PostgresqlSchemaTest, ReadsOnlyTheTableItself) {
    ASSERT_TRUE(db()->query("create schema other"));
    // The same table name in another schema: its columns and index must not be counted as those of
    // the declared x_y.
    ASSERT_TRUE(db()->query("create table other.x_y (id integer, zz integer not null)"));
    ASSERT_TRUE(db()->query("create index other_zz on other.x_y (zz)"));
    // In a SQL like pattern "_" matches any character, so x_y as a pattern would also match xzy.
    // This table catches a lookup that treats the name that way.
    ASSERT_TRUE(db()->query("create table xzy (id integer, q integer)"));
    ASSERT_TRUE(db()->query("create unique index xzy_q on xzy (q)"));
    Sql::Table declared("x_y");
    declared.addInteger("id", 0);
    declared.addInteger("n", 0);
    declared.addUniqueKey("x_y_n", "n");
    ASSERT_TRUE(db()->create(declared));
    // Holds only if zz, q and the two neighbouring indexes are kept out of the comparison.
    EXPECT_TRUE(db()->check(declared));
    EXPECT_TRUE(db()->fix(declared, true));
    EXPECT_TRUE(db()->check(declared));
    // A repair drops obsolete indexes, so the neighbours' indexes still being listed shows that it
    // did not touch them.
    EXPECT_EQ(values(db(), "select indexname from pg_indexes where tablename in ('xzy', 'x_y') order by indexname"),
              (std::vector<std::string>{"other_zz", "x_y_n", "xzy_q"}));
    EXPECT_EQ(values(db(), "select column_name from information_schema.columns where table_schema = 'other' order by column_name"),
              (std::vector<std::string>{"id", "zz"}));
}

TEST_P(PostgresqlSchemaTest, FailedRepairChangesNothing) {
    fill(items());
    ASSERT_TRUE(db()->query("alter table items add column old_flag integer"));
    // the new unique key cannot hold the rows: the whole repair goes back
    Sql::Table declared = items([](Sql::Table& t) {
        // The new default for count could succeed alone, which makes it the change to look for
        // after the failure.
        t.addInteger("count", 9);
        t.addUniqueKey("items_body", "body");
        // The new column zero gets 0 in both rows, so its unique key meets a duplicate and fails.
        // items_body would fit, as the bodies are 'x' and 'y'. The key is declared before its
        // column, so the repair has to order them itself.
        t.addUniqueKey("items_zero", "zero");
        t.addInteger("zero", 0);
    });
    EXPECT_FALSE(db()->fix(declared, true));
    EXPECT_EQ(values(db(), "select name, old_flag from items order by name"), (std::vector<std::string>{"a|", "b|"}));
    // The default is still 0 and not 9, so the failed key also took back the change to count.
    EXPECT_EQ(values(db(), "select column_default from information_schema.columns where table_name = 'items' and column_name = 'count'"),
              std::vector<std::string>{"0"});
}

// engineName turns the engine parameter into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, SqliteSchemaTest, ::testing::Values("sqlite"), SqlTesting::engineName);
INSTANTIATE_TEST_SUITE_P(Engines, PostgresqlSchemaTest, ::testing::Values("postgresql"), SqlTesting::engineName);
