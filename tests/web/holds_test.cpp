// The form POST handlers of pauses, error rules, suppressions and capacities on each
// engine, over HTTP: the row each request writes (sides, targets, "*", this server's
// identifier, a 64-bit end, time-out defaults, switches, precedence), its answer and
// reload notice, the bounds, and that a refused or failed request changes nothing and
// announces nothing.
#include <gtest/gtest.h>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "database/updateflag.h"
#include "dataset.h"
#include "local/pauses.h"
#include "loglines.h"
#include "serverconfig.h"
#include "sql/core/rows.h"
#include "web/handlers/capacityhandlers.h"
#include "web/handlers/holdhandlers.h"

using Database::UpdateFlag;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::status;

namespace {

constexpr int thisServer = 7;

class WebHolds : public WebTesting::WebTables {
protected:
    void SetUp() override {
        WebTables::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dropStepTrigger();
        if (GetParam() == "postgresql") {
            // the dataset's rows carry their ids: new rows start above them
            for (char const* table :
                 {"paused", "errors", "suppressions", "capacity", "capacity_rules", "capacity_schedules",
                  "capacity_schedules_states", "capacity_schedules_rules", "capacity_schedules_steps"})
                run(std::string("select setval(pg_get_serial_sequence('") + table + "', 'id'), 1000)");
        }
        // this server's identifier comes from the configuration
        serveAs(thisServer);
    }
    void TearDown() override {
        WebTables::TearDown();
        if (db_) dropStepTrigger();
    }

    void dropStepTrigger() {
        if (GetParam() == "postgresql") {
            db_->query("drop trigger if exists refuse_steps on capacity_schedules_steps");
            db_->query("drop function if exists refuse_steps()");
        } else {
            db_->query("drop trigger if exists refuse_steps");
            db_->query("drop trigger if exists refuse_step_changes");
        }
    }
    // a step written with the transfer "refused" fails from now on
    void refuseSomeSteps() {
        dropStepTrigger();
        if (GetParam() == "sqlite") {
            for (std::string kind : {"insert", "update"})
                run("create trigger " + std::string(kind == "insert" ? "refuse_steps" : "refuse_step_changes") +
                    " before " + kind + " on capacity_schedules_steps when new.transfer = 'refused' begin select "
                    "raise(abort, 'refused by the test'); end");
        } else if (GetParam() == "postgresql") {
            run("create function refuse_steps() returns trigger language plpgsql as $$ begin if new.transfer = "
                "'refused' then raise exception 'refused by the test'; end if; return new; end $$");
            run("create trigger refuse_steps before insert or update on capacity_schedules_steps for each row "
                "execute function refuse_steps()");
        } else {
            for (std::string kind : {"insert", "update"})
                run("create trigger " + std::string(kind == "insert" ? "refuse_steps" : "refuse_step_changes") +
                    " before " + kind + " on capacity_schedules_steps for each row if new.transfer = 'refused' then "
                    "signal sqlstate '45000' set message_text = 'refused by the test'; end if");
        }
    }
    // "created", or "stolen from" and the id
    static std::string result(std::string const& answer) {
        Tavolen::JSON::Value value = Tavolen::JSON::Parsed(body(answer)).value();
        std::string out = value.get("result").str();
        if (value.contains("from")) out += " from " + std::to_string(value.get("from").numeric());
        return out;
    }

