#pragma once
// A private SQLite configuration database with the whole schema, rows written with
// plain SQL, and snapshots built from the parts read back the way the loader reads them.
#include <filesystem>
#include <memory>
#include <string>
#include "capacity/capacities.h"
#include "database/snapshot.h"
#include "database/tables.h"
#include "fixture.h"
#include "local/dns.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "local/suppression.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace StatusTest {

class ConfigDb {
public:
    ConfigDb() {
        // the schema is made once per process and copied for each database
        static Testing::TempDir schemaDir;
        static std::string const schema = [] {
            std::string path = schemaDir.file("schema.db");
            Database::Tables(Tavolen::Sql::Dsn("sqlite://" + path)).create();
            return path;
        }();
        std::filesystem::copy_file(schema, dir_.file("config.db"));
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
    }

    void run(std::string const& sql) {
        if (!db_->query(sql)) throw std::runtime_error("query failed: " + sql);
    }
    // a capacity row for one recipient domain (maxqueue, flags and their mask)
    void capacity(int id, std::string const& domain, int maxqueue, int flags = 0, int meaningful = 0) {
        run("insert into capacity (id, name, precedence, maxqueue, flags, meaningful) values (" + std::to_string(id) +
            ", 'c" + std::to_string(id) + "', 0, " + std::to_string(maxqueue) + ", " + std::to_string(flags) + ", " +
            std::to_string(meaningful) + ")");
        run("insert into capacity_rules (pool_id, localip, domain, capacity_id) values (-1, '', '" + domain + "', " +
            std::to_string(id) + ")");
    }
    void override(std::string const& host, std::string const& ip) {
        run("insert into dns (hostname, ip) values ('" + host + "', '" + ip + "')");
    }
    void clear(char const* table) { run(std::string("delete from ") + table); }

    std::shared_ptr<Capacity::Settings const> capacities() {
        return std::make_shared<Capacity::Settings const>(db_.get());
    }
    std::shared_ptr<Local::DNS const> dns() { return std::make_shared<Local::DNS const>(db_.get()); }

    // every part the delivery state reads, read afresh (server 1, at the time)
    std::shared_ptr<Database::Snapshot> snapshot(int64_t now = 1700000000);
    Tavolen::Sql::Connection* db() { return db_.get(); }
    std::string const& dsn() const { return dsn_; }

private:
    Testing::TempDir dir_;
    std::string dsn_ = "sqlite://" + dir_.path() + "/config.db";
    std::unique_ptr<Tavolen::Sql::Connection> db_;
};

} // namespace StatusTest
