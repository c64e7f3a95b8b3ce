#pragma once
// A table as the database really holds it, read by an engine's readers into the model of
// declared tables, and the renderers of columns and indexes in each engine's SQL.
#include <memory>
#include <string>
#include "sql/core/result.h"
#include "sql/schema/table.h"

namespace Tavolen::Sql {

class Connection;

// The name itself, or std::runtime_error "invalid name: ..." when it is not a name:
// table, column and index names go into statement texts unquoted.
std::string const& checkedName(std::string const& name);
// checks every name of a declared table: its own, its columns', its indexes' and theirs
void checkNames(Table const& table);

class ActualTable : public Table {
public:
    // empty: the engine's findColumns and findIndexes fill it
    ActualTable(std::string name, Connection* connection) : Table(std::move(name)), connection_(connection) {}

    // the declared columns that this table lacks
    virtual Columns missingColumns(Table const& declared) const;
    // the declared columns whose live column here differs
    virtual Columns brokenColumns(Table const& declared) const;
    // the columns here that the declaration lacks
    virtual Columns obsoleteColumns(Table const& declared) const;
    virtual Indexes missingIndexes(Table const& declared) const;
    // the declared indexes whose live index differs in size, uniqueness or columns
    virtual Indexes brokenIndexes(Table const& declared) const;
    virtual Indexes obsoleteIndexes(Table const& declared) const;
    // a table whose columns cannot be read counts as absent
    virtual bool exists() const { return !columns().empty(); }

    // alters this table towards the declaration
    virtual Result fix(Table const& declared, bool rebuild) = 0;
    virtual Result create(Table const& declared) = 0;
    virtual Result drop() = 0;

protected:
    Connection* connection_;
};

// One column in one engine's SQL.
class ActualColumn {
public:
    ActualColumn(Connection* connection, std::shared_ptr<Column> column) : connection_(connection), column_(std::move(column)) {}
    virtual std::string name() const { return column_->name(); }
    virtual std::string type() const = 0;
    // every column made here is NOT NULL
    virtual std::string notNull() const { return "not null"; }
    virtual std::string autoIncrement() const = 0;
    virtual std::string primaryKey() const { return column_->primaryKey() ? "primary key" : ""; }
    // "default " and the value, quoted unless an integer kind; empty for auto increment or no default
    virtual std::string defaultValue() const;
    virtual ~ActualColumn() = default;
    // the six parts joined by single blanks, empty parts keeping theirs
    virtual std::string toString() const;

protected:
    Connection* connection_;
    std::shared_ptr<Column> column_;
};

// One index in one engine's SQL.
class ActualIndex {
public:
    explicit ActualIndex(std::shared_ptr<Index> index) : index_(std::move(index)) {}
    // "(a,b)"
    virtual std::string columnString() const;
    virtual ~ActualIndex() = default;
    virtual std::string toString() const = 0;

protected:
    std::shared_ptr<Index> index_;
};

} // namespace Tavolen::Sql