    std::string post(std::string const& path, std::string const& form, bool login = true) {
        return stage_->send("POST", path,
                            (login ? cookie_ : std::string()) + "content-type: application/x-www-form-urlencoded\r\n",
                            form);
    }
    // the named columns of one row, joined by "|"; "-" when there is no such row
    std::string row(std::string const& table, int64_t id, std::vector<char const*> const& columns) {
        std::string out;
        bool first = true;
        for (char const* column : columns) {
            std::string text =
                std::string("select ") + column + " as v from " + table + " where id = " + std::to_string(id);
            Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
            auto it = rows.begin();
            if (it == rows.end()) return "-";
            out += (first ? "" : "|") + (*it)["v"].str();
            first = false;
        }
        return out;
    }
    std::string count(std::string const& table) {
        std::string text = "select count(*) as v from " + table;
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        return (*rows.begin())["v"].str();
    }
    std::size_t notices() { return stage_->host().notices().size(); }
    // exactly one notice since `before`, with the flag
    void expectNotice(std::size_t before, uint32_t flag) {
        ASSERT_TRUE(eventually([&] { return notices() > before; })) << "no reload announced";
        auto all = stage_->host().notices();
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), flag);
    }
    static int64_t id(std::string const& answer) {
        return Tavolen::JSON::Parsed(body(answer)).value().get("id").numeric();
    }

    struct Case {
        std::string form;
        int status;
        // the stored columns of the new or changed row ("" for a refusal)
        std::string expected;
    };
    // each case on `path`: a success writes its row (checked by `columns`) and announces
    // `flag` once; a refusal leaves the table as it was and announces nothing
    void check(char const* path, char const* table, std::vector<char const*> const& columns, uint32_t flag,
               std::vector<Case> const& cases) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.form);
            std::string rows = count(table);
            std::size_t before = notices();
            std::string answer = post(path, c.form);
            ASSERT_EQ(status(answer), c.status) << answer;
            if (c.status != 200) {
                EXPECT_EQ(count(table), rows);
                continue;
            }
            EXPECT_EQ(row(table, id(answer), columns), c.expected);
            expectNotice(before, flag);
        }
        // no refusal announced anything: the next notice is the next success's alone
        std::size_t before = notices();
        ASSERT_EQ(status(post("/suppression", "value=last@example.org&code=550")), 200);
        expectNotice(before, UpdateFlag::suppressions);
    }

};

TEST_P(WebHolds, PausesStoreSideTargetTagAndEnd) {
    std::string const tag200(200, 't');
    std::vector<Case> const cases = {
        // everything, for ever, on every member: only when asked for
        {"from=*&to=*&tag=*&expire=0", 200, "|||0|0"},
        {"", 400, ""},
        {"from=&to=", 400, ""},
        {"from=*", 400, ""},
        // a date, or seconds; never the year a date begins with
        {"to=d.example&expire=2027-01-01", 200, "|d.example||0|1798761600"},
        {"to=d.example&expire=2027-01-01%2012:00:00", 200, "|d.example||0|1798804800"},
        {"to=d.example&expire=2027", 200, "|d.example||0|2027"},
        {"to=d.example&expire=2027-01", 400, ""},
        {"to=d.example&expire=%2012", 400, ""},
        {"to=d.example&cluster=", 400, ""},
        {"to=d.example&also=1", 400, ""},
        // a pool, a name that is no address, this member only, and an end after 2038
        {"from=12&to=example.invalid&tag=" + tag200 + "&cluster=no&expire=2208988800", 200,
         "12|example.invalid|" + tag200 + "|7|2208988800"},
        {"from=192.0.2.1&to=2001:db8::9&cluster=yes&expire=1", 200, "192.0.2.1|2001:db8::9||0|1"},
        {"from=-3&to=f.example", 200, "-3|f.example||0|0"},
        // a pattern is no recipient domain: such a pause would hold nothing
        {"from=-3&to=%2A.example", 400, ""},
        // neither a canonical pool id nor an address
        {"from=eu", 400, ""},
        {"from=012", 400, ""},
        {"from=99999999999", 400, ""},
        // the host-name rules refuse what is not UTF-8
        {"to=%FF.example", 400, ""},
        // bounds
        {"tag=" + tag200 + "t", 400, ""},
        {"to=" + std::string(201, 'a'), 400, ""},
        {"from=" + std::string(41, '1'), 400, ""},
        // no time before 1970 and none beyond 64 bits
        {"expire=-1", 400, ""},
        {"expire=9223372036854775808", 400, ""},
    };
    check("/paused", "paused", {"localip", "target", "tag", "server", "expire"}, UpdateFlag::pauses, cases);
}

TEST_P(WebHolds, APauseEndingAfter2038IsLoaded) {
    std::string answer = post("/paused", "from=192.0.2.5&cluster=no&expire=2208988800");
    ASSERT_EQ(status(answer), 200) << answer;
    Local::Pauses pauses(db_.get(), thisServer, static_cast<int64_t>(std::time(nullptr)));
    bool found = false;
    for (auto const& pause : pauses.own()) {
        if (static_cast<int64_t>(pause.id) != id(answer)) continue;
        found = true;
        EXPECT_EQ(pause.expire, int64_t(2208988800));
    }
    EXPECT_TRUE(found);
}

