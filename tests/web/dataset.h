/*
 * Gives the tests a known database state and a logged-on server to send requests to. Tests run
 * once per engine name, which arrives as the test parameter and selects the DSN and the trigger
 * syntax. Setup prepares the database, fills it over the fixture's own connection and only then
 * starts the stage, so requests meet rows that are already committed. The tests change rows
 * through HTTP and read the tables back over that separate connection, so a check does not depend
 * on the handlers' answers.
 */
#pragma once
// A small configuration dataset for the table views and the deletes, the same on every
// engine: rows with fixed ids, children pointing at their parents, and the ids each
// table holds afterwards.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "engines.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "serverconfig.h"
#include "stage.h"
#include "webtest.h"

namespace WebTesting {

// table → the insert of its rows
inline std::vector<std::pair<std::string, std::string>> const& dataset() {
    // The order matters: load() walks it from top to bottom, so parents are inserted before the
    // rows that name them. The ids are fixed because tests spell out which rows a delete takes:
    // capacity 1 is named by rule 1 and by steps 1 and 3, so removing it with its dependents
    // leaves rule 2 and step 2. Changing a row here changes those expectations.
    static std::vector<std::pair<std::string, std::string>> const rows = {
        {"ip_range_groups", "insert into ip_range_groups (id, name) values (1, 'g1'), (2, 'g2')"},
        {"ip_ranges", "insert into ip_ranges (id, group_id, iprange) values (1, 1, '10.0.0.0/8'), (2, 1, "
                      "'10.1.0.0/16'), (3, 2, '192.168.0.0/16')"},
        {"mx_pattern_groups", "insert into mx_pattern_groups (id, name) values (1, 'm1'), (2, 'm2')"},
        {"mx_patterns", "insert into mx_patterns (id, group_id, pattern) values (1, 1, '*.a.example'), (2, 2, "
                        "'*.b.example')"},
        {"dns", "insert into dns (id, hostname, ip) values (1, 'a.example', '192.0.2.1'), (2, 'b.example', "
                "'192.0.2.2')"},
        {"locals", "insert into locals (id, type, incoming, routingkey, queue) values (1, 'domain', 'a.example', "
                   "'rk1', 0), (2, 'address', 'b@b.example', 'rk2', 3)"},
        {"rest_tokens", "insert into rest_tokens (id, name, token, enabled) values (1, 'robot', "
                        "'token-one', 1), (2, 'old', 'token-two', 0)"},
        {"pools", "insert into pools (id, name, description) values (1, 'p1', 'first'), (2, 'p2', '')"},
        {"pool_ips", "insert into pool_ips (id, pool_id, localip) values (1, 1, '192.0.2.10'), (2, 1, "
                     "'192.0.2.11'), (3, 2, '192.0.2.12')"},
        {"capacity", "insert into capacity (id, name) values (1, 'c1'), (2, 'c2')"},
        {"capacity_rules", "insert into capacity_rules (id, capacity_id, domain) values (1, 1, 'a.example'), (2, "
                           "2, 'b.example')"},
        {"capacity_schedules", "insert into capacity_schedules (id, name) values (1, 's1'), (2, 's2')"},
        {"capacity_schedules_rules", "insert into capacity_schedules_rules (id, schedule_id, domain) values (1, 1, "
                                     "'a.example'), (2, 2, 'b.example')"},
        {"capacity_schedules_steps", "insert into capacity_schedules_steps (id, schedule_id, capacity_id, day) "
                                     "values (1, 1, 1, 0), (2, 2, 2, 0), (3, 2, 1, 1)"},
        {"capacity_schedules_states", "insert into capacity_schedules_states (id, localip, domain, day) values (1, "
                                      "'192.0.2.10', 'a.example', 1), (2, '192.0.2.10', 'b.example', 2)"},
        {"dkim_keys", "insert into dkim_keys (id, domain, selector, privatekey) values (1, 'a.example', 's1', ''), "
                      "(2, 'b.example', 's2', '')"},
        {"dkim_patterns", "insert into dkim_patterns (id, key_id, sign) values (1, 1, 'x'), (2, 1, 'y'), (3, 2, "
                          "'z')"},
        {"response_patterns", "insert into response_patterns (id, pattern) values (1, 'p'), (2, 'q')"},
        {"response_actions", "insert into response_actions (id, name, value) values (1, 'a1', ''), (2, 'a2', '')"},
        {"response_patterns_actions", "insert into response_patterns_actions (id, pattern_id, action_id) values "
                                      "(1, 1, 1), (2, 1, 2), (3, 2, 2)"},
        {"flood_responses", "insert into flood_responses (id, pattern) values (1, 'f1'), (2, 'f2')"},
        {"rewrite_triggers", "insert into rewrite_triggers (id, name) values (1, 't1'), (2, 't2')"},
        {"rewrite_conditions", "insert into rewrite_conditions (id, trigger_id, type, value) values (1, 1, 'a', ''), "
                               "(2, 1, 'b', ''), (3, 2, 'c', '')"},
        {"rewrite_actions", "insert into rewrite_actions (id, trigger_id, action, value) values (1, 1, 'a', ''), "
                            "(2, 2, 'b', '')"},
        {"suppressions", "insert into suppressions (id, value) values (1, 'a@a.example'), (2, 'b@b.example')"},
        {"external_mtas", "insert into external_mtas (id, ip, server) values (1, '192.0.2.20', 0), (2, "
                          "'192.0.2.21', 0)"},
        {"paused", "insert into paused (id, localip) values (1, '192.0.2.10'), (2, '192.0.2.11')"},
        {"errors", "insert into errors (id, domain) values (1, 'a.example'), (2, 'b.example')"},
        {"notification_subscriptions",
         "insert into notification_subscriptions (id, name, subscription) values (1, 'n1', ''), (2, 'n2', '')"},
    };
    return rows;
}

// the engine's test database with the program's tables, emptied and filled with the
// dataset, and a management server on it
class WebTables : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dsn_ = SqlTesting::dsnFor(GetParam(), dir_);
        // Skipping returns from SetUp at once with db_ and stage_ still null; the test body does
        // not run, but TearDown does.
        if (dsn_.empty()) GTEST_SKIP() << "the " << GetParam() << " fixture is not running";
        prepare(dsn_);
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
        db_->setCharset("utf-8");
        // A trigger left by a run that ended early would refuse the delete from capacity_rules
        // inside load(), so it has to go first.
        dropTrigger();
        load();
        stage_ = std::make_unique<Stage>(std::map<std::string, std::string>(), Web::Tables(), true, dsn_);
        cookie_ = stage_->login();
    }
    void TearDown() override {
        // The stage goes before file_, because after serveAs() it was built with a raw pointer to
        // that object.
        stage_.reset();
        // db_ is null when SetUp skipped. Otherwise the trigger is removed here so that it does
        // not outlive the test in the database.
        if (db_) dropTrigger();
        file_.reset();
    }

    // every dataset table emptied and filled again
    void load() {
        // One transaction around the whole refill keeps other connections from seeing a table
        // emptied but not yet filled, provided the tables are transactional.
        run("begin");
        for (auto const& [table, insert] : dataset()) {
            // Clears rows that a test added as well, such as schedule rule 3, so the same ids can
            // be inserted again for the next case.
            run("delete from " + table);
            run(insert);
        }
        run("commit");
    }
    void run(std::string const& text) {
        auto result = db_->query(text);
        // A failed assertion leaves only this function; the caller goes on with its next
        // statement, though the test is marked as failed.
        ASSERT_TRUE(result.success()) << text << ": " << result.message();
    }
    // the ids a table holds
    std::set<long> ids(std::string const& table) {
        // A set compares without regard to the order in which the engine returns rows, so the
        // query needs no "order by".
        std::set<long> out;
        std::string text = "select id from " + table;
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        for (auto it = rows.begin(); it != rows.end(); ++it) out.insert(static_cast<long>((*it)["id"]));
        return out;
    }
    void dropTrigger() {
        if (GetParam() == "postgresql") {
            // PostgreSQL names a trigger together with its table, and the trigger must go before
            // the function it depends on. The results are not checked here.
            db_->query("drop trigger if exists refuse_rules on capacity_rules");
            db_->query("drop function if exists refuse_rules()");
        } else {
            db_->query("drop trigger if exists refuse_rules");
        }
    }
    // deletes of capacity_rules rows fail from now on
    void refuseRuleDeletes() {
        // Each variant is a row trigger, so a delete that matches no rule still succeeds. While it
        // is in place load() fails too, since it deletes from capacity_rules.
        if (GetParam() == "sqlite") {
            // raise(abort) undoes only the refused statement and leaves the transaction open, so
            // earlier deletes of a cascade come back only if the caller rolls back.
            run("create trigger refuse_rules before delete on capacity_rules begin select raise(abort, 'refused by "
                "the test'); end");
        } else if (GetParam() == "postgresql") {
            run("create function refuse_rules() returns trigger language plpgsql as $$ begin raise exception "
                "'refused by the test'; end $$");
            run("create trigger refuse_rules before delete on capacity_rules for each row execute function "
                "refuse_rules()");
        } else {
            run("create trigger refuse_rules before delete on capacity_rules for each row signal sqlstate '45000' "
                "set message_text = 'refused by the test'");
        }
    }

    // the rows of a query, each as its cells joined by "|"
    std::multiset<std::string> rows(std::string const& text) {
        // A multiset keeps equal lines apart, so a row stored twice is counted twice.
        std::multiset<std::string> out;
        Tavolen::Sql::Rows result(db_.get(), text.c_str(), text.size());
        for (auto it = result.begin(); it != result.end(); ++it) {
            std::string line;
            // The separator goes before every cell but the first: cells 1 and g1 become "1|g1".
            for (int column = 0; column < (*it).size(); ++column) line += (column ? "|" : "") + (*it)[column].str();
            out.insert(line);
        }
        return out;
    }
    // a new stage whose configuration names this server `server`, logged on
    void serveAs(int server) {
        // The old stage must be gone before file_ is replaced, as it may have been built on the
        // previous object. The tables keep their rows.
        stage_.reset();
        file_ = configuration(dir_, server);
        stage_ = std::make_unique<Stage>(std::map<std::string, std::string>(), Web::Tables(), true, dsn_, nullptr,
                                         file_.get());
        // The login belongs to the new stage, so the earlier cookie is replaced.
        cookie_ = stage_->login();
    }

    std::string get(std::string const& target, bool login = true) {
        return stage_->send("GET", target, login ? cookie_ : std::string());
    }
    std::string remove(std::string const& path, std::string const& form, bool login = true) {
        // cookie_ is joined directly to the next header, so it has to carry its own line ending.
        // The form is sent as given: callers encode it themselves, as in "id=%201". Without login
        // the request has no cookie.
        return stage_->send("DELETE", path,
                            (login ? cookie_ : std::string()) + "content-type: application/x-www-form-urlencoded\r\n",
                            form);
    }

    // Members are destroyed in reverse order, so the stage and the connection go before file_, and
    // the directory goes last.
    Testing::TempDir dir_;
    // Null until serveAs() is called; owned here and lent to the stage.
    std::unique_ptr<Config::File> file_;
    std::string dsn_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
    std::unique_ptr<Stage> stage_;
    std::string cookie_;
};

} // namespace WebTesting
