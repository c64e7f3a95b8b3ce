#pragma once
// The SQL-table store: every value is one row of the table "vars" in a MySQL or
// MariaDB, PostgreSQL or SQLite database, named by the store address up to its first
// "?" ("mysql://user:password@host/db", "postgresql://...", "sqlite:///path/file").
// It is blocking and runs on the worker thread of a ThreadConnection.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "nosql/engine.h"

namespace Tavolen::Sql {
class Connection;
}

namespace Tavolen::NoSql::SQL {

// The store address without its options: the data source name of the database.
class Address {
public:
    explicit Address(std::string const& address) : dsn_(address.substr(0, address.find('?'))) {}
    virtual ~Address() = default;
    std::string const& dsn() const { return dsn_; }

private:
    std::string dsn_;
};

// The item operations, shared by the three databases. Every operation answers once,
// before it returns; a failed statement is an operation error (a warning), never the
// end of the store.
class Connection : public Engine {
public:
    Connection(Engine::Owner* owner, std::string const& address);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    virtual ~Connection();

    void get(std::string const& key, Handler* handler) override;
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;
    // deletes the expired rows when the purge interval has passed since the last purge
    void flush() override;
    virtual void update(std::string const& key, Encoding encoding, char const* data, std::uint64_t size,
                        std::int64_t expiry, Handler* handler);

    // deletes every row whose expiry has passed; false when the statement failed
    bool purge();

    // seconds between two purges of expired rows, for every store made afterwards
    // (300 by default; 0 purges after every batch of operations)
    static void setPurgeInterval(double seconds);

    // the expire column's text of an expiry (seconds since the epoch, 0 for never)
    static std::string expireText(std::int64_t expiry);

protected:
    // runs the table-creation statements (their outcome shows in the first operation),
    // purges once and tells the owner that the store is ready
    void prepare(std::vector<char const*> const& statements);

private:
    // true when the key has a row (MySQL counts only the rows an update changed)
    bool exists(std::string const& key);
    void operationError(char const* what, std::string const& key, char const* message);

    Engine::Owner* owner_;
    std::unique_ptr<Sql::Connection> connection_;
    double purgeInterval_;
    double lastPurge_ = 0;
};

} // namespace Tavolen::NoSql::SQL

namespace Tavolen::NoSql::Mysql {
class Connection : public SQL::Connection {
public:
    Connection(Engine::Owner* owner, std::string const& address);
    ~Connection() override = default;
};
} // namespace Tavolen::NoSql::Mysql

namespace Tavolen::NoSql::Postgresql {
class Connection : public SQL::Connection {
public:
    Connection(Engine::Owner* owner, std::string const& address);
    ~Connection() override = default;
};
} // namespace Tavolen::NoSql::Postgresql

namespace Tavolen::NoSql::Sqlite {
class Connection : public SQL::Connection {
public:
    Connection(Engine::Owner* owner, std::string const& address);
    ~Connection() override = default;
};
} // namespace Tavolen::NoSql::Sqlite
