#pragma once
// Connections to the three engines for tests: SQLite in a temporary directory, PostgreSQL
// and MariaDB from their test fixtures. The data source names hold generated passwords:
// never print them.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace SqlTesting {

inline std::string serverDsn(std::string const& scheme, std::string const& fixture, std::string const& password) {
    std::string port = Testing::fixtureValue(fixture, "port");
    if (port.empty()) return "";
    return scheme + "://" + Testing::fixtureValue(fixture, "user") + ":" + password + "@" + Testing::fixtureValue(fixture, "host") +
           ":" + port + "/" + Testing::fixtureValue(fixture, "database");
}

// the data source name of an engine ("sqlite", "postgresql", "mysql"); empty when its
// fixture is not running. wrongPassword replaces the password.
inline std::string dsnFor(std::string const& engine, Testing::TempDir const& dir, bool wrongPassword = false) {
    if (engine == "sqlite") return "sqlite://" + dir.path() + "/test.db";
    std::string fixture = engine == "mysql" ? "mariadb" : "postgresql";
    std::string password = wrongPassword ? "not-the-password" : Testing::fixtureValue(fixture, "password");
    return serverDsn(engine, fixture, password);
}

// SQL spellings that differ between the engines
struct Dialect {
    std::string autoIncrement;  // an auto-increment primary-key column type
    std::string binary;         // a column of raw bytes
};

inline Dialect dialectFor(std::string const& engine) {
    if (engine == "mysql") return {"integer auto_increment primary key", "blob"};
    if (engine == "postgresql") return {"serial primary key", "bytea"};
    return {"integer primary key autoincrement", "blob"};
}

// a connection on a fresh database: the server engines drop the tables the tests use
class EngineTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string dsn = dsnFor(GetParam(), dir_);
        if (dsn.empty()) GTEST_SKIP() << "the " << GetParam() << " fixture is not running";
        connection_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn));
        if (GetParam() == "mysql") connection_->setCharset("utf-8");
        for (char const* table : {"items", "blobs"}) connection_->query(std::string("drop table if exists ") + table);
    }
    void TearDown() override { connection_.reset(); }

    Tavolen::Sql::Connection* db() { return connection_.get(); }
    Dialect dialect() const { return dialectFor(GetParam()); }

    Testing::TempDir dir_;
    std::unique_ptr<Tavolen::Sql::Connection> connection_;
};

inline std::string engineName(::testing::TestParamInfo<std::string> const& info) { return info.param; }

} // namespace SqlTesting
