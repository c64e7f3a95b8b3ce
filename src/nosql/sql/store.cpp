#include "nosql/sql/store.h"
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/toolbox/datetime.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Tavolen::NoSql::SQL {

namespace {

std::atomic<double> purgeSeconds{300.0};

// the latest second every engine can keep in its expire column: 9999-12-31 23:59:59
constexpr std::int64_t latest = 253402300799;

double now() { return static_cast<double>(std::time(nullptr)); }

// the expire column's text back as seconds since the epoch; -1 when it is no time
std::int64_t parseExpire(std::string const& text) {
    struct tm parts = {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
        return -1;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&parts));
}

// Message bodies are nobody else's business: a missing SQLite file is made with mode
// 0600 before the engine creates it with the process umask; an existing file keeps its
// mode, and any other failure (a missing directory, no rights) is the engine's to report.
Sql::Dsn const& privateFile(Sql::Dsn const& dsn) {
    std::string path = dsn.scheme() == "sqlite" ? dsn.path() : std::string();
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return dsn;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    return dsn;
}

} // namespace

Connection::Connection(Engine::Owner* owner, std::string const& address)
    : owner_(owner), connection_(std::make_unique<Sql::Connection>(privateFile(Sql::Dsn(Address(address).dsn())))),
      purgeInterval_(purgeSeconds.load()) {}

Connection::~Connection() = default;

void Connection::setPurgeInterval(double seconds) { purgeSeconds.store(seconds); }

std::string Connection::expireText(std::int64_t expiry) {
    // 0 is "never" and stays the epoch; the past is the first second after it
    if (expiry < 0) expiry = 1;
    if (expiry > latest) expiry = latest;
    Toolbox::DateTime time(static_cast<double>(expiry));
    char const* text = time.sql();
    return text ? text : "9999-12-31 23:59:59";
}

void Connection::prepare(std::vector<char const*> const& statements) {
    for (char const* statement : statements) connection_->query(statement);
    purge();
    owner_->onReady();
}

void Connection::operationError(char const* what, std::string const& key, char const* message) {
    std::string text = std::string("failed to ") + what + " " + key + " in table vars: " + message;
    owner_->onOperationError(text.c_str());
}

bool Connection::purge() {
    lastPurge_ = now();
    Sql::Statement statement(connection_.get(), "delete from vars where expire <= ? and expire > ?");
    statement << expireText(static_cast<std::int64_t>(lastPurge_)) << expireText(0);
    return statement.execute();
}

void Connection::flush() {
    if (now() - lastPurge_ >= purgeInterval_) purge();
}

void Connection::get(std::string const& key, Handler* handler) {
    try {
        Sql::Statement statement(connection_.get(), "select name, encoding, value, expire from vars where name = ?");
        statement << key;
        Sql::Rows rows(statement);
        auto row = rows.begin();
        if (row == rows.end()) {
            handler->onNotFound();
            return;
        }
        // a row past its expiry is gone for the caller; the purge deletes it later
        std::int64_t expiry = parseExpire((*row)["expire"].str());
        if (expiry != 0 && static_cast<double>(expiry) <= now()) {
            handler->onNotFound();
            return;
        }
        Sql::Cell encodingCell = (*row)["encoding"];
        Sql::Cell valueCell = (*row)["value"];
        std::optional<Encoding> encoding;
        try {
            encoding.emplace(encodingCell.data() ? encodingCell.data() : "", encodingCell.size());
        } catch (std::exception const& e) {
            // the row is there but its value cannot be decoded: absent for good
            operationError("get", key, e.what());
            handler->onNotFound();
            return;
        }
        std::string value(valueCell.data() ? valueCell.data() : "", valueCell.size());
        handler->onFound(*encoding, std::move(value));
    } catch (std::exception const& e) {
        operationError("get", key, e.what());
        handler->onFailed();
    }
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    try {
        Sql::Statement statement(connection_.get(),
                                 "insert into vars (name, encoding, value, expire) values (?, ?, #, ?)");
        statement << key << encoding.name() << std::string(data, size) << expireText(expiry);
        Sql::Rows rows(statement);
        if (rows.affectedRows() > 0) {
            handler->onStored();
            return;
        }
    } catch (std::exception const&) {
        // a duplicate key among others: the update decides
    }
    update(key, encoding, data, size, expiry, handler);
}

void Connection::update(std::string const& key, Encoding encoding, char const* data, std::uint64_t size,
                        std::int64_t expiry, Handler* handler) {
    try {
        Sql::Statement statement(connection_.get(),
                                 "update vars set encoding = ?, value = #, expire = ? where name = ?");
        statement << encoding.name() << std::string(data, size) << expireText(expiry) << key;
        Sql::Rows rows(statement);
        // a database that counts only changed rows reports 0 for an identical value:
        // the row holds what was asked for
        if (rows.affectedRows() > 0 || exists(key)) handler->onStored();
        else handler->onNotStored();
    } catch (std::exception const& e) {
        operationError("store", key, e.what());
        handler->onNotStored();
    }
}

bool Connection::exists(std::string const& key) {
    Sql::Statement statement(connection_.get(), "select name from vars where name = ?");
    statement << key;
    Sql::Rows rows(statement);
    return rows.begin() != rows.end();
}

void Connection::remove(std::string const& key, Handler* handler) {
    try {
        Sql::Statement statement(connection_.get(), "delete from vars where name = ?");
        statement << key;
        Sql::Rows rows(statement);
        if (rows.affectedRows() > 0) handler->onRemoved();
        else handler->onNotRemoved();
    } catch (std::exception const& e) {
        operationError("remove", key, e.what());
        handler->onNotRemoved();
    }
}

} // namespace Tavolen::NoSql::SQL

namespace Tavolen::NoSql::Mysql {
Connection::Connection(Engine::Owner* owner, std::string const& address) : SQL::Connection(owner, address) {
    prepare({"create table if not exists vars ( name varchar(36) not null primary key, encoding varchar(32) not "
             "null, value mediumblob not null, expire datetime not null, index vars_expire (expire))"});
}
} // namespace Tavolen::NoSql::Mysql

namespace Tavolen::NoSql::Postgresql {
Connection::Connection(Engine::Owner* owner, std::string const& address) : SQL::Connection(owner, address) {
    prepare({"create table if not exists vars ( name varchar(36) not null primary key, encoding varchar(32) not "
             "null, value bytea not null, expire timestamp not null)",
             "create index if not exists vars_expire on vars (expire)"});
}
} // namespace Tavolen::NoSql::Postgresql

namespace Tavolen::NoSql::Sqlite {
Connection::Connection(Engine::Owner* owner, std::string const& address) : SQL::Connection(owner, address) {
    prepare({"create table if not exists vars ( name text not null primary key, encoding text not null, value "
             "blob not null, expire text not null)",
             "create index if not exists vars_expire on vars (expire)"});
}
} // namespace Tavolen::NoSql::Sqlite
