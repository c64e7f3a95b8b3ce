#pragma once
// Live MySQL tables, read with "describe" and "show index", repaired with one ALTER
// TABLE (and a second that adds back changed keys).
#include "sql/schema/actualtable.h"

namespace Tavolen::Sql {

class MysqlTable : public ActualTable {
public:
    using ActualTable::ActualTable;
    // readers never throw: a table that cannot be read stays empty (absent)
    void findColumns();
    void findIndexes();

    Result fix(Table const& declared, bool rebuild) override;
    Result create(Table const& declared) override;
    Result drop() override;

    // the one statement that creates the declared table with its keys
    std::string createStatement(Table const& declared) const;
};

class MysqlActualColumn : public ActualColumn {
public:
    using ActualColumn::ActualColumn;
    std::string type() const override;
    std::string autoIncrement() const override { return column_->autoIncrement() ? "auto_increment" : ""; }
    // long text columns carry no default
    std::string defaultValue() const override;
};

class MysqlIndex : public ActualIndex {
public:
    using ActualIndex::ActualIndex;
    // "unique key name(a,b)" or "key name(a)"
    std::string toString() const override;
};

} // namespace Tavolen::Sql