TEST_P(WebHolds, ErrorRules) {
    run("update errors set occurrences = 5 where id = 1");
    std::vector<char const*> const columns = {"pool_id",  "localip",     "domain", "tag",         "code",
                                              "extended", "description", "server", "occurrences", "enabled"};
    std::string const text500(500, 'd');
    std::vector<Case> const cases = {
        // the address wins over the pool
        {"pool=3&localip=192.0.2.1&domain=a.example&code=421&extended=4.7.0&description=busy&tag=t", 200,
         "-1|192.0.2.1|a.example|t|421|4.7.0|busy|0|0|1"},
        {"pool=3&code=550&cluster=no&enabled=no", 200, "3||||550|||7|0|0"},
        // the domain in its Unicode form
        {"pool=%2A&domain=xn--bcher-kva.example&code=450&description=" + text500, 200,
         "-1||bücher.example||450||" + text500 + "|0|0|1"},
        // bounds
        {"description=" + text500 + "d", 400, ""},
        {"extended=4.7.0.00000&code=421", 400, ""},
        {"pool=" + std::string(12, '1'), 400, ""},
    };
    check("/error", "errors", columns, UpdateFlag::errors, cases);

    // an update resets the count and answers with the id
    std::size_t before = notices();
    std::string answer = post("/error", "id=1&domain=c.example&code=451&pool=2");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(id(answer), 1);
    EXPECT_EQ(row("errors", 1, columns), "2||c.example||451|||0|0|1");
    expectNotice(before, UpdateFlag::errors);

    // what does not parse is refused with its reason, nothing changed
    std::string rows = count("errors");
    for (char const* form : {"domain=bad_name.example&code=421", "pool=eu&code=421", "localip=mail.example&code=421",
                             "id=1&pool=01&code=421", "pool=1&code=1000", "pool=1", "pool=1&code=421&cluster=2"}) {
        SCOPED_TRACE(form);
        std::string answer = post("/error", form);
        EXPECT_EQ(status(answer), 400);
        EXPECT_NE(body(answer), "");
    }
    EXPECT_EQ(count("errors"), rows);
    EXPECT_EQ(row("errors", 1, {"domain"}), "c.example");
}

TEST_P(WebHolds, Suppressions) {
    std::string const value255 = std::string(243, 'v') + "@example.org";
    std::vector<char const*> const columns = {"value", "code", "extended", "description", "enabled"};
    std::vector<Case> const cases = {
        {"value=x@example.org&code=599&extended=5.7.1&description=no", 200, "x@example.org|599|5.7.1|no|1"},
        {"value=" + value255 + "&code=500&enabled=off", 200, value255 + "|500|||0"},
        {"value=example.net&code=550&description=" + std::string(255, 'd'), 200,
         "example.net|550||" + std::string(255, 'd') + "|1"},
        // only permanent codes
        {"value=y@example.org&code=450", 400, ""},
        {"value=y@example.org&code=600", 400, ""},
        {"value=y@example.org", 400, ""},
        // the value is unique
        {"value=a@a.example&code=550", 400, ""},
        // bounds
        {"value=v" + value255 + "&code=550", 400, ""},
        {"value=y@example.org&code=550&description=" + std::string(256, 'd'), 400, ""},
        {"value=y@example.org&code=550&extended=" + std::string(11, '5'), 400, ""},
    };
    check("/suppression", "suppressions", columns, UpdateFlag::suppressions, cases);

    std::size_t before = notices();
    std::string answer = post("/suppression", "id=2&value=c@c.example&code=554&enabled=0");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(id(answer), 2);
    EXPECT_EQ(row("suppressions", 2, columns), "c@c.example|554|||0");
    expectNotice(before, UpdateFlag::suppressions);
    // a change to a value another row holds fails and keeps the row
    EXPECT_EQ(status(post("/suppression", "id=2&value=a@a.example&code=554")), 400);
    EXPECT_EQ(row("suppressions", 2, {"value"}), "c@c.example");
}

