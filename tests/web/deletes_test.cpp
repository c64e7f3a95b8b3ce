// The DELETE handlers on each engine: each path removes exactly its rows (cascades
// included) and announces its snapshot part; a cascade is one transaction, so a
// statement the database refuses leaves every row in place, answers 500 and announces
// nothing; an id beyond 32 bits is refused; no database, no delete.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "database/updateflag.h"
#include "dataset.h"
#include "sql/core/rows.h"
#include "web/handlers/deletehandlers.h"
#include "web/server/tables.h"

using Database::UpdateFlag;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::status;

namespace {

class WebDeletes : public WebTesting::WebTables {
protected:
    std::map<std::string, std::set<long>> everything() {
        std::map<std::string, std::set<long>> out;
        for (auto const& entry : WebTesting::dataset()) out[entry.first] = ids(entry.first);
        return out;
    }
    std::size_t notices() { return stage_->host().notices().size(); }
    // waits for the notice of a request answered after `before` notices
    void expectNotice(std::size_t before, uint32_t flag) {
        ASSERT_TRUE(eventually([&] { return notices() > before; })) << "no reload announced";
        auto all = stage_->host().notices();
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), flag);
    }
    // nothing announced since `before`: a later request's notice arrives alone
    void expectNoNotice(std::size_t before) {
        ASSERT_EQ(status(remove("/paused", "id=999")), 200);
        expectNotice(before, UpdateFlag::pauses);
    }
};

TEST_P(WebDeletes, EachPathRemovesExactlyItsRowsAndAnnouncesItsPart) {
    struct Case {
        char const* path;
        char const* form;
        std::map<std::string, std::set<long>> removed;
        uint32_t flag;
        std::vector<char const*> extra = {};  // rows added to the dataset first
    };
    // schedule 1 also for one address with c.example; its states in other letter cases,
    // and one of another address that no rule of it names
    std::vector<char const*> const pairs = {
        "insert into capacity_schedules_rules (id, schedule_id, localip, domain) values (3, 1, '192.0.2.11', "
        "'c.example')",
        "insert into capacity_schedules_states (id, localip, domain, day) values (3, '192.0.2.11', 'C.example', 0), "
        "(4, '192.0.2.12', 'c.example', 0), (5, '192.0.2.11', 'A.EXAMPLE', 0)"};
    std::vector<Case> const cases = {
        {"/capacityrule", "id=1", {{"capacity_rules", {1}}}, UpdateFlag::capacities},
        {"/paused", "id=1", {{"paused", {1}}}, UpdateFlag::pauses},
        // the parent first, then its rules and the schedule steps that use it
        {"/capacity", "id=1", {{"capacity", {1}}, {"capacity_rules", {1}}, {"capacity_schedules_steps", {1, 3}}},
         UpdateFlag::capacities},
        // the parent first, then the states of the pairs its rules name, its rules and steps
        {"/capacityschedule",
         "id=2",
         {{"capacity_schedules", {2}},
          {"capacity_schedules_rules", {2}},
          {"capacity_schedules_steps", {2, 3}},
          {"capacity_schedules_states", {2}}},
         UpdateFlag::capacities},
        {"/capacityschedule",
         "id=1",
         {{"capacity_schedules", {1}},
          {"capacity_schedules_rules", {1, 3}},
          {"capacity_schedules_steps", {1}},
          {"capacity_schedules_states", {1, 3, 5}}},
         UpdateFlag::capacities,
         pairs},
        {"/capacityschedulerule", "id=1", {{"capacity_schedules_rules", {1}}}, UpdateFlag::capacities},
        {"/capacityschedulestep", "id=2", {{"capacity_schedules_steps", {2}}}, UpdateFlag::capacities},
        {"/capacityschedulestate", "id=2", {{"capacity_schedules_states", {2}}}, UpdateFlag::capacities},
        // a schedule's states: its domains with every address, its pairs with theirs
        {"/capacityschedulestates", "id=1", {{"capacity_schedules_states", {1, 3, 5}}}, UpdateFlag::capacities,
         pairs},
        {"/capacityschedulestates", "id=99", {}, UpdateFlag::capacities, pairs},
        {"/dkimkey", "id=1", {{"dkim_keys", {1}}, {"dkim_patterns", {1, 2}}}, UpdateFlag::dkim},
        {"/dkimpattern", "id=3", {{"dkim_patterns", {3}}}, UpdateFlag::dkim},
        {"/iprangegroups", "id=1", {{"ip_range_groups", {1}}, {"ip_ranges", {1, 2}}}, UpdateFlag::iprangegroups},
        {"/ipranges", "id=3", {{"ip_ranges", {3}}}, UpdateFlag::iprangegroups},
        // the group's patterns stay
        {"/mxpatterngroups", "id=1", {{"mx_pattern_groups", {1}}}, UpdateFlag::mxpatterngroups},
        {"/mxpatterns", "id=2", {{"mx_patterns", {2}}}, UpdateFlag::mxpatterngroups},
        {"/responsepattern", "id=1", {{"response_patterns", {1}}, {"response_patterns_actions", {1, 2}}},
         UpdateFlag::responses},
        {"/responsecross", "id=3", {{"response_patterns_actions", {3}}}, UpdateFlag::responses},
        {"/responseaction", "id=2", {{"response_actions", {2}}, {"response_patterns_actions", {2, 3}}},
         UpdateFlag::responses},
        {"/resttoken", "id=2", {{"rest_tokens", {2}}}, UpdateFlag::tokens},
        {"/pools", "id=1", {{"pools", {1}}, {"pool_ips", {1, 2}}}, UpdateFlag::pools},
        {"/poolips", "id=3", {{"pool_ips", {3}}}, UpdateFlag::pools},
        {"/pattern", "id=2", {{"flood_responses", {2}}}, UpdateFlag::capacities},
        {"/rewritetrigger",
         "id=1",
         {{"rewrite_triggers", {1}}, {"rewrite_actions", {1}}, {"rewrite_conditions", {1, 2}}},
         UpdateFlag::rewrites},
        {"/rewritecondition", "id=3", {{"rewrite_conditions", {3}}}, UpdateFlag::rewrites},
        {"/rewriteconditions", "trigger_id=1", {{"rewrite_conditions", {1, 2}}}, UpdateFlag::rewrites},
        {"/rewriteaction", "id=2", {{"rewrite_actions", {2}}}, UpdateFlag::rewrites},
        {"/suppression", "id=1", {{"suppressions", {1}}}, UpdateFlag::suppressions},
        {"/externalmta", "id=2", {{"external_mtas", {2}}}, UpdateFlag::externalmtas},
        {"/local", "id=1", {{"locals", {1}}}, UpdateFlag::addresses},
        {"/hostname", "id=2", {{"dns", {2}}}, UpdateFlag::dns},
        {"/error", "id=1", {{"errors", {1}}}, UpdateFlag::errors},
        // no reload: a subscription counts from the next load of its part
        {"/subscription", "id=1", {{"notification_subscriptions", {1}}}, 0},
        // an id that names no row still announces
        {"/paused", "id=1", {{"paused", {1}}}, UpdateFlag::pauses},
        {"/paused", "id=99", {}, UpdateFlag::pauses},
        {"/pools", "id=99", {}, UpdateFlag::pools},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.form);
        load();
        for (char const* insert : c.extra) run(insert);
        auto const all = everything();
        std::size_t before = notices();
        std::string answer = remove(c.path, c.form);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(body(answer), "");
        for (auto const& [table, held] : all) {
            std::set<long> expected = held;
            auto gone = c.removed.find(table);
            if (gone != c.removed.end()) {
                for (long id : gone->second) ASSERT_EQ(expected.erase(id), 1u) << table << " " << id;
            }
            EXPECT_EQ(ids(table), expected) << table;
        }
        if (c.flag) expectNotice(before, c.flag);
        else expectNoNotice(before);
    }
    EXPECT_EQ(status(remove("/pools", "id=2", false)), 401);
    EXPECT_EQ(ids("pools"), (std::set<long>{1, 2}));
}

