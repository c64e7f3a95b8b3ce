#pragma once
// The SQLite engine: one database file, waiting up to ten seconds for a lock. Only the
// first statement of a text runs; the rows of a query are stepped as they are asked
// for and kept.
#include "sql/engines/extconnection.h"
#include "sql/schema/sqlitetable.h"

struct sqlite3;

namespace Tavolen::Sql {

class SqliteConnection : public ExtConnectionImpl<SqliteTable> {
public:
    // existing: the file must be there already (it is never created then)
    SqliteConnection(Connection* owner, Dsn const& dsn, bool existing = false);
    ~SqliteConnection() override;

    std::string engine() const override { return "sqlite"; }
    // only "utf-8" (the engine's own) is accepted; nothing changes
    Result setCharset(std::string const& name) override;
    // the bytes up to the first zero byte
    std::string quote(char const* data, std::size_t size) override;
    // x'..' with every byte
    std::string quoteBinary(char const* data, std::size_t size) override;
    std::shared_ptr<ResultImpl> query(char const* text, std::size_t size) override;
    std::uint64_t lastInsertID() const override;

private:
    sqlite3* db_ = nullptr;
};

} // namespace Tavolen::Sql