TEST_P(WebHolds, CapacitiesStoreEveryColumn) {
    std::vector<char const*> const columns = {"name",         "timeout_connect", "timeout_intro", "timeout_tls",
                                              "domain_maxconnections", "ip_maxbytes",     "connection_maxbytes",
                                              "security",     "maxqueue",        "flags",         "meaningful"};
    std::string const name200(200, 'n');
    int64_t start = static_cast<int64_t>(std::time(nullptr));
    std::vector<Case> const cases = {
        // time-outs absent: -1; the switches as signed bytes
        {"name=" + name200 +
             "&timeout_connect=0&domain_maxconnections=3&ip_maxbytes=5&connection_maxbytes=1&security=Required"
             "&maxqueue=9&timeout_means_delivered=1&retry_bind_errors=0",
         200, name200 + "|0|-1|-1|3|5|1|Required|9|1|-127"},
        {"intro_error=failure&greylisted_src_ip=1", 200, "|-1|-1|-1|0|0|0||0|48|52"},
        // numbers all digits within range, switches -1 to 1, security one of its words
        {"timeout_connect=", 400, ""},
        {"ip_maxbytes=-5", 400, ""},
        {"connection_maxbytes=4294967297", 400, ""},
        {"greylisted_src_ip=7", 400, ""},
        {"security=tls", 400, ""},
        {"intro_error=FAILURE", 400, ""},
        // bounds
        {"name=" + name200 + "n", 400, ""},
        {"security=" + std::string(21, 's'), 400, ""},
        // a switch that is not a number
        {"name=z&lost_means_delivered=yes", 400, ""},
    };
    Testing::LogLines log;
    check("/capacity", "capacity", columns, UpdateFlag::capacities, cases);
    EXPECT_EQ(log.all().find("Error while handling request"), std::string::npos) << log.all();
    // a new capacity comes last: its precedence is the time it was made
    std::size_t before = notices();
    std::string answer = post("/capacity", "name=last");
    ASSERT_EQ(status(answer), 200) << answer;
    int64_t precedence = std::stoll(row("capacity", id(answer), {"precedence"}));
    EXPECT_GE(precedence, start);
    EXPECT_LE(precedence, static_cast<int64_t>(std::time(nullptr)));
    expectNotice(before, UpdateFlag::capacities);

    // an update changes every column but the precedence
    run("update capacity set precedence = 5, timeout_data = 9 where id = 2");
    before = notices();
    answer = post("/capacity", "id=2&name=c2x&timeout_rset=30&maxqueue=4");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(id(answer), 2);
    EXPECT_EQ(row("capacity", 2, {"name", "timeout_data", "timeout_rset", "maxqueue", "precedence"}), "c2x|-1|30|4|5");
    expectNotice(before, UpdateFlag::capacities);
}

TEST_P(WebHolds, CapacitiesTakeTheirOrder) {
    run("insert into capacity (id, name, precedence) values (3, 'c3', 7)");
    auto order = [&] { return row("capacity", 1, {"precedence"}) + row("capacity", 2, {"precedence"}) +
                              row("capacity", 3, {"precedence"}); };
    struct Step {
        std::string ids;
        std::string order;
        bool notice;
    };
    std::vector<Step> const steps = {
        {"%5B3%2C1%2C2%5D", "120", true},
        // strings of digits, a truncated number
        {"%5B%222%22%2C1.9%2C%223%22%5D", "102", true},
        // an object: one update of id 0, which changes nothing but is announced
        {"%7B%22a%22%3A1%7D", "102", true},
        // no JSON, nothing, an empty array: nothing changes and nothing is announced
        {"%5B1%2C", "102", false},
        {"", "102", false},
        {"%5B%5D", "102", false},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.ids);
        std::size_t before = notices();
        std::string answer = post("/capacities", "ids=" + step.ids);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(body(answer), "");
        EXPECT_EQ(order(), step.order);
        if (step.notice) expectNotice(before, UpdateFlag::capacities);
    }
    // at most 1000 positions
    std::string many = "%5B";
    for (int i = 0; i < 1000; ++i) many += (i ? "%2C" : "") + std::string(i == 999 ? "1" : "0");
    std::size_t before = notices();
    ASSERT_EQ(status(post("/capacities", "ids=" + many + "%2C0%5D")), 400);
    EXPECT_EQ(order(), "102");
    ASSERT_EQ(status(post("/capacities", "ids=" + many + "%5D")), 200);
    EXPECT_EQ(order(), "99902");
    expectNotice(before, UpdateFlag::capacities);
}