TEST_P(WebDeletes, ARefusedStatementRollsTheWholeCascadeBack) {
    if (GetParam() == "mysql") {
        // rolling back needs transactional tables
        for (auto const& entry : WebTesting::dataset()) {
            std::string text = "select engine from information_schema.tables where table_schema = database() and "
                               "table_name = '" + entry.first + "'";
            Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
            EXPECT_EQ((*rows.begin())["engine"].str(), "InnoDB") << entry.first;
        }
    }
    refuseRuleDeletes();
    auto const all = everything();
    std::size_t before = notices();
    // the capacity row goes first, then its rules, where the database refuses
    std::string answer = remove("/capacity", "id=1");
    EXPECT_EQ(status(answer), 500) << answer;
    EXPECT_EQ(body(answer), "");
    EXPECT_EQ(everything(), all);
    expectNoNotice(before);
    // a single statement that is refused answers 500 too
    before = notices();
    EXPECT_EQ(status(remove("/capacityrule", "id=2")), 500);
    EXPECT_EQ(ids("capacity_rules"), all.at("capacity_rules"));
    expectNoNotice(before);
}

TEST_P(WebDeletes, AnIdBeyond32BitsIsRefusedNotTakenForAnother) {
    run("insert into pools (id, name, description) values (7, 'p7', '')");
    auto const all = everything();
    std::size_t before = notices();
    // 4294967303 is 2^32 + 7
    for (char const* form :
         {"id=4294967303", "id=-2147483649", "id=2147483648", "id=99999999999999999999999", "id=-2147483648"}) {
        SCOPED_TRACE(form);
        std::string answer = remove("/pools", form);
        EXPECT_EQ(status(answer), 400) << answer;
        EXPECT_NE(body(answer).find("\"id\""), std::string::npos) << answer;
    }
    EXPECT_EQ(everything(), all);
    expectNoNotice(before);
    EXPECT_EQ(status(remove("/pools", "id=2147483647")), 200);
    EXPECT_EQ(everything(), all);
}

