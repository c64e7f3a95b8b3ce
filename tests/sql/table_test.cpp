// Declared tables: columns, indexes and their comparison, without a database.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "sql/schema/table.h"

namespace Sql = Tavolen::Sql;
using Sql::Type;

// Builds tables and columns in memory, checks what the declaration calls store, and then how two
// declarations compare. The first two tests read back columns, index columns, the auto-increment
// name and normalised defaults; the other three exercise compatible and equals, first on single
// columns and then on whole tables. Direction matters in the comparisons: the object called on
// plays the live side and the argument the declared one, so swapping them can change the answer.
// Each test builds its own objects, and no state passes between tests.
TEST(Table, DeclaresColumnsAndIndexes) {
    Sql::Table table("pools");
    table.addInteger("weight", -1);
    table.addVarchar("name", 40);
    table.addText("notes");
    table.addInteger("id", 0);
    table.setAutoIncrement("id");
    table.addUniqueKey("pools_name", "name");
    table.addUniqueKey("pools_pair", "name", "weight");

    // The reference has to be a live view of the table: the redeclarations and flag moves further
    // down are read through this same map, and a copy would still show the old entries.
    auto const& columns = table.columns();
    ASSERT_EQ(columns.size(), 4u);
    EXPECT_EQ(columns.at("weight")->defaultValue(), "-1");
    // Neither string column is given a default, yet both report one, the empty string. hasDefault
    // is checked as well, so that an empty default is not confused with a missing one.
    for (char const* name : {"name", "notes"}) {
        EXPECT_TRUE(columns.at(name)->hasDefault()) << name;
        EXPECT_EQ(columns.at(name)->defaultValue(), "") << name;
    }
    EXPECT_EQ(columns.at("name")->size(), 40);
    EXPECT_EQ(columns.at("notes")->type(), Type::Text);
    EXPECT_TRUE(columns.at("id")->autoIncrement());
    EXPECT_EQ(table.autoIncrementColumn(), "id");
    // walks follow name order, not the order of declaration
    std::string order;
    for (auto const& [name, column] : columns) order += name + " ";
    EXPECT_EQ(order, "id name notes weight ");
    EXPECT_EQ(*table.indexes().at("pools_pair"), (std::vector<std::string>{"name", "weight"}));

    // a second declaration under one name replaces the first
    table.addInteger("weight", 5);
    table.addUniqueKey("pools_name", "weight");
    EXPECT_EQ(columns.at("weight")->defaultValue(), "5");
    EXPECT_EQ(*table.indexes().at("pools_name"), (std::vector<std::string>{"weight"}));

    // the flag moves; a name that no column has is recorded and touches no column
    table.setAutoIncrement("weight");
    EXPECT_FALSE(columns.at("id")->autoIncrement());
    EXPECT_TRUE(columns.at("weight")->autoIncrement());
    table.setAutoIncrement("nothing");
    EXPECT_EQ(table.autoIncrementColumn(), "nothing");
    for (auto const& [name, column] : columns) EXPECT_FALSE(column->autoIncrement()) << name;

    table.appendIndex("by_twice", "name", false);
    table.appendIndex("by_twice", "name", true);
    // A second appendIndex under one name adds to the index, where addUniqueKey above replaced it.
    // The repeated column is kept too, hence a size of 2.
    auto const& twice = *table.indexes().at("by_twice");
    EXPECT_EQ(twice.size(), 2u);
    EXPECT_FALSE(twice.unique());  // the first row decides
    EXPECT_TRUE(twice.has("name"));
}

TEST(Table, IntegerDefaultsAreNormalised) {
    // The results are those of a 32-bit integer parse: a leading blank and leading zeros drop,
    // parsing stops at the first other character, no digits give 0, and 4294967297 = 2^32 + 1
    // wraps to 1.
    struct Case {
        char const *text, *expected;
    } cases[] = {{"007", "7"}, {"", "0"}, {" 42", "42"}, {"4x", "4"}, {"x", "0"}, {"-12", "-12"}, {"4294967297", "1"}};
    for (auto const& c : cases) {
        EXPECT_EQ(Sql::Column("c", Type::Integer, 0, c.text, false, false).defaultValue(), c.expected) << c.text;
        EXPECT_EQ(Sql::Column("c", Type::Tinyint, 0, c.text, false, false).defaultValue(), c.expected) << c.text;
    }
    // A Varchar default is text and keeps its zeros; normalising it would change the stored
    // string.
    EXPECT_EQ(Sql::Column("c", Type::Varchar, 9, "007", false, false).defaultValue(), "007");
}

TEST(Table, SqliteColumnsAcceptWhatSqliteStores) {
    // Each of the five own types below is probed with all seven listed here, 35 pairs in all, so a
    // type accepted by mistake fails just like one refused.
    Type const all[] = {Type::Integer, Type::Tinyint, Type::Varchar, Type::Binary, Type::Datetime, Type::Text, Type::Other};
    struct Case {
        Type own;
        std::vector<Type> accepted;
    } cases[] = {
        {Type::Integer, {Type::Integer, Type::Tinyint}},
        {Type::Text, {Type::Varchar, Type::Datetime, Type::Text}},
        {Type::Binary, {Type::Binary}},
        {Type::Other, {Type::Other}},
        {Type::Tinyint, {Type::Tinyint}},
    };
    for (auto const& c : cases) {
        Sql::SqliteColumn column("c", c.own, 0);
        Sql::Column plain("c", c.own, 0);
        for (Type t : all) {
            bool expected = std::find(c.accepted.begin(), c.accepted.end(), t) != c.accepted.end();
            EXPECT_EQ(column.compatible(t), expected) << int(c.own) << " for " << int(t);
            // A plain Column accepts its own type alone; the widening comes from SqliteColumn.
            EXPECT_EQ(plain.compatible(t), t == c.own);
        }
    }
}

