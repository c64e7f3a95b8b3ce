#pragma once
// The PostgreSQL engine. Server notices are silenced.
#include "sql/engines/extconnection.h"
#include "sql/schema/postgresqltable.h"

struct pg_conn;

namespace Tavolen::Sql {

class PostgresqlConnection : public ExtConnectionImpl<PostgresqlTable> {
public:
    PostgresqlConnection(Connection* owner, Dsn const& dsn);
    ~PostgresqlConnection() override;

    std::string engine() const override { return "postgresql"; }
    Result setCharset(std::string const& name) override;
    std::string quote(char const* data, std::size_t size) override;
    std::string quoteBinary(char const* data, std::size_t size) override;
    // runs the text up to its first zero byte
    std::shared_ptr<ResultImpl> query(char const* text, std::size_t size) override;
    // the last value of a sequence on this connection; 0 when there is none
    std::uint64_t lastInsertID() const override;

private:
    pg_conn* conn_ = nullptr;
};

} // namespace Tavolen::Sql