TEST_P(WebHolds, CapacityRulesAreCreatedOrStolen) {
    auto rule = [&](int64_t id) { return row("capacity_rules", id, {"pool_id", "localip", "domain", "capacity_id"}); };
    struct Step {
        std::string form;
        std::string result;
        std::string row;
    };
    std::vector<Step> const steps = {
        {"capacity=1&localip=192.0.2.1&pool_id=3&domain=c.example", "created", "-1|192.0.2.1|c.example|1"},
        {"capacity=2&localip=192.0.2.1&pool_id=3&domain=c.example", "stolen from 1", "-1|192.0.2.1|c.example|2"},
        {"capacity=2&pool_id=3", "created", "3|||2"},
        {"capacity=1", "created", "-1|||1"},
        // the dataset's rule for every side
        {"capacity=2&domain=a.example", "stolen from 1", "-1||a.example|2"},
        // "*" is every domain, as empty is
        {"capacity=1&localip=192.0.2.5&domain=*", "created", "-1|192.0.2.5||1"},
    };
    int64_t first = 0;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.form);
        std::size_t before = notices();
        std::string answer = post("/capacityrule", step.form);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(result(answer), step.result);
        if (!first) first = id(answer);
        EXPECT_EQ(rule(id(answer)), step.row);
        expectNotice(before, UpdateFlag::capacities);
    }
    // the stolen rule answers with the row it changed
    EXPECT_EQ(id(post("/capacityrule", "capacity=1&localip=192.0.2.1&domain=c.example")), first);

    Testing::LogLines log;
    std::string rules = count("capacity_rules");
    for (auto const& [form, expected] : std::vector<std::pair<std::string, int>>{
             {"capacity=1&pool_id=eu", 400},
             {"capacity=1&localip=mail.example", 400},
             {"capacity=1&domain=bad_name.example", 400},
             {"capacity=1&localip=" + std::string(41, '1'), 400},
             {"capacity=1&domain=" + std::string(201, 'a'), 400},
             // a rule needs its capacity
             {"localip=192.0.2.1&domain=c.example", 400},
             {"capacity=0&domain=c.example", 400},
             {"capacity=abc&domain=c.example", 400},
         }) {
        SCOPED_TRACE(form);
        EXPECT_EQ(status(post("/capacityrule", form)), expected);
    }
    EXPECT_EQ(count("capacity_rules"), rules);
}

TEST_P(WebHolds, SchedulesAndTheirStates) {
    std::string const name200(200, 's');
    check("/capacityschedule", "capacity_schedules", {"name"}, UpdateFlag::capacities,
          {{"name=warm-up", 200, "warm-up"}, {"name=" + name200, 200, name200}, {"name=" + name200 + "s", 400, ""}});
    std::size_t before = notices();
    std::string answer = post("/capacityschedule", "id=2&name=renamed");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(id(answer), 2);
    EXPECT_EQ(row("capacity_schedules", 2, {"name"}), "renamed");
    expectNotice(before, UpdateFlag::capacities);

    // a new state, updated now (its notice heard before the next request's is counted)
    int64_t start = static_cast<int64_t>(std::time(nullptr)) - 2;
    before = notices();
    answer = post("/capacityschedulestate", "day=4&localip=192.0.2.30&domain=c.example");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(row("capacity_schedules_states", id(answer), {"localip", "domain", "day"}), "192.0.2.30|c.example|4");
    EXPECT_GE(std::stoll(row("capacity_schedules_states", id(answer), {"updated"})), start);
    expectNotice(before, UpdateFlag::capacities);
    // any id changes the pair's row (the dataset's state 2), not row 1
    before = notices();
    answer = post("/capacityschedulestate", "id=1&day=9&localip=192.0.2.10&domain=b.example");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(row("capacity_schedules_states", 2, {"day"}), "9");
    EXPECT_EQ(row("capacity_schedules_states", 1, {"day"}), "1");
    expectNotice(before, UpdateFlag::capacities);
    std::string states = count("capacity_schedules_states");
    EXPECT_EQ(status(post("/capacityschedulestate", "localip=" + std::string(41, '1'))), 400);
    EXPECT_EQ(status(post("/capacityschedulestate", "domain=" + std::string(201, 'd'))), 400);
    EXPECT_EQ(count("capacity_schedules_states"), states);
}

