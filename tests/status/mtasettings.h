#pragma once
// The settings tables that only come from a database (host names, external relays),
// written with plain SQL into a private SQLite file.
#include <memory>
#include <string>
#include <vector>
#include "fixture.h"
#include "local/errors.h"
#include "local/externalmtas.h"
#include "local/names.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace MtaTest {

class Tables {
public:
    Tables() : db_(Tavolen::Sql::Dsn("sqlite://" + dir_.path() + "/settings.db")) {
        db_.query("create table mtanames (id integer primary key, ip text, name text)");
        db_.query("create table external_mtas (id integer primary key, server integer, ip text, bind_ip text, "
                  "connect_ip text, connect_port integer, protocol text, enabled integer)");
    }
    // rows of (address, name)
    std::unique_ptr<Local::Names> names(std::vector<std::pair<std::string, std::string>> const& rows) {
        db_.query("delete from mtanames");
        for (auto const& [ip, name] : rows) db_.query("insert into mtanames (ip, name) values ('" + ip + "', '" + name + "')");
        return std::make_unique<Local::Names>(&db_);
    }
    // rows of "id, localip, tag, code, occurrences" values (this server's, enabled)
    std::unique_ptr<Local::Errors> errors(std::vector<std::string> const& rows) {
        db_.query("create table if not exists errors (id integer primary key, server integer, pool_id integer, "
                  "localip text, domain text, tag text, code integer, extended text, description text, "
                  "occurrences integer, enabled integer)");
        db_.query("delete from errors");
        for (auto const& row : rows)
            db_.query("insert into errors (id, localip, tag, code, occurrences, server, pool_id, domain, extended, "
                      "description, enabled) values (" + row + ", 1, -1, '', '5.7.1', 'blocked', 1)");
        return std::make_unique<Local::Errors>(&db_, 1);
    }
    // rows of "ip, bind_ip, connect_ip, connect_port, protocol" values
    std::unique_ptr<Local::ExternalMtas> relays(std::vector<std::string> const& rows) {
        db_.query("delete from external_mtas");
        for (auto const& row : rows)
            db_.query("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol, enabled) "
                      "values (1, " + row + ", 1)");
        return std::make_unique<Local::ExternalMtas>(&db_, 1);
    }

private:
    Testing::TempDir dir_;
    Tavolen::Sql::Connection db_;
};

} // namespace MtaTest
