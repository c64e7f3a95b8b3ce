#pragma once
// Live SQLite tables, read with the table_info and index pragmas. SQLite cannot change
// or drop a column in place: such a repair rebuilds the table under its own name, with
// the rows copied across, inside one transaction.
#include "sql/schema/actualtable.h"

namespace Tavolen::Sql {

class SqliteTable : public ActualTable {
public:
    using ActualTable::ActualTable;
    // readers never throw: a table that cannot be read stays empty (absent)
    void findColumns();
    void findIndexes();

    // changed or obsolete columns are left alone unless `rebuild` is set
    Result fix(Table const& declared, bool rebuild) override;
    Result create(Table const& declared) override;
    Result drop() override;

private:
    Result rebuild(Table const& declared);
};

class SqliteActualColumn : public ActualColumn {
public:
    using ActualColumn::ActualColumn;
    std::string type() const override;
    std::string autoIncrement() const override { return column_->autoIncrement() ? "primary key autoincrement" : ""; }
};

class SqliteIndex : public ActualIndex {
public:
    using ActualIndex::ActualIndex;
    // the statement that creates the index on the table unless it exists
    std::string create(std::string const& table) const;
    std::string toString() const override { return create("example"); }
};

// The old table of a rebuild, moved aside under a fresh temporary name. Dropping it is
// left to the rebuild, which does so only once the rows are safe in the new table.
class SqliteOld {
public:
    // moves the table aside; throws std::runtime_error when that fails
    SqliteOld(Connection* connection, std::string const& table);
    virtual ~SqliteOld() = default;

    std::string const& name() const { return name_; }
    Result drop();

private:
    Connection* connection_;
    std::string name_;
};

} // namespace Tavolen::Sql
