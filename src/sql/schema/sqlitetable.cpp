#include "sql/schema/sqlitetable.h"
#include <cstdlib>
#include <vector>
#include "sql/core/connection.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Tavolen::Sql {

namespace {

// the library reports the declared type names of a table in capitals: compared in any case
Type typeOf(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (text == "integer") return Type::Integer;
    if (text == "text") return Type::Text;
    if (text == "blob") return Type::Binary;
    return Type::Other;
}

} // namespace

void SqliteTable::findColumns() {
    try {
        Rows rows(Statement(connection_, "pragma table_info(!)") << name());
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Row row = *it;
            std::string column = row["name"], fallback = row["dflt_value"];
            int pk = row["pk"];
            Type type = typeOf(row["type"]);
            if (fallback.empty()) {
                addColumn(std::make_shared<SqliteColumn>(column, type, 0));
            } else {
                if (fallback.size() >= 2 && fallback.front() == '\'' && fallback.back() == '\'') fallback = fallback.substr(1, fallback.size() - 2);
                addColumn(std::make_shared<SqliteColumn>(column, type, 0, fallback, false, false));
            }
            // the auto-increment column is made "primary key autoincrement"
            if (pk != 0) setAutoIncrement(column);
        }
    } catch (std::exception const&) {
        // an absent table, or any other failure: what was read stays
    }
}

void SqliteTable::findIndexes() {
    try {
        std::vector<std::pair<std::string, bool>> found;
        Rows list(Statement(connection_, "pragma index_list(!)") << name());
        for (auto it = list.begin(); it != list.end(); ++it) found.emplace_back((*it)["name"].str(), static_cast<int>((*it)["unique"]) != 0);
        for (auto const& [index, unique] : found) {
            Rows columns(Statement(connection_, "pragma index_info(!)") << index);
            for (auto it = columns.begin(); it != columns.end(); ++it) appendIndex(index, (*it)["name"], unique);
        }
    } catch (std::exception const&) {
    }
}

Result SqliteTable::create(Table const& declared) {
    try {
        checkNames(declared);
        std::string text = "create table if not exists " + declared.name() + " (";
        bool first = true;
        for (auto const& [name, column] : declared.columns()) {
            text += (first ? "" : ",") + SqliteActualColumn(connection_, column).toString();
            first = false;
        }
        Result created = connection_->query(text + ")");
        if (!created) return created;
        for (auto const& [name, index] : declared.indexes()) {
            Result made = connection_->query(SqliteIndex(index).create(declared.name()));
            if (!made) return made;
        }
        return Result(true);
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

Result SqliteTable::fix(Table const& declared, bool rebuild) {
    try {
        checkNames(declared);
        if (rebuild && (!brokenColumns(declared).empty() || !obsoleteColumns(declared).empty())) return this->rebuild(declared);
        std::string const& table = declared.name();
        for (auto const& [name, column] : missingColumns(declared))
            if (Result added = connection_->query("alter table " + table + " add " + SqliteActualColumn(connection_, column).toString()); !added)
                return added;
        for (auto const& [name, index] : missingIndexes(declared))
            if (Result made = connection_->query(SqliteIndex(index).create(table)); !made) return made;
        for (auto const& [name, index] : obsoleteIndexes(declared))
            if (Result dropped = connection_->query("drop index " + checkedName(name)); !dropped) return dropped;
        Indexes broken = brokenIndexes(declared);
        for (auto const& [name, index] : broken)
            if (Result dropped = connection_->query("drop index " + name); !dropped) return dropped;
        for (auto const& [name, index] : broken)
            if (Result made = connection_->query(SqliteIndex(index).create(table)); !made) return made;
        return Result(true);
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

// Renames the table aside, creates it anew from the declaration and copies the rows of
// the columns that survive (new ones take their defaults), all in one transaction: on any failure the
// old table keeps its name, its indexes and every row.
Result SqliteTable::rebuild(Table const& declared) {
    std::string const& table = declared.name();
    if (Result begun = connection_->query("begin"); !begun) return begun;
    Result result(true);
    try {
        SqliteOld old(connection_, table);
        // free the index names for the new table (an index that is not there just fails)
        for (auto const& [name, index] : declared.indexes()) connection_->query("drop index " + name);
        result = create(declared);
        if (result) {
            // new columns take their declared defaults: an empty text in an integer
            // column would read as 0, which is not what the declaration says
            std::string kept;
            for (auto const& [name, column] : declared.columns())
                if (columns().count(name)) kept += (kept.empty() ? "" : ",") + name;
            if (!kept.empty())
                result = connection_->query("insert into " + table + " (" + kept + ") select " + kept + " from " + old.name());
        }
        if (result) result = old.drop();
        if (result) result = connection_->query("commit");
    } catch (std::runtime_error const& error) {
        result = Result(error);
    }
    if (!result) connection_->query("rollback");
    return result;
}

Result SqliteTable::drop() {
    try {
        return connection_->query("drop table if exists " + checkedName(name()));
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

std::string SqliteActualColumn::type() const {
    switch (column_->type()) {
    case Type::Integer:
    case Type::Tinyint:
    case Type::Bigint: return "integer";
    case Type::Binary: return "blob";
    default: return "text";
    }
}

std::string SqliteIndex::create(std::string const& table) const {
    return std::string("create ") + (index_->unique() ? "unique " : "") + "index if not exists " + index_->name() + " on " + table + " " +
           columnString();
}

SqliteOld::SqliteOld(Connection* connection, std::string const& table) : connection_(connection) {
    // a temporary name that no table or index has yet
    for (;;) {
        name_ = table + "_old_" + std::to_string(std::rand());
        Rows taken(Statement(connection_, "select count(*) from sqlite_master where name = ?") << name_);
        if (static_cast<int>((*taken.begin())[0]) == 0) break;
    }
    Result moved = connection_->query("alter table " + checkedName(table) + " rename to " + name_);
    if (!moved) throw std::runtime_error(moved.message());
}

Result SqliteOld::drop() { return connection_->query("drop table " + name_); }

} // namespace Tavolen::Sql
