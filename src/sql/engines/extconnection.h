#pragma once
// The schema operations of an engine connection, over the engine's live table class.
// Each reads the live table afresh, compares it with the declaration and acts.
#include "sql/core/connection.h"
#include "sql/schema/table.h"

namespace Tavolen::Sql {

template <typename LiveTable>
class ExtConnectionImpl : public ConnectionImpl {
public:
    using ConnectionImpl::ConnectionImpl;

    Result create(Table const& table) override {
        LiveTable live = read(table);
        if (live.exists()) return Result(false);
        return live.create(table);
    }

    bool check(Table const& table) override {
        LiveTable live = read(table);
        return live.exists() && live.equals(table);
    }

    Result fix(Table const& table, bool rebuild) override {
        LiveTable live = read(table);
        return live.exists() ? live.fix(table, rebuild) : live.create(table);
    }

    Result drop(Table const& table) override { return read(table).drop(); }

private:
    LiveTable read(Table const& table) {
        LiveTable live(table.name(), owner());
        live.findColumns();
        live.findIndexes();
        return live;
    }
};

} // namespace Tavolen::Sql
