/*
 * Keeps group definitions and response rules in a database file inside a temporary directory owned
 * by the object. The constructor creates the tables and then opens the connection that all later
 * writes and reads share. Tests write rows first and then ask for a reader object, which is built
 * anew from that connection on each call.
 */
#pragma once
// A configuration database in SQLite for the tests of the domain-group side: group
// definitions and response rules written with plain SQL and read back through the
// configuration's own readers.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "database/tables.h"
#include "fixture.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "responses/settings.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"

namespace GroupsTest {

class Config {
public:
    Config() {
        std::string dsn = "sqlite://" + dir_.path() + "/config.db";
        // The tables must exist before any statement runs on db_.
        Database::Tables(Tavolen::Sql::Dsn(dsn)).create();
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn));
    }

    void run(std::string const& text) {
        Tavolen::Sql::Result result = db_->query(text);
        // ASSERT_TRUE leaves only this function, so after a failed statement the caller goes on: a
        // failing delete in mxgroup is reported, and the inserts still run.
        ASSERT_TRUE(result) << text << ": " << result.message();
    }

    void mxgroup(int id, std::string const& name, std::vector<std::string> const& patterns) {
        // Old rows go first, so calling again with the same id redefines the group; an empty
        // pattern list leaves a group without patterns.
        run("delete from mx_patterns where group_id = " + std::to_string(id));
        run("delete from mx_pattern_groups where id = " + std::to_string(id));
        run("insert into mx_pattern_groups (id, name) values (" + std::to_string(id) + ", " + db_->quote(name) + ")");
        for (auto const& pattern : patterns)
            run("insert into mx_patterns (group_id, pattern) values (" + std::to_string(id) + ", " + db_->quote(pattern) +
                ")");
    }
    void rangegroup(int id, std::string const& name, std::vector<std::string> const& ranges) {
        run("delete from ip_ranges where group_id = " + std::to_string(id));
        run("delete from ip_range_groups where id = " + std::to_string(id));
        run("insert into ip_range_groups (id, name) values (" + std::to_string(id) + ", " + db_->quote(name) + ")");
        for (auto const& range : ranges)
            run("insert into ip_ranges (group_id, iprange) values (" + std::to_string(id) + ", " + db_->quote(range) + ")");
    }
    // a response pattern (type exact, regex, fnmatch or substr) with no actions
    void pattern(int id, std::string const& domain, std::string const& localip, std::string const& text,
                 std::string const& type, int priority, bool final) {
        // Nothing is deleted beforehand, so unlike the groups a rule is not redefined by reusing
        // its id.
        run("insert into response_patterns (id, domain, pool_id, localip, pattern, name, type, priority, final) values (" +
            std::to_string(id) + ", " + db_->quote(domain) + ", -1, " + db_->quote(localip) + ", " + db_->quote(text) +
            ", 'p', " + db_->quote(type) + ", " + std::to_string(priority) + ", " + (final ? "1" : "0") + ")");
    }

    Local::MxPatternGroups mxgroups() { return Local::MxPatternGroups(db_.get()); }
    Local::IpRangeGroups rangegroups() { return Local::IpRangeGroups(db_.get()); }
    std::shared_ptr<Responses::Settings const> responses() { return std::make_shared<Responses::Settings>(db_.get()); }

    Tavolen::Sql::Connection* db() { return db_.get(); }

private:
    Testing::TempDir dir_;
    // Declared after dir_ and so destroyed before it: the connection is closed while the directory
    // still exists.
    std::unique_ptr<Tavolen::Sql::Connection> db_;
};

} // namespace GroupsTest
