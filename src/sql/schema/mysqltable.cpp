/*
 * Reads a live MySQL table into the model and writes the statements that create, repair or drop
 * it. findColumns and findIndexes have to run before fix, which compares what they stored with the
 * declaration. fix gathers the differences as clauses of one ALTER TABLE and sends a second one
 * when changed keys have to return. create, fix and drop turn a std::runtime_error, such as one
 * for an invalid name, into a failed Result.
 */
#include "sql/schema/mysqltable.h"
#include <cstdlib>
#include "sql/core/connection.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Tavolen::Sql {

namespace {

// the last of these found in the type text decides
Type typeOf(std::string const& text) {
    // The general word has to come before the special ones: "tinyint(4)" contains both "int" and
    // "tinyint", and the later entry wins. "varbinary(16)" matches "binary", and a type with none
    // of these words stays Type::Other.
    static std::pair<char const*, Type> const kinds[] = {
        {"int", Type::Integer},   {"tinyint", Type::Tinyint},   {"bigint", Type::Bigint},   {"varchar", Type::Varchar},
        {"binary", Type::Binary}, {"datetime", Type::Datetime}, {"mediumtext", Type::Text},
    };
    Type type = Type::Other;
    for (auto const& [word, kind] : kinds)
        if (text.find(word) != std::string::npos) type = kind;
    return type;
}

// Commas go between the clauses only; the blanks come from the clauses themselves, which fix
// starts with one.
std::string join(std::vector<std::string> const& clauses) {
    std::string text;
    for (std::size_t i = 0; i < clauses.size(); ++i) text += (i ? "," : "") + clauses[i];
    return text;
}

} // namespace

void MysqlTable::findColumns() {
    try {
        Rows rows(Statement(connection_, "describe !") << name());
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Row row = *it;
            std::string field = row["Field"], extra = row["Extra"], typeText = row["Type"];
            Cell fallback = row["Default"];
            Type type = typeOf(typeText);
            std::size_t open = typeText.find('(');
            // strtol stops at the first character that is no digit, so "varchar(255)" gives 255
            // and "decimal(10,2)" gives 10. A type without a parenthesis gets 0.
            auto size = open == std::string::npos ? 0 : static_cast<std::int32_t>(std::strtol(typeText.c_str() + open + 1, nullptr, 10));
            // The pointer is tested rather than the text, so an empty default still counts as one.
            // Text columns take this branch even without a default.
            if (fallback.data() || type == Type::Text)
                addColumn(std::make_shared<Column>(field, type, size, fallback.str(), false, false));
            else
                addColumn(std::make_shared<Column>(field, type, size));
            if (extra == "auto_increment") setAutoIncrement(field);
        }
    } catch (std::exception const&) {
        // an absent table, or any other failure: what was read stays
    }
}

void MysqlTable::findIndexes() {
    try {
        Rows rows(Statement(connection_, "show index from !") << name());
        // The server sends one row for each column of a key. A unique key k(a,b) arrives as two
        // rows, and appendIndex is called with k both times, first for a and then for b.
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Row row = *it;
            std::string key = row["Key_name"], column = row["Column_name"];
            int nonUnique = row["Non_unique"];
            if (key == "PRIMARY") setPrimaryKey(column);
            else appendIndex(key, column, nonUnique == 0);
        }
    } catch (std::exception const&) {
    }
}

// Only builds the text. An invalid name throws from here, which create catches; a direct caller
// has to expect it.
std::string MysqlTable::createStatement(Table const& declared) const {
    checkNames(declared);
    std::vector<std::string> parts;
    for (auto const& [name, column] : declared.columns()) parts.push_back(MysqlActualColumn(connection_, column).toString());
    for (auto const& [name, index] : declared.indexes()) parts.push_back(MysqlIndex(index).toString());
    return "create table if not exists " + declared.name() + " (" + join(parts) + ")";
}

Result MysqlTable::create(Table const& declared) {
    try {
        return connection_->query(createStatement(declared));
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

// The rebuild flag has no effect for this engine.
Result MysqlTable::fix(Table const& declared, bool) {
    try {
        checkNames(declared);
        std::vector<std::string> clauses;
        for (auto const& [name, column] : missingColumns(declared))
            clauses.push_back(" add column " + MysqlActualColumn(connection_, column).toString());
        for (auto const& [name, column] : brokenColumns(declared))
            clauses.push_back(" modify column " + MysqlActualColumn(connection_, column).toString());
        // Obsolete names were read from the database, so checkNames above has not seen them.
        for (auto const& [name, column] : obsoleteColumns(declared)) clauses.push_back(" drop column " + checkedName(name));
        for (auto const& [name, index] : missingIndexes(declared)) clauses.push_back(" add " + MysqlIndex(index).toString());
        for (auto const& [name, index] : obsoleteIndexes(declared)) clauses.push_back(" drop index " + checkedName(name));
        if (!primaryKeyColumn().empty() && declared.primaryKeyColumn().empty()) clauses.push_back(" drop primary key");
        Indexes broken = brokenIndexes(declared);
        // These names are the declaration's own and have passed checkNames already. The keys are
        // dropped in this statement and added again under the same names in the second.
        for (auto const& [name, index] : broken) clauses.push_back(" drop index " + name);
        // Nothing differs, so no statement is sent.
        if (clauses.empty()) return Result(true);
        Result altered = connection_->query("alter table " + declared.name() + join(clauses));
        // The keys are added back only after the first statement succeeded, when the old ones are
        // gone and new columns exist.
        if (!altered || broken.empty()) return altered;
        std::vector<std::string> keys;
        for (auto const& [name, index] : broken) keys.push_back(" add " + MysqlIndex(index).toString());
        return connection_->query("alter table " + declared.name() + join(keys));
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

Result MysqlTable::drop() {
    try {
        // "if exists" makes dropping an absent table a success.
        return connection_->query("drop table if exists " + checkedName(name()));
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

// typeOf has to recognise these names when the table is read back, or the column would return as
// Type::Other. Kinds without a case here are stored as varchar(255).
std::string MysqlActualColumn::type() const {
    switch (column_->type()) {
    case Type::Integer: return "integer";
    case Type::Tinyint: return "tinyint";
    case Type::Bigint: return "bigint";
    case Type::Varchar: return "varchar(" + std::to_string(column_->size()) + ")";
    case Type::Binary: return "binary(" + std::to_string(column_->size()) + ")";
    case Type::Datetime: return "datetime";
    case Type::Text: return "mediumtext";
    default: return "varchar(255)";
    }
}

std::string MysqlActualColumn::defaultValue() const {
    // MySQL refuses a plain literal default on a text column.
    if (column_->type() == Type::Text) return "";
    return ActualColumn::defaultValue();
}

// The same text serves inside "create table" and after " add " in an ALTER TABLE.
std::string MysqlIndex::toString() const { return (index_->unique() ? "unique key " : "key ") + index_->name() + columnString(); }

} // namespace Tavolen::Sql