TEST_P(WebHolds, ScheduleRulesAreCreatedOrStolen) {
    std::size_t before = notices();
    std::string answer = post("/capacityschedulerule", "schedule_id=1&localip=192.0.2.9&domain=c.example");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "created");
    int64_t created = id(answer);
    EXPECT_EQ(row("capacity_schedules_rules", created, {"localip", "domain", "schedule_id"}), "192.0.2.9|c.example|1");
    expectNotice(before, UpdateFlag::capacities);
    answer = post("/capacityschedulerule", "schedule_id=2&localip=192.0.2.9&domain=c.example");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "stolen from 1");
    EXPECT_EQ(id(answer), created);
    EXPECT_EQ(row("capacity_schedules_rules", created, {"schedule_id"}), "2");
    // "*" is every domain
    answer = post("/capacityschedulerule", "schedule_id=1&localip=192.0.2.9&domain=*");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(row("capacity_schedules_rules", id(answer), {"localip", "domain", "schedule_id"}), "192.0.2.9||1");
    std::string rules = count("capacity_schedules_rules");
    // a rule needs its schedule
    EXPECT_EQ(status(post("/capacityschedulerule", "localip=192.0.2.9&domain=c.example")), 400);
    EXPECT_EQ(status(post("/capacityschedulerule", "schedule_id=1&domain=bad_name.example")), 400);
    EXPECT_EQ(status(post("/capacityschedulerule", "schedule_id=1&localip=" + std::string(41, '1'))), 400);
    EXPECT_EQ(count("capacity_schedules_rules"), rules);
}

TEST_P(WebHolds, ScheduleStepsAreCreatedOrStolen) {
    auto step = [&](int64_t id) { return row("capacity_schedules_steps", id, {"schedule_id", "capacity_id", "day", "transfer"}); };
    // a new day, then the same day again: the first step goes
    std::size_t before = notices();
    std::string answer = post("/capacityschedulestep", "schedule_id=1&capacity_id=2&day=5&transfer=" + std::string(15, 't'));
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "created");
    int64_t first = id(answer);
    EXPECT_EQ(step(first), "1|2|5|" + std::string(15, 't'));
    expectNotice(before, UpdateFlag::capacities);
    before = notices();
    answer = post("/capacityschedulestep", "schedule_id=1&capacity_id=1&day=5");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "stolen from " + std::to_string(first));
    int64_t second = id(answer);
    EXPECT_NE(second, first);
    EXPECT_EQ(step(first), "-");
    EXPECT_EQ(step(second), "1|1|5|");
    expectNotice(before, UpdateFlag::capacities);

    // step 3 (schedule 2, day 1) changed onto day 0, which step 2 holds
    before = notices();
    answer = post("/capacityschedulestep", "id=3&schedule_id=2&capacity_id=2&day=0&transfer=x");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "stolen from 2");
    EXPECT_EQ(id(answer), 3);
    EXPECT_EQ(step(2), "-");
    EXPECT_EQ(step(3), "2|2|0|x");
    expectNotice(before, UpdateFlag::capacities);
    // changed in place
    before = notices();
    answer = post("/capacityschedulestep", "id=3&schedule_id=2&capacity_id=1&day=0");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(result(answer), "created");
    EXPECT_EQ(step(3), "2|1|0|");
    expectNotice(before, UpdateFlag::capacities);

    // a step that cannot be written: 500 on a free day; on a held day 400, and the step
    // that held it stays
    refuseSomeSteps();
    std::string steps = count("capacity_schedules_steps");
    before = notices();
    EXPECT_EQ(status(post("/capacityschedulestep", "schedule_id=1&capacity_id=1&day=8&transfer=refused")), 500);
    EXPECT_EQ(status(post("/capacityschedulestep", "schedule_id=1&capacity_id=1&day=5&transfer=refused")), 400);
    EXPECT_EQ(step(second), "1|1|5|");
    // a step moved onto a held day, and a step that holds its day itself
    EXPECT_EQ(status(post("/capacityschedulestep", "id=3&schedule_id=1&capacity_id=1&day=5&transfer=refused")), 400);
    EXPECT_EQ(status(post("/capacityschedulestep", "id=3&schedule_id=2&capacity_id=1&day=0&transfer=refused")), 400);
    EXPECT_EQ(step(second), "1|1|5|");
    EXPECT_EQ(step(3), "2|1|0|");
    EXPECT_EQ(status(post("/capacityschedulestep", "schedule_id=1&capacity_id=1&day=9&transfer=" + std::string(16, 't'))), 400);
    // a step without its schedule or capacity (missing, 0 or no number) is nobody's
    for (char const* form : {"capacity_id=1&day=9", "schedule_id=abc&capacity_id=1&day=9", "schedule_id=0&capacity_id=1",
                             "schedule_id=1&day=9", "schedule_id=1&capacity_id=x&day=9", "id=3&schedule_id=2&day=0"}) {
        std::string refused = post("/capacityschedulestep", form);
        EXPECT_EQ(status(refused), 400) << form;
        EXPECT_NE(WebTesting::body(refused), "") << form;
    }
    EXPECT_EQ(count("capacity_schedules_steps"), steps);
    // nothing was announced: the next notice is the next success's alone
    ASSERT_EQ(status(post("/suppression", "value=last@example.org&code=550")), 200);
    expectNotice(before, UpdateFlag::suppressions);
}

