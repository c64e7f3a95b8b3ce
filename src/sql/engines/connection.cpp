#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/engines/mysqlconnection.h"
#include "sql/engines/postgresqlconnection.h"
#include "sql/engines/sqliteconnection.h"

namespace Tavolen::Sql {

bool isUtf8Name(std::string const& name) {
    static char const utf8[] = "utf-8";
    if (name.size() != sizeof(utf8) - 1) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]) != utf8[i]) return false;
    return true;
}

int Connection::connectTimeout = 10;
int Connection::statementTimeout = 0;

Connection::Connection(Dsn const& dsn, Open open) {
    std::string const& scheme = dsn.scheme();
    if (scheme == "mysql")
        impl_ = std::make_unique<MysqlConnection>(this, dsn);
    else if (scheme == "sqlite")
        impl_ = std::make_unique<SqliteConnection>(this, dsn, open == Open::existingOnly);
    else if (scheme == "postgresql")
        impl_ = std::make_unique<PostgresqlConnection>(this, dsn);
    else
        throw std::runtime_error("database engine not supported: " + scheme);
}

Connection::~Connection() = default;

Result Connection::query(char const* text, std::size_t size) {
    try {
        impl_->query(text, size);
        return Result(true);
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

} // namespace Tavolen::Sql