TEST(Table, ColumnEquality) {
    using Sql::Column;
    using Sql::SqliteColumn;
    // Columns made here pass a fallback; rows that need a column without a default use the
    // three-argument constructor instead.
    auto col = [](char const* name, Type type, int size, char const* fallback, bool pk = false, bool autoIncrement = false) {
        return std::make_shared<Column>(name, type, size, fallback, pk, autoIncrement);
    };
    // Has no default, while the last row pairs it with a column whose default is 7. The two are
    // equal only because defaults do not count between auto-increment columns.
    auto withoutDefaultAuto = std::make_shared<Column>("id", Type::Integer, 0);
    withoutDefaultAuto->setAutoIncrement(true);
    struct Case {
        char const* what;
        // equals is called on live with declared as its argument. A live SqliteColumn of Text can
        // stand for a declared Varchar, and sizes 0 and 100 do not matter there, while two Varchar
        // columns of 200 and 100 differ.
        std::shared_ptr<Column> live, declared;
        bool equal;
    } cases[] = {
        {"same", col("n", Type::Integer, 11, "0"), col("n", Type::Integer, 0, "0"), true},
        {"name case", col("N", Type::Integer, 0, "0"), col("n", Type::Integer, 0, "0"), false},
        {"varchar size", col("v", Type::Varchar, 200, ""), col("v", Type::Varchar, 100, ""), false},
        {"binary size ignored", col("b", Type::Binary, 16, ""), col("b", Type::Binary, 32, ""), true},
        {"sqlite text for varchar", std::make_shared<SqliteColumn>("v", Type::Text, 0, "", false, false), col("v", Type::Varchar, 100, ""), true},
        {"tinyint for integer", col("n", Type::Tinyint, 0, "0"), col("n", Type::Integer, 0, "0"), false},
        {"sqlite integer for tinyint", std::make_shared<SqliteColumn>("n", Type::Integer, 0, "0", false, false), col("n", Type::Tinyint, 0, "0"),
         true},
        {"default differs", col("n", Type::Integer, 0, "1"), col("n", Type::Integer, 0, "0"), false},
        {"default missing", std::make_shared<Column>("n", Type::Integer, 0), col("n", Type::Integer, 0, "0"), false},
        {"neither has a default", std::make_shared<Column>("n", Type::Other, 0), std::make_shared<Column>("n", Type::Other, 0), true},
        {"primary key differs", col("n", Type::Integer, 0, "0", true), col("n", Type::Integer, 0, "0"), false},
        {"auto increment differs", col("n", Type::Integer, 0, "0", false, true), col("n", Type::Integer, 0, "0"), false},
        {"auto increment ignores defaults", withoutDefaultAuto, col("id", Type::Integer, 0, "7", false, true), true},
    };
    for (auto const& c : cases) EXPECT_EQ(c.live->equals(*c.declared), c.equal) << c.what;
}

TEST(Table, TableEquality) {
    // Each call builds a new table, so a case can change its own without touching declared.
    auto base = [] {
        Sql::Table table("t");
        table.addInteger("id", 0);
        table.addInteger("x", 0);
        table.addVarchar("y", 10);
        table.appendIndex("t_xy", "x", true);
        table.appendIndex("t_xy", "y", true);
        table.setAutoIncrement("id");
        return table;
    };
    Sql::Table declared = base();
    EXPECT_TRUE(base().equals(declared));

    Sql::Table reordered("t");
    reordered.addInteger("id", 0);
    reordered.addInteger("x", 0);
    reordered.addVarchar("y", 10);
    reordered.appendIndex("t_xy", "y", true);
    reordered.appendIndex("t_xy", "x", true);
    reordered.setAutoIncrement("id");
    reordered.setPrimaryKey("x");  // primary-key names are not compared, the column flag is
    EXPECT_FALSE(reordered.equals(declared));
    // Clearing the name also takes the flag from x, which leaves the order of the index columns as
    // the one difference.
    reordered.setPrimaryKey("");
    EXPECT_TRUE(reordered.equals(declared));  // index column order does not matter

    Sql::Table noAuto = base();
    // The empty name takes the flag from id and leaves no auto-increment column.
    noAuto.setAutoIncrement("");
    EXPECT_FALSE(noAuto.equals(declared));

    Sql::Table extra = base();
    extra.addText("z");
    EXPECT_FALSE(extra.equals(declared));
    EXPECT_TRUE(extra.compatible(declared));  // every declared column is there
    // compatible is not symmetric: extra columns are allowed in the table it is called on, not in
    // the declared one.
    EXPECT_FALSE(declared.compatible(extra));

    // Both sides end up with four columns, as X and x are kept apart by case. A comparison of
    // sizes cannot tell them apart; X has to be looked up by name and found missing.
    Sql::Table caseDiffers = base();
    caseDiffers.addInteger("X", 0);
    Sql::Table other = base();
    other.addInteger("Z", 0);
    EXPECT_FALSE(caseDiffers.equals(other));

    Sql::Table notUnique("t");
    notUnique.addInteger("id", 0);
    notUnique.addInteger("x", 0);
    notUnique.addVarchar("y", 10);
    // Built by hand, since the first row fixes uniqueness: appending false to a table from base()
    // would leave its index unique.
    notUnique.appendIndex("t_xy", "x", false);
    notUnique.appendIndex("t_xy", "y", false);
    notUnique.setAutoIncrement("id");
    EXPECT_FALSE(notUnique.equals(declared));

    Sql::Table otherColumns = base();
    otherColumns.appendIndex("t_xy", "id", true);
    EXPECT_FALSE(otherColumns.equals(declared));  // three columns against two
}
