#pragma once
// The MySQL / MariaDB engine. The client library reconnects by itself after a lost
// connection.
#include "sql/engines/extconnection.h"
#include "sql/schema/mysqltable.h"

struct st_mysql;

namespace Tavolen::Sql {

// The client's per-thread set-up for the thread that makes a connection, and its
// clean-up when the connection goes (also after a failed construction).
class MysqlThreadData {
public:
    // throws "Mysql library is not available on this system" before any set-up
    MysqlThreadData();
    MysqlThreadData(MysqlThreadData const&) = delete;
    MysqlThreadData& operator=(MysqlThreadData const&) = delete;
    virtual ~MysqlThreadData();
};

class MysqlConnection : public ExtConnectionImpl<MysqlTable> {
public:
    MysqlConnection(Connection* owner, Dsn const& dsn);
    ~MysqlConnection() override;

    std::string engine() const override { return "mysql"; }
    Result setCharset(std::string const& name) override;
    std::string quote(char const* data, std::size_t size) override;
    std::shared_ptr<ResultImpl> query(char const* text, std::size_t size) override;
    std::uint64_t lastInsertID() const override;

private:
    MysqlThreadData thread_;
    st_mysql* mysql_ = nullptr;
};

} // namespace Tavolen::Sql
