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
#include "local/externalmtas.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "local/names.h"
#include "responses/settings.h"
#include "rewrites/settings.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "local/suppression.h"
#include "sql/connection.h"
#include "sql/dsn.h"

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
    std::shared_ptr<Database::Snapshot> snapshot(int64_t now = 1700000000) {
        auto* db = db_.get();
        Database::Holder<Local::Addresses> addresses;
        Database::Holder<DKIM::Settings> dkim;
        Database::Holder<Local::DNS> dns;
        Database::Holder<Capacity::Settings> capacities;
        Database::Holder<Local::Pools> pools;
        Database::Holder<Responses::Settings> responses;
        Database::Holder<Rewrites::Settings> rewrites;
        Database::Holder<Local::Names> names;
        Database::Holder<Local::ExternalMtas> externalmtas;
        Database::Holder<Local::MxPatternGroups> mxpatterngroups;
        Database::Holder<Local::IpRangeGroups> iprangegroups;
        Database::Holder<Local::Pauses> pauses;
        Database::Holder<Local::Errors> errors;
        Database::Holder<Local::Tokens> tokens;
        Database::Holder<Local::Suppressions> suppressions;
        Database::Holder<Notifications::Settings> notifications;
        auto pooled = std::make_shared<Local::Pools const>(db);
        dns.store(std::make_shared<Local::DNS const>(db));
        capacities.store(std::make_shared<Capacity::Settings const>(db));
        pools.store(pooled);
        responses.store(std::make_shared<Responses::Settings const>(db));
        rewrites.store(std::make_shared<Rewrites::Settings const>(db, *pooled));
        names.store(std::make_shared<Local::Names const>(db));
        externalmtas.store(std::make_shared<Local::ExternalMtas const>(db, 1));
        mxpatterngroups.store(std::make_shared<Local::MxPatternGroups const>(db));
        iprangegroups.store(std::make_shared<Local::IpRangeGroups const>(db));
        pauses.store(std::make_shared<Local::Pauses const>(db, 1, now));
        errors.store(std::make_shared<Local::Errors const>(db, 1));
        suppressions.store(std::make_shared<Local::Suppressions const>(db));
        return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                    externalmtas, mxpatterngroups, iprangegroups, pauses, errors,
                                                    tokens, suppressions, notifications);
    }
    Tavolen::Sql::Connection* db() { return db_.get(); }

private:
    Testing::TempDir dir_;
    std::string dsn_ = "sqlite://" + dir_.path() + "/config.db";
    std::unique_ptr<Tavolen::Sql::Connection> db_;
};

} // namespace StatusTest