TEST_P(WebHolds, NeedALogon) {
    for (char const* path : {"/paused", "/error", "/suppression", "/capacity", "/capacities", "/capacityrule",
                             "/capacityschedule", "/capacityschedulerule", "/capacityschedulestep",
                             "/capacityschedulestate", "/revive"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(status(post(path, "value=z@example.org&code=550", false)), 401);
    }
    EXPECT_EQ(count("paused"), "2");
    EXPECT_EQ(count("errors"), "2");
    EXPECT_EQ(count("suppressions"), "2");
}

// "/revive" reads what it asks for, hands it to the host on the main loop and answers
// {} from there, whatever it asked: what does not parse revives nothing
TEST(WebRevive, ReachesTheHostOnTheMainLoopAndAlwaysAnswersAnEmptyObject) {
    WebTesting::Stage stage({});
    stage.host().mainThread(stage.main().id());
    std::string cookie = stage.login();
    struct Case {
        std::string form;
        // what the host was asked, "" for nothing
        std::string revived;
    };
    std::vector<Case> const cases = {
        {"localip=192.0.2.1&domain=Example.ORG", "192.0.2.1 Example.ORG -"},
        {"localip=192.0.2.1&domain=b%C3%BCcher.example", "192.0.2.1 xn--bcher-kva.example -"},
        {"localip=192.0.2.1&remoteip=198.51.100.7", "192.0.2.1 - 198.51.100.7"},
        // the domain's node only
        {"localip=2001:db8::1&domain=b.example&remoteip=198.51.100.7", "2001:db8::1 b.example -"},
        // nothing to revive, or what counts does not parse
        {"localip=192.0.2.1", ""},
        {"", ""},
        {"domain=a.example", ""},
        {"localip=host.example&remoteip=198.51.100.7", ""},
        {"localip=192.0.2.1&domain=bad_name.example&remoteip=198.51.100.7", ""},
        {"localip=192.0.2.1&domain=", ""},
        {"localip=192.0.2.1&remoteip=remote.example", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.form);
        std::size_t before = stage.host().revivals().size();
        std::string answer = stage.send("POST", "/revive", cookie + "content-type: application/x-www-form-urlencoded\r\n",
                                        c.form);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(WebTesting::headerOf(answer, "content-type"), "application/json");
        EXPECT_EQ(body(answer), "{}");
        // the host ran before the answer was written
        auto revivals = stage.host().revivals();
        if (c.revived.empty()) {
            EXPECT_EQ(revivals.size(), before);
        } else {
            ASSERT_EQ(revivals.size(), before + 1);
            EXPECT_EQ(revivals.back(), c.revived + " main");
        }
    }
    EXPECT_EQ(status(stage.send("POST", "/revive", "content-type: application/x-www-form-urlencoded\r\n",
                                "localip=192.0.2.1&domain=a.example")),
              401);
    EXPECT_EQ(stage.host().revivals().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Engines, WebHolds, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

} // namespace
