/*
 * Compares a table read from the database with its declaration and renders the SQL pieces that the
 * engines share. The six comparison methods work by name and feed the engines' fix methods:
 * missing and broken ones return the declared object, obsolete ones the live object. Names from a
 * declaration are checked by checkNames before they enter a statement, while obsolete names come
 * from the database and need checkedName of their own.
 */
#include "sql/schema/actualtable.h"
#include <stdexcept>
#include "sql/core/connection.h"
#include "sql/core/statement.h"

namespace Tavolen::Sql {

// Returns its argument by reference so that it can stand inside a concatenation; the reference
// lasts no longer than the string passed in.
std::string const& checkedName(std::string const& name) {
    if (!isName(name)) throw std::runtime_error("invalid name: " + name);
    return name;
}

void checkNames(Table const& table) {
    checkedName(table.name());
    for (auto const& [name, column] : table.columns()) checkedName(name);
    for (auto const& [name, index] : table.indexes()) {
        checkedName(name);
        for (auto const& column : *index) checkedName(column);
    }
}

Columns ActualTable::missingColumns(Table const& declared) const {
    Columns result;
    for (auto const& [name, column] : declared.columns())
        if (!columns().count(name)) result.emplace(name, column);
    return result;
}

// Columns absent from the live table are skipped, as missingColumns reports them, so no column is
// in both results.
Columns ActualTable::brokenColumns(Table const& declared) const {
    Columns result;
    for (auto const& [name, column] : declared.columns()) {
        auto live = columns().find(name);
        if (live != columns().end() && !live->second->equals(*column)) result.emplace(name, column);
    }
    return result;
}

Columns ActualTable::obsoleteColumns(Table const& declared) const {
    Columns result;
    for (auto const& [name, column] : columns())
        if (!declared.columns().count(name)) result.emplace(name, column);
    return result;
}

Indexes ActualTable::missingIndexes(Table const& declared) const {
    Indexes result;
    for (auto const& [name, index] : declared.indexes())
        if (!indexes().count(name)) result.emplace(name, index);
    return result;
}

Indexes ActualTable::brokenIndexes(Table const& declared) const {
    Indexes result;
    for (auto const& [name, index] : declared.indexes()) {
        auto found = indexes().find(name);
        if (found == indexes().end()) continue;
        Index const& live = *found->second;
        bool differs = index->size() != live.size() || index->unique() != live.unique();
        // With equal sizes, looking in one direction is enough: declared (a,b) against live (a,c)
        // differs because b is not found. The order of the columns is not compared.
        for (auto const& column : *index) differs = differs || !live.has(column);
        if (differs) result.emplace(name, index);
    }
    return result;
}

Indexes ActualTable::obsoleteIndexes(Table const& declared) const {
    Indexes result;
    for (auto const& [name, index] : indexes())
        if (!declared.indexes().count(name)) result.emplace(name, index);
    return result;
}

std::string ActualColumn::defaultValue() const {
    if (column_->autoIncrement() || !column_->hasDefault()) return "";
    // Integer defaults are written as they are, such as "default 5"; the others go through the
    // connection's quote, since the escaping depends on the engine.
    if (isIntegerKind(column_->type())) return "default " + column_->defaultValue();
    return "default " + connection_->quote(column_->defaultValue());
}

std::string ActualColumn::toString() const {
    // An auto-increment key in MySQL gives "id integer not null auto_increment primary key ", the
    // last blank being left by the empty default.
    return name() + " " + type() + " " + notNull() + " " + autoIncrement() + " " + primaryKey() + " " + defaultValue();
}

std::string ActualIndex::columnString() const {
    std::string result = "(";
    for (std::size_t i = 0; i < index_->size(); ++i) result += (i ? "," : "") + (*index_)[i];
    return result + ")";
}

} // namespace Tavolen::Sql