// an id that is missing, no number, 0 or negative is no row's id: 0 is the parent id of
// the rules that earlier versions made without a capacity
TEST_P(WebDeletes, AMissingOrUnreadableIdRemovesNothing) {
    run("insert into capacity_rules (id, capacity_id, domain) values (90, 0, 'orphan.example')");
    auto const all = everything();
    std::size_t before = notices();
    for (char const* path : {"/capacity", "/pools", "/capacityrule", "/rewriteconditions"})
        for (char const* form : {"", "id=", "id=abc", "id=12abc", "other=1", "trigger_id=x", "id=0", "id=-1",
                                 "id=%201", "id=1%20", "id=+1", "id=1&other=1"}) {
            SCOPED_TRACE(std::string(path) + " " + form);
            std::string answer = remove(path, form);
            EXPECT_EQ(status(answer), 400) << answer;
        }
    EXPECT_EQ(everything(), all);
    expectNoNotice(before);
}

// the row may be named in the query string as in the body; the body wins
TEST_P(WebDeletes, TheIdMayComeInTheQueryString) {
    run("insert into pools (id, name, description) values (7, 'p7', ''), (8, 'p8', '')");
    auto expected = everything();
    expected["pools"].erase(7);
    std::size_t before = notices();
    std::string answer = remove("/pools?id=7", "");
    EXPECT_EQ(status(answer), 200) << answer;
    expectNotice(before, UpdateFlag::pools);
    EXPECT_EQ(everything(), expected);
    expected["pools"].erase(8);
    EXPECT_EQ(status(remove("/pools?id=99", "id=8")), 200);
    EXPECT_TRUE(eventually([&] { return everything() == expected; }));
}

TEST_P(WebDeletes, EveryDeleteAnswers500WhenTheDatabaseCannotBeReached) {
    std::string unreachable = GetParam() == "sqlite" ? "sqlite://" + dir_.file("missing/directory/config.db")
                                                     : SqlTesting::dsnFor(GetParam(), dir_, true);
    stage_->database(unreachable);
    std::size_t rows = 0;
    for (Web::FormMethod const* row = Web::delete_methods; row->path; ++row) {
        if (std::string(row->path).rfind("/v1/", 0) == 0) continue;
        SCOPED_TRACE(row->path);
        ++rows;
        std::string answer =
            remove(row->path, std::string(row->path) == "/rewriteconditions" ? "trigger_id=1" : "id=1");
        EXPECT_EQ(status(answer), 500) << answer;
        EXPECT_EQ(body(answer), "");
    }
    EXPECT_EQ(rows, 31u);
    stage_->database(dsn_);
    EXPECT_EQ(everything().at("pools"), (std::set<long>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Engines, WebDeletes, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

// the DELETE table in the order of the form rows (the "/v1/" rows are the REST
// resources' own)
TEST(WebDeleteMethods, HoldEveryPathInOrderWithLogin) {
    std::vector<std::string> const full = {
        "/capacityrule", "/paused", "/capacity", "/capacityschedule", "/capacityschedulerule",
        "/capacityschedulestep", "/capacityschedulestate", "/capacityschedulestates", "/dkimkey", "/dkimpattern",
        "/iprangegroups", "/ipranges", "/mxpatterngroups", "/mxpatterns", "/responsepattern", "/responsecross",
        "/responseaction", "/resttoken", "/pools", "/poolips", "/pattern", "/rewritetrigger", "/rewritecondition",
        "/rewriteconditions", "/rewriteaction", "/suppression", "/externalmta", "/local", "/hostname", "/error",
        "/subscription"};
    std::vector<std::string> found;
    for (Web::FormMethod const* row = Web::delete_methods; row->path; ++row) {
        if (std::string(row->path).rfind("/v1/", 0) == 0) continue;
        found.push_back(row->path);
        EXPECT_TRUE(row->login) << row->path;
    }
    EXPECT_EQ(found, full);
}

TEST(WebDeleteMethods, IdsAreReadWhole) {
    struct Case {
        char const* form;
        std::optional<int> id;
    };
    std::vector<Case> const cases = {
        {"id=12abc", std::nullopt}, {"id=%20-3", -3},     {"id=abc", std::nullopt}, {"other=1", std::nullopt},
        {"id=", std::nullopt},   {"id=7%20", 7},          {"id=0", 0},             {"id=2147483647", 2147483647}, {"id=-2147483648", -2147483647 - 1},
        {"id=4294967303", std::nullopt}, {"id=2147483648", std::nullopt}, {"id=-2147483649", std::nullopt},
        {"id=99999999999999999999", std::nullopt}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.form);
        Tavolen::Httpd::Variables variables;
        variables.parse(c.form, std::strlen(c.form));
        EXPECT_EQ(Web::exactIdentifier(variables, "id"), c.id);
    }
}

} // namespace
