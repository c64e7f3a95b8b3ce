/*
 * Builds table declarations in memory, compares them with live tables and picks the
 * engine-specific class that reads a live table. Declared and live tables fill the same name-keyed
 * maps of columns and indexes, so one set of comparisons serves both. Comparison runs from table
 * to column to the virtual type check, with the live side as the receiver, and swapping the sides
 * can change the answer. The names of the primary-key and auto-increment columns are kept beside
 * the flags in the columns themselves, and the setters update both.
 */
#include "sql/schema/table.h"
#include <cstdlib>
#include "sql/schema/actualtable.h"
#include "sql/core/connection.h"
#include "sql/schema/mysqltable.h"
#include "sql/schema/postgresqltable.h"
#include "sql/schema/sqlitetable.h"

namespace Tavolen::Sql {

namespace {

// Brings equal numbers to equal text, since defaults are later compared as strings. Outside Bigint
// the value is narrowed to 32 bits, so "4294967301" (2^32 + 5) becomes "5".
std::string normalised(std::string const& text, Type type) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (type == Type::Bigint) return std::to_string(value);
    return std::to_string(static_cast<std::int32_t>(value));
}

} // namespace

// An empty default still counts as a default here, which differs from a column built without one.
Column::Column(std::string name, Type type, std::int32_t size, std::string defaultValue, bool primaryKey, bool autoIncrement)
    : name_(std::move(name)), type_(type), size_(size), default_(isIntegerKind(type) ? normalised(defaultValue, type) : std::move(defaultValue)),
      hasDefault_(true), primaryKey_(primaryKey), autoIncrement_(autoIncrement) {}

Column::Column(std::string name, Type type, std::int32_t size)
    : name_(std::move(name)), type_(type), size_(size), hasDefault_(false), primaryKey_(false), autoIncrement_(false) {}

bool Column::equals(Column const& other) const {
    if (name_ != other.name_) return false;
    // Virtual call on the live column: a live SQLite text column accepts a declared Varchar, and
    // the size test below is then skipped because the live type is Text.
    if (!compatible(other.type_)) return false;
    if (type_ == Type::Varchar && size_ != other.size_) return false;
    if (autoIncrement_ != other.autoIncrement_ || primaryKey_ != other.primaryKey_) return false;
    if (autoIncrement_) return true;  // defaults of auto-increment columns do not matter
    if (hasDefault_ != other.hasDefault_) return false;
    if (!hasDefault_) return true;
    return default_ == other.default_;
}

bool SqliteColumn::compatible(Type type) const {
    if (type == this->type()) return true;
    switch (this->type()) {
    // SQLite integers are 64-bit whatever the declared name
    case Type::Integer: return type == Type::Tinyint || type == Type::Bigint;
    case Type::Text: return type == Type::Varchar || type == Type::Datetime;
    default: return false;
    }
}

void Table::addColumn(std::shared_ptr<Column> column) {
    std::string name = column->name();
    columns_[name] = std::move(column);
}

// The flags come from the recorded names, so the key setters may run before or after the column is
// added.
void Table::addInteger(std::string const& name, int defaultValue) {
    addColumn(std::make_shared<Column>(name, Type::Integer, 0, std::to_string(defaultValue), name == primaryKey_, name == autoIncrement_));
}

void Table::addBigint(std::string const& name, long long defaultValue) {
    addColumn(std::make_shared<Column>(name, Type::Bigint, 0, std::to_string(defaultValue), name == primaryKey_, name == autoIncrement_));
}

void Table::addVarchar(std::string const& name, int size) {
    addColumn(std::make_shared<Column>(name, Type::Varchar, size, "", name == primaryKey_, name == autoIncrement_));
}

void Table::addText(std::string const& name) { addColumn(std::make_shared<Column>(name, Type::Text, 0, "", false, false)); }

// Starts a fresh index each time, so reusing an index name discards the columns it had, whereas
// appendIndex extends them.
void Table::addUniqueKey(std::string const& index, std::string const& column) {
    auto made = std::make_shared<Index>(index, true);
    made->add(column);
    indexes_[index] = made;
}

void Table::addUniqueKey(std::string const& index, std::string const& first, std::string const& second) {
    auto made = std::make_shared<Index>(index, true);
    made->add(first);
    made->add(second);
    indexes_[index] = made;
}

// The unique argument counts only on the call that makes the index. Column order follows call
// order.
void Table::appendIndex(std::string const& index, std::string const& column, bool unique) {
    auto& entry = indexes_[index];
    if (!entry) entry = std::make_shared<Index>(index, unique);
    entry->add(column);
}

void Table::setAutoIncrement(std::string const& column) {
    // Clearing comes before setting, so naming the current column again leaves its flag on.
    if (auto found = columns_.find(autoIncrement_); found != columns_.end()) found->second->setAutoIncrement(false);
    autoIncrement_ = column;
    if (auto found = columns_.find(column); found != columns_.end()) found->second->setAutoIncrement(true);
}

void Table::setPrimaryKey(std::string const& column) {
    if (auto found = columns_.find(primaryKey_); found != columns_.end()) found->second->setPrimaryKey(false);
    primaryKey_ = column;
    if (auto found = columns_.find(column); found != columns_.end()) found->second->setPrimaryKey(true);
}

bool Table::equals(Table const& other) const {
    if (autoIncrement_ != other.autoIncrement_) return false;
    if (columns_.size() != other.columns_.size()) return false;
    for (auto const& [name, column] : columns_) {
        auto found = other.columns_.find(name);
        if (found == other.columns_.end() || !column->equals(*found->second)) return false;
    }
    // The primary key needs no test of its own here, as the column comparison covers its flag.
    if (indexes_.size() != other.indexes_.size()) return false;
    for (auto const& [name, index] : indexes_) {
        auto found = other.indexes_.find(name);
        if (found == other.indexes_.end()) return false;
        Index const& theirs = *found->second;
        if (index->size() != theirs.size() || index->unique() != theirs.unique()) return false;
        // Membership is tested, not position: an index on (a, b) equals one on (b, a).
        for (auto const& column : *index)
            if (!theirs.has(column)) return false;
    }
    return true;
}

// Extra columns in this table are accepted and indexes are ignored; an empty other table gives
// true.
bool Table::compatible(Table const& other) const {
    for (auto const& [name, column] : other.columns_) {
        auto found = columns_.find(name);
        if (found == columns_.end() || !found->second->equals(*column)) return false;
    }
    return true;
}

// An unreadable SQLite table comes back as an empty object, not null, while errors from the
// PostgreSQL readers pass through to the caller. The SQLite table goes on using the connection for
// later repairs, so the connection must outlive it.
std::unique_ptr<ActualTable> Table::actualTable(Connection* connection) const {
    std::string engine = connection->engine();
    std::unique_ptr<ActualTable> live;
    if (engine == "mysql") {
        auto table = std::make_unique<MysqlTable>(name_, connection);
        table->findColumns();
        table->findIndexes();
        live = std::move(table);
    } else if (engine == "sqlite") {
        auto table = std::make_unique<SqliteTable>(name_, connection);
        table->findColumns();
        table->findIndexes();
        live = std::move(table);
    } else if (engine == "postgresql") {
        auto table = std::make_unique<PostgresqlTable>(name_, connection);
        table->findColumns();
        table->findIndexes();
        live = std::move(table);
    }
    return live;
}

} // namespace Tavolen::Sql
