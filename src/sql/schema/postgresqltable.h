#pragma once
// Live PostgreSQL tables of the current schema, read from the catalogue, repaired with
// index statements and one ALTER TABLE inside one transaction.
#include "sql/schema/actualtable.h"

namespace Tavolen::Sql {

class PostgresqlTable : public ActualTable {
public:
    using ActualTable::ActualTable;
    // readers let the engine's errors through
    void findColumns();
    void findIndexes();

    Result fix(Table const& declared, bool rebuild) override;
    Result create(Table const& declared) override;
    Result drop() override;
};

class PostgresqlActualColumn : public ActualColumn {
public:
    using ActualColumn::ActualColumn;
    std::string type() const override;
    // the auto-increment column has the type "serial" instead
    std::string autoIncrement() const override { return ""; }
    // the ALTER TABLE clauses, joined by the separator, that turn the live column of
    // the table into this one
    std::string alter(std::string const& table, std::string const& separator) const;
};

class PostgresqlIndex : public ActualIndex {
public:
    using ActualIndex::ActualIndex;
    // the statement that creates the index on the table
    std::string create(std::string const& table) const;
    std::string toString() const override { return create("example"); }
};

} // namespace Tavolen::Sql
