// The configuration views on each engine: capacities with their rules and switches, the
// schedules, flood-response patterns, errors, pauses, relays, rewrite and response rules,
// DKIM keys and subscriptions, each answer compared member by member (order aside) with
// its golden JSON; secrets stay out. The match tester against response patterns loaded
// from the database: pattern order, the four kinds, the bound of the reply text and a
// regular expression the engine gives up on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/files/sources.h"
#include "dataset.h"
#include "responsesnapshot.h"
#include "serverconfig.h"
#include "responses/settings.h"
#include "sql/core/connection.h"
#include "sql/core/statement.h"
#include "web/views/capacityviews.h"
#include "web/context/context.h"
#include "web/views/responseviews.h"
#include "web/views/ruleviews.h"
#include "web/server/server.h"

using WebTesting::body;
using WebTesting::status;

namespace {

// the JSON text with every object's members sorted by name, recursively (the test's
// texts hold no characters that JSON escapes)
std::string sortedValue(Tavolen::JSON::Value const& value) {
    // std::map iterates by key, so the members come out in name order whatever order the answer
    // had. Both sides of a comparison go through this function, which makes plain string equality
    // a member-by-member comparison. If a name comes twice, the last one wins.
    if (value.type() == fjson_type_object) {
        std::map<std::string, std::string> members;
        value.members([&](char const* name, Tavolen::JSON::Value const& member) {
            members[name] = sortedValue(member);
        });
        std::string out = "{";
        // An out longer than the opening brace means that a member is already written, so a comma
        // is due. Members b = 1 and a = 2 give {"a":2,"b":1}.
        for (auto const& [name, text] : members) out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + text;
        return out + "}";
    }
    if (value.type() == fjson_type_array) {
        std::string out = "[";
        // Elements keep their places; sorting applies to the objects inside them. Array order
        // therefore counts in a comparison, and tests that don't care about it sort the elements
        // themselves.
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? "," : "") + sortedValue(value.get(int(i)));
        return out + "]";
    }
    // The quotes keep text and numbers apart: "10" and 10 give different results, so the goldens
    // also pin whether a view sends a column as text or as a number.
    if (value.type() == fjson_type_string) return "\"" + value.str() + "\"";
    return value.str();
}
std::string sortedJson(std::string const& text) { return sortedValue(Tavolen::JSON::Parsed(text).value()); }

// the members of each element of an array answer that are named, in their order
std::string project(std::string const& text, std::vector<char const*> const& names) {
    // The parsed document must stay alive while its elements are read, hence a named variable and
    // not a temporary.
    Tavolen::JSON::Parsed parsed(text);
    Tavolen::JSON::Value out(fjson_type_array);
    for (std::size_t i = 0; i < parsed.value().size(); ++i) {
        // A name that the element lacks is skipped, not set to null. Listing a name that the
        // golden leaves out thus asserts its absence: if the view began to send it, it would turn
        // up in the result and break the equality.
        Tavolen::JSON::Value element = parsed.value().get(int(i)), picked(fjson_type_object);
        for (char const* name : names)
            if (element.contains(name)) picked.set(name, element.get(name));
        out.append(picked);
    }
    return sortedValue(out);
}

using WebTesting::configuration;

// The rows below spell this number out as a literal 7 in their server columns, so both must change
// together. Server 0 stands for the whole cluster in the views that report a "cluster" member, and
// 8 is some other server, whose errors and pauses the lists must leave out.
constexpr int thisServer = 7;

// the rows of the configuration views, the same on every engine
std::vector<std::string> const& configurationRows() {
    // Each table is emptied before its insert, so the rows replace what the base fixture put there
    // and ids can be fixed. Many rows are edge cases: capacity rule 4 names capacity 99, which
    // does not exist; pauses 4 to 6 hold texts that look like numbers but must stay text; pause 8
    // expired at 1000 and pause 9 belongs to server 8, so neither is listed. Changing a row means
    // changing the goldens that show it.
    static std::vector<std::string> const rows = {
        "delete from capacity",
        "insert into capacity (id, name, flags, meaningful, precedence, security) values "
        "(1, 'c1', 0, 0, 2, ''), (2, 'c2', 20, 255, 1, 'tls'), (3, 'c3', 257, 16, 3, ''), (4, 'c4', 4, 4, 4, '')",
        "delete from capacity_rules",
        "insert into capacity_rules (id, pool_id, localip, domain, capacity_id) values "
        "(1, 3, '', 'a.example', 1), (2, 0, '10.0.0.1', 'b.example', 1), (3, 5, '', 'c.example', 2), "
        "(4, 0, '', 'orphan.example', 99)",
        "delete from capacity_schedules_steps",
        "insert into capacity_schedules_steps (id, schedule_id, capacity_id, day, transfer) values "
        "(1, 1, 1, 3, '10:00'), (2, 1, 2, 0, ''), (3, 2, 1, 5, 'x')",
        "delete from capacity_schedules_states",
        "insert into capacity_schedules_states (id, localip, domain, day, updated) values "
        "(1, '192.0.2.10', 'a.example', 2, 1700000000), (2, '', 'b.example', 0, 0)",
        "delete from flood_responses",
        "insert into flood_responses (id, pattern, name, type, flags, meaningful, pause, duration) values "
        "(1, 'too many', 'f1', 'substr', 16, 20, 60, 300), (2, 'slow down', 'f2', 'exact', 1, 1, 0, 0)",
        "delete from errors",
        "insert into errors (id, server, pool_id, localip, domain, tag, code, extended, description, occurrences, "
        "enabled) values (1, 0, 0, '', 'a.example', '', 550, '5.1.1', 'gone', 3, 1), "
        "(2, 7, 2, '192.0.2.10', 'b.example', 'news', 421, '', '', 0, 0), "
        "(3, 8, 0, '', 'c.example', '', 450, '', '', 0, 1)",
        "delete from paused",
        "insert into paused (id, localip, target, tag, server, expire) values "
        "(1, '17', 'a.example', 'news', 0, 0), (2, '192.0.2.7', '', '', 7, 4000000000), (3, '', '', '', 0, 0), "
        "(4, '017', '', '', 0, 0), (5, '-1', '', '', 0, 0), (6, '4294967296', '', '', 0, 0), "
        "(7, '0', '', '', 0, 0), (8, '3', '', '', 0, 1000), (9, '4', '', '', 8, 0)",
        "delete from external_mtas",
        "insert into external_mtas (id, ip, bind_ip, connect_ip, connect_port, protocol, server, enabled) values "
        "(1, '192.0.2.20', '', '', 25, 'smtp', 0, 1), (2, '192.0.2.21', '192.0.2.1', '192.0.2.2', 2525, 'lmtp', 7, 0)",
        "delete from rewrite_triggers",
        "insert into rewrite_triggers (id, name, tag, pool_id, ip_from, domain, precedence, final, begin, until, "
        "enabled) values (1, 't1', 'news', 2, '192.0.2.1', 'a.example', 5, 1, 0, 1700000000, 1), "
        "(2, 't2', '', -1, '', '', 1, 0, 86400, 0, 0)",
        "delete from rewrite_conditions",
        "insert into rewrite_conditions (id, trigger_id, type, value) values "
        "(1, 1, 'tag', '{\"tag\": \"a\", \"type\": \"over\"}'), (2, 1, 'x', 'not json'), (3, 2, 'y', '[1]')",
        "delete from rewrite_actions",
        "insert into rewrite_actions (id, trigger_id, action, value, precedence, begin, until) values "
        "(1, 1, 'smarthost', '{\"hostname\": \"relay.example\", \"port\": 25, \"username\": \"u\", \"password\": "
        "\"hunter2\"}', 2, 0, 0), (2, 1, 'setpool', '{\"pool\": \"p1\"}', 1, 0, 0), "
        "(3, 2, 'fail', 'plain words', 3, 0, 1700000000)",
        "delete from response_patterns",
        "insert into response_patterns (id, domain, pool_id, localip, pattern, name, type, priority, final) values "
        "(1, 'a.example', 0, '', '452 mailbox full', 'n1', 'exact', 5, 1), "
        "(2, '', -1, '192.0.2.1', '.*mailbox full.*', 'n2', 'regex', -2, 0), "
        "(3, '', -1, '', 'mailbox', 'n3', 'substr', 5, 2)",
        "delete from response_actions",
        "insert into response_actions (id, name, action, value) values "
        "(1, 'a1', 'retry', '{\"name\": \"from value\", \"delay\": 60}'), (2, 'a2', 'fail', 'oops'), "
        "(3, 'a3', 'pause', '')",
        "delete from response_patterns_actions",
        "insert into response_patterns_actions (id, pattern_id, action_id, priority) values "
        "(1, 1, 1, 2), (2, 1, 2, 1), (3, 2, 2, 0), (4, 3, 1, 7)",
        "delete from suppressions",
        "insert into suppressions (id, value, code, extended, description, enabled) values "
        "(1, 'a@a.example', 550, '5.1.1', 'bounced', 1), (2, 'b.example', 0, '', '', 0)",
        "delete from dkim_keys",
        "insert into dkim_keys (id, domain, selector, privatekey, priority, enabled) values "
        "(1, 'b.example', 's1', 'PRIVATE-ONE', 2, 1), (2, 'a.example', 's2', 'PRIVATE-TWO', 1, 0)",
        "delete from notification_subscriptions",
        "insert into notification_subscriptions (id, name, subscription, created) values "
        "(1, 'n1', '{\"endpoint\": \"https://push.example/secret\"}', 1700000000)",
    };
    return rows;
}

// Runs each test against one engine, named by the test parameter. The base supplies the database,
// the running stage and the request helpers; this class adds the rows above and restarts the stage
// with a configuration file that gives the server its identifier.
class ConfigViews : public WebTesting::WebTables {
protected:
    // The order matters: the base makes the tables, then the rows go in, then a new stage starts
    // on the same dsn_ with the configuration file.
    void SetUp() override {
        WebTesting::WebTables::SetUp();
        // A skip or a fatal failure in the base's SetUp leaves that function but not this one, so
        // it has to be checked here; otherwise the statements below would run without a working
        // database.
        if (IsSkipped() || HasFatalFailure()) return;
        run("begin");
        for (auto const& statement : configurationRows()) run(statement);
        run("commit");
        // this server's identifier comes from the configuration
        stage_.reset();
        // The old stage is already gone when the file is made, so nothing still refers to an
        // earlier file_.
        file_ = configuration(dir_, thisServer);
        // The stage gets a plain pointer to the file and does not own it: file_ has to live at
        // least as long as the stage.
        stage_ = std::make_unique<WebTesting::Stage>(std::map<std::string, std::string>(), Web::Tables(), true,
                                                     dsn_, nullptr, file_.get());
        // The login is made anew because the server that the base started has been replaced.
        cookie_ = stage_->login();
    }
    void TearDown() override {
        // The base is torn down first and the file released after it, the reverse of SetUp,
        // because the stage was given a pointer into file_.
        WebTesting::WebTables::TearDown();
        file_.reset();
    }

    // the answer's body, after checking that it is 200 JSON
    std::string json(std::string const& target) {
        // The checks are EXPECT and not ASSERT, since a function that returns a value cannot use
        // ASSERT. After a wrong status the caller still gets the body and goes on, so one failure
        // here can be followed by others in the comparison.
        std::string answer = get(target);
        EXPECT_EQ(status(answer), 200) << target << ": " << answer.substr(0, 300);
        EXPECT_EQ(WebTesting::headerOf(answer, "content-type"), "application/json") << target;
        return body(answer);
    }

    // Owned here and lent to the inherited stage_. Members of this class are destroyed before
    // those of the base, so the release in TearDown, after the base's, is what keeps the order
    // right.
    std::unique_ptr<Config::File> file_;
};

// The rows are inserted as ids 1 to 4 with precedences 2, 1, 3 and 4, so a list in id order would
// fail: capacity 2 has to come first.
TEST_P(ConfigViews, CapacitiesCarryTheirSwitchesAndRulesInPrecedenceOrder) {
    // the members that depend on the rows; the limits and time-outs are the table's
    // defaults, as text
    std::vector<char const*> const names = {
        "id", "name", "precedence", "security", "timeout_connect", "timeout_means_delivered",
        "lost_means_delivered", "prefer_idle_connections", "greylisted_src_ip", "greylisted_dst_ip",
        "retry_bind_errors", "intro_error", "rules", "flags", "meaningful"};
    // "flags" and "meaningful" are asked for but not in the golden, which proves that the view
    // drops them. A rule with a pool shows pool_id and one without shows localip: rule 1 has pool
    // 3, rule 2 has pool 0 and address 10.0.0.1. Rule 4, of the absent capacity 99, appears
    // nowhere. Capacity 3 has flags 257 but meaningful 16, so even its lowest bit counts as unset
    // and the switches are -1.
    std::string const golden = R"([
        {"id": 2, "name": "c2", "precedence": "1", "security": "tls", "timeout_connect": "10",
         "timeout_means_delivered": 0, "lost_means_delivered": 0, "prefer_idle_connections": 0,
         "greylisted_src_ip": 0, "greylisted_dst_ip": 0, "retry_bind_errors": 0, "intro_error": "fallback",
         "rules": [{"id": "3", "domain": "c.example", "pool_id": 5}]},
        {"id": 1, "name": "c1", "precedence": "2", "security": "", "timeout_connect": "10",
         "timeout_means_delivered": -1, "lost_means_delivered": -1, "prefer_idle_connections": -1,
         "greylisted_src_ip": -1, "greylisted_dst_ip": -1, "retry_bind_errors": -1, "intro_error": -1,
         "rules": [{"id": "1", "domain": "a.example", "pool_id": 3},
                   {"id": "2", "domain": "b.example", "localip": "10.0.0.1"}]},
        {"id": 3, "name": "c3", "precedence": "3", "security": "", "timeout_connect": "10",
         "timeout_means_delivered": -1, "lost_means_delivered": -1, "prefer_idle_connections": -1,
         "greylisted_src_ip": -1, "greylisted_dst_ip": -1, "retry_bind_errors": -1, "intro_error": -1, "rules": []},
        {"id": 4, "name": "c4", "precedence": "4", "security": "", "timeout_connect": "10",
         "timeout_means_delivered": -1, "lost_means_delivered": -1, "prefer_idle_connections": -1,
         "greylisted_src_ip": -1, "greylisted_dst_ip": -1, "retry_bind_errors": -1, "intro_error": -1, "rules": []}
    ])";
    std::string list = json("/capacities");
    // The comparison covers the named members alone; the count below covers the rest.
    EXPECT_EQ(project(list, names), sortedJson(golden));
    // 42 columns less flags and meaningful, plus six switches, intro_error and rules
    EXPECT_EQ(Tavolen::JSON::Parsed(list).value().get(0).size(), 48u);

    // one capacity: the same object
    std::string one = json("/capacity?id=1");
    // The single answer is an object, so it is wrapped in brackets to suit project(). Index 1 of
    // the list is capacity 1, second by precedence.
    EXPECT_EQ(project("[" + one + "]", names), project("[" + Tavolen::JSON::Parsed(list).value().get(1).str() + "]",
                                                       names));
    // An unknown id and a missing id both answer 404 here, unlike /pool, which answers 400 when it
    // has nothing to look for.
    EXPECT_EQ(status(get("/capacity?id=999")), 404);
    EXPECT_EQ(body(get("/capacity?id=999")), "");
    EXPECT_EQ(status(get("/capacity")), 404);
    EXPECT_EQ(status(get("/capacities", false)), 401);
}

// the switch members of a row's flags and meaningful (the low 8 bits of each)
TEST(ConfigCapacitySwitches, FollowFlagsWhereMeaningful) {
    struct Case {
        char const* flags;
        char const* meaningful;
        char const* switches;
    };
    // Each of the six switches follows one bit: -1 when the bit is not set in meaningful, else the
    // flag's 0 or 1. intro_error takes two bits, 4 and 16, and needs both in meaningful; 0, 4, 16
    // and 20 give respect, proceed, failure and fallback. With 170 (2+8+32+128) and 235 (255 less
    // 4 and 16), bits 1 and 64 give 0, the other four give 1 and intro_error is -1. Texts are read
    // by their leading number: " 3x" is 3, while "x" and "" are 0, and 257 keeps just its lowest
    // bit.
    std::vector<Case> const cases = {
        {"0", "0", R"([-1, -1, -1, -1, -1, -1, -1])"},
        {"0", "255", R"([0, 0, 0, 0, 0, 0, "respect"])"},
        {"4", "255", R"([0, 0, 0, 0, 0, 0, "proceed"])"},
        {"16", "255", R"([0, 0, 0, 0, 0, 0, "failure"])"},
        {"20", "255", R"([0, 0, 0, 0, 0, 0, "fallback"])"},
        {"255", "255", R"([1, 1, 1, 1, 1, 1, "fallback"])"},
        {"16", "16", R"([-1, -1, -1, -1, -1, -1, -1])"},
        {"4", "4", R"([-1, -1, -1, -1, -1, -1, -1])"},
        {"257", "1", R"([1, -1, -1, -1, -1, -1, -1])"},
        {"1", "257", R"([1, -1, -1, -1, -1, -1, -1])"},
        {"170", "235", R"([0, 1, 1, 1, 0, 1, -1])"},
        {"170", "255", R"([0, 1, 1, 1, 0, 1, "respect"])"},
        {"x", "255", R"([0, 0, 0, 0, 0, 0, "respect"])"},
        {"255", "", R"([-1, -1, -1, -1, -1, -1, -1])"},
        {" 3x", "3", R"([1, 1, -1, -1, -1, -1, -1])"},
    };
    // No table is needed: each case is a select of constants, which hands the constructor a row of
    // the wanted columns.
    Tavolen::Sql::Connection db{Tavolen::Sql::Dsn("sqlite://:memory:")};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + "/" + c.meaningful);
        // The values are pasted between single quotes, so a case must not contain one. The quotes
        // also make the columns text, which lets the cases hold values that are no numbers.
        std::string select = std::string("select 5 as id, '") + c.flags + "' as flags, '" + c.meaningful +
                             "' as meaningful";
        Tavolen::Sql::Rows rows(&db, select.c_str(), select.size());
        Web::CapacityData capacity(*rows.begin());
        Tavolen::JSON::Value got(fjson_type_array);
        // This order of names is the order of the values in each case's switches array; the two
        // must be kept in step.
        for (char const* name : {"timeout_means_delivered", "lost_means_delivered", "prefer_idle_connections",
                                 "greylisted_src_ip", "greylisted_dst_ip", "retry_bind_errors", "intro_error"})
            got.append(capacity.get(name));
        EXPECT_EQ(sortedValue(got), sortedJson(c.switches));
        EXPECT_FALSE(capacity.contains("flags"));
        EXPECT_FALSE(capacity.contains("meaningful"));
        // The empty array comes from building the object out of the row alone, so a capacity
        // without rules answers [] and does not lack the member.
        EXPECT_EQ(capacity.get("rules").type(), fjson_type_array);
        EXPECT_EQ(capacity.get("rules").size(), 0u);
    }
}

// "day" is a number in the goldens while "updated" stays text, and sortedValue keeps that
// difference. The rules view without an id answers an empty list, not an error and not all the
// rules. The schedules and their rules are not among configurationRows(): they come from the base
// fixture.
TEST_P(ConfigViews, SchedulesGiveDaysAsNumbers) {
    struct Case {
        char const* target;
        char const* golden;
    };
    std::vector<Case> const cases = {
        {"/capacityschedules", R"([{"id": 1, "name": "s1"}, {"id": 2, "name": "s2"}])"},
        {"/capacityschedulerules?id=2", R"([{"id": 2, "localip": "", "domain": "b.example", "schedule_id": 2}])"},
        {"/capacityschedulerules", "[]"},
        {"/capacityschedulesteps?id=1",
         R"([{"id": 1, "schedule_id": 1, "capacity_id": 1, "day": 3, "transfer": "10:00"},
             {"id": 2, "schedule_id": 1, "capacity_id": 2, "day": 0, "transfer": ""}])"},
        {"/capacityschedulestates",
         R"([{"id": 1, "localip": "192.0.2.10", "domain": "a.example", "day": 2, "updated": "1700000000"},
             {"id": 2, "localip": "", "domain": "b.example", "day": 0, "updated": "0"}])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        std::string answer = json(c.target);
        std::string expected = sortedJson(c.golden);
        // rows without an "order by" come in the database's order
        Tavolen::JSON::Parsed parsed(answer), wanted(c.golden);
        // Each element becomes one text, and sorting both lists takes the row order out of the
        // comparison. A missing, extra or repeated row still shows, because the vectors must be
        // equal in length and content.
        std::vector<std::string> got, want;
        for (std::size_t i = 0; i < parsed.value().size(); ++i) got.push_back(sortedValue(parsed.value().get(int(i))));
        for (std::size_t i = 0; i < wanted.value().size(); ++i) want.push_back(sortedValue(wanted.value().get(int(i))));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// views whose statements order their rows, or whose rows come in one order on every
// engine for this small dataset, compared whole; the others as sorted sets
TEST_P(ConfigViews, EveryViewAnswersItsGolden) {
    // One request and the answer it must give.
    struct Case {
        char const* target;
        // True also for the views that answer a single object: the other branch walks array
        // elements, which an object does not have.
        bool ordered;
        // Null means that the loop checks just the status and the content type; the members of
        // /patterns are compared after it.
        char const* golden;
    };
    // The targets also pin how variables are read. An id that is no number counts as 0, so
    // /pool?id=abc&name=p2 goes on to the name, while a non-zero id wins over a name. For /poolips
    // and /rewriteconditions 0 means no filter. /responsecrosses filters by pattern_id if that is
    // non-zero and else by action_id: with 1 and 2 it returns both crosses of pattern 1, though
    // one has action 1. /errors leaves out the row of server 8, but /error?id=3 finds it. A begin
    // or until of 0 becomes null, and 86400 becomes 1970-01-02 00:00:00, in UTC.
    std::vector<Case> const cases = {
        {"/patterns", false, nullptr},
        {"/errors", false,
         R"([{"id": 1, "cluster": true, "pool_id": 0, "localip": "", "domain": "a.example", "tag": "", "code": 550,
              "extended": "5.1.1", "description": "gone", "occurrences": 3, "enabled": true},
             {"id": 2, "cluster": false, "pool_id": 2, "localip": "192.0.2.10", "domain": "b.example", "tag": "news",
              "code": 421, "extended": "", "description": "", "occurrences": 0, "enabled": false}])"},
        {"/error?id=3", true,
         R"({"id": 3, "cluster": false, "pool_id": 0, "localip": "", "domain": "c.example", "tag": "", "code": 450,
             "extended": "", "description": "", "occurrences": 0, "enabled": true})"},
        {"/paused", false,
         R"([{"id": 1, "from": 17, "to": "a.example", "tag": "news", "cluster": true, "expire": "0"},
             {"id": 2, "from": "192.0.2.7", "to": null, "tag": null, "cluster": false, "expire": "4000000000"},
             {"id": 3, "from": null, "to": null, "tag": null, "cluster": true, "expire": "0"},
             {"id": 4, "from": "017", "to": null, "tag": null, "cluster": true, "expire": "0"},
             {"id": 5, "from": "-1", "to": null, "tag": null, "cluster": true, "expire": "0"},
             {"id": 6, "from": "4294967296", "to": null, "tag": null, "cluster": true, "expire": "0"},
             {"id": 7, "from": 0, "to": null, "tag": null, "cluster": true, "expire": "0"}])"},
        {"/suppressions", false,
         R"([{"id": 1, "value": "a@a.example", "code": 550, "extended": "5.1.1", "description": "bounced",
              "enabled": "1"},
             {"id": 2, "value": "b.example", "code": 0, "extended": "", "description": "", "enabled": "0"}])"},
        {"/externalmtas", true,
         R"([{"id": 2, "ip": "192.0.2.21", "bind_ip": "192.0.2.1", "connect_ip": "192.0.2.2", "connect_port": 2525,
              "protocol": "lmtp", "enabled": "0"}])"},
        {"/pool?id=1", true, R"({"id": 1, "name": "p1", "description": "first"})"},
        {"/pool?id=1&name=p2", true, R"({"id": 1, "name": "p1", "description": "first"})"},
        {"/pool?name=p2", true, R"({"id": 2, "name": "p2", "description": ""})"},
        {"/pool?id=abc&name=p2", true, R"({"id": 2, "name": "p2", "description": ""})"},
        {"/poolips?id=1", false,
         R"([{"id": 1, "pool_id": 1, "localip": "192.0.2.10"}, {"id": 2, "pool_id": 1, "localip": "192.0.2.11"}])"},
        {"/poolips?id=0", false,
         R"([{"id": 1, "pool_id": 1, "localip": "192.0.2.10"}, {"id": 2, "pool_id": 1, "localip": "192.0.2.11"},
             {"id": 3, "pool_id": 2, "localip": "192.0.2.12"}])"},
        {"/subscriptions", true, R"([{"id": 1, "name": "n1", "created": "1700000000"}])"},
        {"/dkimkeys", true,
         R"([{"id": 2, "domain": "a.example", "selector": "s2", "priority": 1, "enabled": false},
             {"id": 1, "domain": "b.example", "selector": "s1", "priority": 2, "enabled": true}])"},
        {"/mxpatterns", false,
         R"([{"id": 1, "group": 1, "pattern": "*.a.example"}, {"id": 2, "group": 2, "pattern": "*.b.example"}])"},
        {"/rewritetriggers", true,
         R"([{"id": 2, "name": "t2", "tag": "", "pool_id": -1, "localip": "", "domain": "", "precedence": 1,
              "final": false, "begin": {"timestamp": 86400, "date": "1970-01-02", "time": "00:00:00"},
              "until": null, "enabled": false},
             {"id": 1, "name": "t1", "tag": "news", "pool_id": 2, "localip": "192.0.2.1", "domain": "a.example",
              "precedence": 5, "final": true, "begin": null,
              "until": {"timestamp": 1700000000, "date": "2023-11-14", "time": "22:13:20"}, "enabled": true}])"},
        {"/rewriteconditions?trigger_id=1", false,
         R"([{"id": 1, "trigger_id": 1, "type": "over", "tag": "a"}, {"id": 2, "trigger_id": 1, "type": "x"}])"},
        {"/rewriteconditions?trigger_id=abc", false,
         R"([{"id": 1, "trigger_id": 1, "type": "over", "tag": "a"}, {"id": 2, "trigger_id": 1, "type": "x"},
             {"id": 3, "trigger_id": 2, "type": "y"}])"},
        {"/rewriteactions", true,
         R"([{"id": 2, "trigger_id": 1, "action": "setpool", "pool": "p1", "precedence": 1, "begin": null,
              "until": null},
             {"id": 1, "trigger_id": 1, "action": "smarthost", "hostname": "relay.example", "port": 25,
              "username": "u", "password": "xxxx", "precedence": 2, "begin": null, "until": null},
             {"id": 3, "trigger_id": 2, "action": "fail", "precedence": "3", "begin": null,
              "until": {"timestamp": 1700000000, "date": "2023-11-14", "time": "22:13:20"}}])"},
        {"/rewriteactions?trigger_id=2", true,
         R"([{"id": 3, "trigger_id": 2, "action": "fail", "precedence": "3", "begin": null,
              "until": {"timestamp": 1700000000, "date": "2023-11-14", "time": "22:13:20"}}])"},
        {"/responsepatterns", false,
         R"([{"id": 2, "domain": "", "pool_id": -1, "localip": "192.0.2.1", "pattern": ".*mailbox full.*",
              "name": "n2", "type": "regex", "priority": -2, "final": false},
             {"id": 1, "domain": "a.example", "pool_id": 0, "localip": "", "pattern": "452 mailbox full",
              "name": "n1", "type": "exact", "priority": 5, "final": true},
             {"id": 3, "domain": "", "pool_id": -1, "localip": "", "pattern": "mailbox", "name": "n3",
              "type": "substr", "priority": 5, "final": true}])"},
        {"/responsepattern?id=2", true,
         R"({"id": 2, "domain": "", "pool_id": -1, "localip": "192.0.2.1", "pattern": ".*mailbox full.*",
             "name": "n2", "type": "regex", "priority": -2, "final": false})"},
        {"/responsecrosses", true,
         R"([{"id": 3, "pattern_id": 2, "action_id": 2, "priority": 0},
             {"id": 2, "pattern_id": 1, "action_id": 2, "priority": 1},
             {"id": 1, "pattern_id": 1, "action_id": 1, "priority": 2},
             {"id": 4, "pattern_id": 3, "action_id": 1, "priority": 7}])"},
        {"/responsecrosses?pattern_id=1&action_id=2", true,
         R"([{"id": 2, "pattern_id": 1, "action_id": 2, "priority": 1},
             {"id": 1, "pattern_id": 1, "action_id": 1, "priority": 2}])"},
        {"/responsecrosses?pattern_id=0&action_id=1", true,
         R"([{"id": 1, "pattern_id": 1, "action_id": 1, "priority": 2},
             {"id": 4, "pattern_id": 3, "action_id": 1, "priority": 7}])"},
        {"/responsecross?id=4", true, R"({"id": 4, "pattern_id": 3, "action_id": 1, "priority": 7})"},
        {"/responseactions", false,
         R"([{"id": 1, "name": "from value", "action": "retry", "delay": 60},
             {"id": 2, "name": "a2", "action": "fail"}, {"id": 3, "name": "a3", "action": "pause"}])"},
        {"/responseaction?id=1", true, R"({"id": 1, "name": "from value", "action": "retry", "delay": 60})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        // The request comes before the test for a golden, so a case without one still has its
        // status and content type checked.
        std::string answer = json(c.target);
        if (!c.golden) continue;
        if (c.ordered) {
            // The whole text is compared, so here the order of the rows is part of what must
            // match.
            EXPECT_EQ(sortedJson(answer), sortedJson(c.golden));
            continue;
        }
        Tavolen::JSON::Parsed parsed(answer), wanted(c.golden);
        // The same comparison without order as for the schedules: one text per element, both sides
        // sorted.
        std::vector<std::string> got, want;
        for (std::size_t i = 0; i < parsed.value().size(); ++i) got.push_back(sortedValue(parsed.value().get(int(i))));
        for (std::size_t i = 0; i < wanted.value().size(); ++i) want.push_back(sortedValue(wanted.value().get(int(i))));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    // /responsepatterns by priority: the regex (priority -2) first
    EXPECT_EQ(Tavolen::JSON::Parsed(json("/responsepatterns")).value().get(0).get("id").numeric(), 2);

    // flood-response patterns: the capacity object with their own columns as text
    std::vector<char const*> const names = {"id", "pattern", "name", "type", "pause", "duration",
                                            "timeout_means_delivered", "intro_error", "rules", "flags"};
    // The switches follow the same bits as a capacity's. Pattern 1 has flags 16 and meaningful 20,
    // so both intro_error bits count and give "failure", while timeout_means_delivered is unset.
    // Pattern 2 has 1 and 1: that switch is 1 and intro_error is -1. "flags" is among the names
    // but not here, so it must be absent.
    std::string const floods = R"([
        {"id": 1, "pattern": "too many", "name": "f1", "type": "substr", "pause": "60", "duration": "300",
         "timeout_means_delivered": -1, "intro_error": "failure", "rules": []},
        {"id": 2, "pattern": "slow down", "name": "f2", "type": "exact", "pause": "0", "duration": "0",
         "timeout_means_delivered": 1, "intro_error": -1, "rules": []}])";
    std::string list = json("/patterns");
    Tavolen::JSON::Parsed parsed(list);
    // Fatal, because the lines below read elements 0 and 1.
    ASSERT_EQ(parsed.value().size(), 2u);
    // An empty text marks that pattern 1 did not come first. Which ids arrived is not decided
    // here: the comparison with the golden still finds a wrong one.
    std::string first = parsed.value().get(0).get("id").numeric() == 1 ? list : "";
    if (first.empty()) {
        // the database's order: compare the other way round
        Tavolen::JSON::Value swapped(fjson_type_array);
        swapped.append(parsed.value().get(1));
        swapped.append(parsed.value().get(0));
        first = swapped.str();
    }
    EXPECT_EQ(project(first, names), sortedJson(floods));
    Tavolen::JSON::Value second(fjson_type_array);
    // Element 1 of the golden is pattern 2. It is put into an array of its own because project()
    // answers an array.
    second.append(Tavolen::JSON::Parsed(floods).value().get(1));
    EXPECT_EQ(project("[" + json("/pattern?id=2") + "]", names), sortedValue(second));
}

// Separates three refusals: 404 for a row that is not there, 400 for a request that names nothing
// to look for, and 401 without a login.
TEST_P(ConfigViews, MissingRowsAndVariables) {
    for (char const* target : {"/error?id=99", "/pattern?id=99", "/pool?id=99", "/pool?name=nothing",
                               "/responsepattern?id=99", "/responsecross?id=99", "/responseaction?id=99"}) {
        SCOPED_TRACE(target);
        std::string answer = get(target);
        EXPECT_EQ(status(answer), 404);
        EXPECT_EQ(body(answer), "");
    }
    // /pool without a non-zero id or a name: 400 at once
    for (char const* target : {"/pool", "/pool?id=abc", "/pool?id=0"}) {
        SCOPED_TRACE(target);
        // "abc" reads as 0, and 0 counts as no id, so the three targets amount to the same
        // request.
        EXPECT_EQ(status(get(target)), 400);
    }
    // a name is bound as sent: quotes and SQL are a name like any other
    run("insert into pools (id, name, description) values (9, 'x'' or ''1''=''1', 'quoted')");
    // The target decodes to the name x' or '1'='1, which the insert above wrote with its quotes
    // doubled. Finding exactly that row shows that the quotes reached the database as part of the
    // value.
    EXPECT_EQ(sortedJson(json("/pool?name=x%27%20or%20%271%27%3D%271")),
              sortedJson(R"({"id": 9, "name": "x' or '1'='1", "description": "quoted"})"));
    // The same text without the leading x. Pasted into a quoted condition it would be true for
    // every row and some pool would come back; as a bound value it is a name that no pool has,
    // hence 404.
    EXPECT_EQ(status(get("/pool?name=%27%20or%20%271%27%3D%271")), 404);
    // every view needs a login
    for (char const* target : {"/errors", "/paused", "/rewriteactions", "/responsepatterns", "/dkimkeys"})
        EXPECT_EQ(status(get(target, false)), 401) << target;
}

// Searches the raw body and not chosen members, so that a secret is found wherever it might
// appear, under any name.
TEST_P(ConfigViews, SecretsStayOut) {
    std::string keys = json("/dkimkeys");
    // Both private keys in the rows begin with this word, so one search covers them.
    EXPECT_EQ(keys.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(keys.find("privatekey"), std::string::npos);
    std::string subscriptions = json("/subscriptions");
    // Looks for the column's name; the next check looks for a piece of its value, in case it came
    // under another name.
    EXPECT_EQ(subscriptions.find("subscription"), std::string::npos);
    EXPECT_EQ(subscriptions.find("secret"), std::string::npos);
    std::string actions = json("/rewriteactions?trigger_id=1");
    EXPECT_EQ(actions.find("hunter2"), std::string::npos);
    // The password is masked, not left out: the member stays, so the reader can tell that one is
    // stored. keepPassword() takes the same mask to mean "unchanged".
    EXPECT_NE(actions.find("xxxx"), std::string::npos);
}

// Each TEST_P above runs once per engine. The goldens are shared, so a difference between engines
// in types or texts shows as a failure of that engine's run.
INSTANTIATE_TEST_SUITE_P(Engines, ConfigViews, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

// a smarthost action saved back from the view keeps the stored password unless a new
// one is given
TEST(ConfigRewritePasswords, SavedBackWithoutANewOneKeepTheStoredOne) {
    // The password here differs from the mask and from the "new" of the cases, so the result tells
    // which of the three was kept.
    char const* const stored = R"({"hostname": "h", "port": 25, "username": "u", "password": "hunter2"})";
    struct Case {
        char const* posted;
        char const* stored;
        char const* kept;
    };
    // Mask and absence both mean "keep": the stored "hunter2" comes back. A real value replaces
    // it, and nothing but the password is taken over: the third case does not regain the stored
    // username. If the stored text is not JSON or has no password, there is nothing to keep, and a
    // posted mask is removed so that "xxxx" is never stored as a password.
    std::vector<Case> const cases = {
        {R"({"hostname": "h2", "port": 26, "username": "u", "password": "xxxx"})", stored,
         R"({"hostname": "h2", "port": 26, "username": "u", "password": "hunter2"})"},
        {R"({"hostname": "h2", "port": 26, "username": "u"})", stored,
         R"({"hostname": "h2", "port": 26, "username": "u", "password": "hunter2"})"},
        {R"({"hostname": "h2", "port": 26, "password": "new"})", stored,
         R"({"hostname": "h2", "port": 26, "password": "new"})"},
        {R"({"hostname": "h2", "port": 26, "password": "xxxx"})", "not json", R"({"hostname": "h2", "port": 26})"},
        {R"({"hostname": "h2", "port": 26})", R"({"hostname": "h"})", R"({"hostname": "h2", "port": 26})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.posted);
        Tavolen::JSON::Value posted = Tavolen::JSON::Parsed(c.posted).value();
        // The result is a separate object; the check that follows shows that the merge did not
        // write into its argument.
        EXPECT_EQ(sortedValue(Web::keepPassword(posted, c.stored)), sortedJson(c.kept));
        // the posted object itself is left as it was
        EXPECT_EQ(sortedValue(posted), sortedJson(c.posted));
    }
}

// the rule objects of one "value" column: members merged in, replacing columns; text
// that is no JSON object adds nothing
TEST(ConfigRuleValues, MergeOnlyObjects) {
    struct Case {
        char const* value;
        char const* object;
    };
    // In the first case the value's name "v" replaces the column's "n" and "extra" is added. The
    // others leave the row as it is: valid JSON that is not an object (array, number, string,
    // null), empty text, an object followed by more text, and one that is cut off. In no case does
    // the "value" column itself appear in the result.
    std::vector<Case> const cases = {
        {R"({"name": "v", "extra": [1, 2]})", R"({"id": 1, "name": "v", "extra": [1, 2]})"},
        {"[1, 2]", R"({"id": 1, "name": "n"})"},
        {"42", R"({"id": 1, "name": "n"})"},
        {R"("text")", R"({"id": 1, "name": "n"})"},
        {"", R"({"id": 1, "name": "n"})"},
        {R"({"a": 1} trailing)", R"({"id": 1, "name": "n"})"},
        {R"({"a": )", R"({"id": 1, "name": "n"})"},
        {"null", R"({"id": 1, "name": "n"})"},
    };
    Tavolen::Sql::Connection db{Tavolen::Sql::Dsn("sqlite://:memory:")};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        // The text is bound and not pasted, so any case reaches the row unchanged, whatever quotes
        // it holds.
        Tavolen::Sql::Statement statement(&db, "select 1 as id, 'n' as name, ? as value");
        statement << std::string(c.value);
        Tavolen::Sql::Rows rows(statement);
        // Built from the row alone, as a one-row answer of the view would be; the result is read
        // as a JSON value below.
        Web::ResponseActionData action(*rows.begin());
        EXPECT_EQ(sortedValue(action), sortedJson(c.object));
    }
}

// The tester on the web thread against the patterns of the snapshot in force, loaded
// from the database as the loader does.
class ResponseMatches : public ::testing::Test {
protected:
    // The stage is up before its dsn() is asked for, and db_ is a second connection to the same
    // database. The tests use it to change rows behind the running server's back.
    void SetUp() override {
        stage_ = std::make_unique<WebTesting::Stage>(std::map<std::string, std::string>());
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(stage_->dsn()));
        cookie_ = stage_->login();
    }

    // Replaces the whole table with the given value lists. The tester does not notice until
    // reload() runs, so a test calls the two in that order.
    void patterns(std::string const& values) {
        db_->query("delete from response_patterns");
        std::string insert = "insert into response_patterns (id, pattern, type, priority, final) values " + values;
        auto result = db_->query(insert);
        // Fatal in a helper means a return from the helper alone: the test goes on, but is marked
        // as failed.
        ASSERT_TRUE(result.success()) << result.message();
    }
    // the snapshot in force takes up what the database holds now
    void reload() { stage_->server().context()->snapshot(WebTesting::responsesSnapshot(db_.get())); }
    // A 200 gives the list of ids in the order of the answer, since sortedJson leaves arrays in
    // place. Any other status gives its number followed by the body, so an expected "400" also
    // states that the body is empty.
    std::string matches(std::string const& query) {
        std::string answer = stage_->send("GET", "/responsematches" + query, cookie_);
        return status(answer) == 200 ? sortedJson(body(answer)) : std::to_string(status(answer)) + body(answer);
    }

    // Members are destroyed in reverse order of declaration, so db_ closes its connection before
    // the stage goes.
    std::unique_ptr<WebTesting::Stage> stage_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
    std::string cookie_;
};

TEST_F(ResponseMatches, TryEveryLoadedPatternInPriorityThenIdOrder) {
    // ids against priorities: 5 (priority -1) first, then 2 and 4 (priority 0) by id,
    // then 1 (priority 3); final patterns do not stop the test
    patterns("(1, 'mailbox full', 'regex', 3, 1), (2, 'MAILBOX FULL', 'substr', 0, 1), "
             "(3, '550 ok', 'exact', 0, 0), (4, '*mailbox*', 'fnmatch', 0, 0), "
             "(5, '.*mailbox full.*', 'regex', -1, 0), "
             "(6, '', 'exact', 9, 0), (7, '', 'substr', 9, 0), (8, '*', 'fnmatch', 9, 0), (9, '.*', 'regex', 9, 0), "
             "(10, '452 mailbox full', 'exact', 9, 0)");
    // Puts the ten patterns in force; up to here the server has not seen them.
    reload();
    struct Case {
        char const* query;
        char const* ids;
    };
    // The kinds differ in case and reach. Substr, fnmatch and regex ignore case: 2, 4 and 5 match
    // either spelling. Exact does not: 10 drops out for "452 MAILBOX FULL" and 3 for "550 OK". A
    // regex must cover the whole text, so 1 matches "mailbox full" but not "452 mailbox full". The
    // empty text matches the empty exact and substr patterns and both wildcards, 6 to 9. "a/b"
    // shows that * in fnmatch also crosses a slash.
    std::vector<Case> const cases = {
        {"?response=452%20mailbox%20full", "[5, 2, 4, 7, 8, 9, 10]"},
        {"?response=452%20MAILBOX%20FULL", "[5, 2, 4, 7, 8, 9]"},
        {"?response=mailbox%20full", "[5, 2, 4, 1, 7, 8, 9]"},
        {"?response=550%20OK", "[7, 8, 9]"},
        {"?response=550%20ok", "[3, 7, 8, 9]"},
        {"?response=", "[6, 7, 8, 9]"},
        {"?response=a/b", "[7, 8, 9]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        std::string answer = stage_->send("GET", std::string("/responsematches") + c.query, cookie_);
        // Fatal, because the body of a refusal is empty and could not be compared as a list.
        ASSERT_EQ(status(answer), 200) << answer;
        // the order is the answer's, so compare the texts as they are
        EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().str(), Tavolen::JSON::Parsed(c.ids).value().str());
    }
    // no response variable: 400 with an empty body; no login: 401
    std::string answer = stage_->send("GET", "/responsematches", cookie_);
    EXPECT_EQ(status(answer), 400);
    EXPECT_EQ(body(answer), "");
    // No cookie is passed, and the login is asked for even though the variable is there.
    EXPECT_EQ(status(stage_->send("GET", "/responsematches?response=x")), 401);
}

// The tester works from the snapshot in force and not from the table, so what it answers is what
// the loaded patterns would do, not what was just saved.
TEST_F(ResponseMatches, APatternSavedButNotLoadedIsAbsent) {
    patterns("(1, 'full', 'substr', 0, 0)");
    reload();
    EXPECT_EQ(matches("?response=full"), "[1]");
    // A direct insert and not patterns(), which would delete row 1 first.
    ASSERT_TRUE(db_->query("insert into response_patterns (id, pattern, type, priority, final) values "
                           "(2, 'full', 'substr', 0, 0)")
                    .success());
    // stored (the view lists it) but not in the snapshot in force
    std::string listed = body(stage_->send("GET", "/responsepatterns", cookie_));
    EXPECT_EQ(Tavolen::JSON::Parsed(listed).value().size(), 2u);
    // The same request as before the insert, with the same answer: neither the insert nor the
    // listing of the table refreshes the snapshot.
    EXPECT_EQ(matches("?response=full"), "[1]");
    reload();
    // Both patterns have priority 0, so the id decides their order.
    EXPECT_EQ(matches("?response=full"), "[1,2]");
}

// the reply text is bounded (the tester runs on the web thread), and a regular
// expression that the engine gives up on answers 400; the server serves on
TEST_F(ResponseMatches, BoundedTextAndARegexTheEngineGivesUpOn) {
    // The regex is built to be costly. Over a run of a's each stretch can be split into single and
    // double letters in a number of ways that grows exponentially, and without a closing b every
    // split fails. Pattern 1 comes first and matches the same text, which shows that the refusal
    // covers the whole answer: no partial list is sent.
    patterns("(1, 'a*', 'fnmatch', 0, 0), (2, '(a|aa)*b', 'regex', 1, 0)");
    reload();
    // Exactly the longest text allowed. The 400 below therefore comes from the regex and not from
    // the length; the later check, without the regex, accepts the same text.
    std::string const atBound(Web::View::maxResponse, 'a');
    // The steady clock does not jump when the system time is set, so the measured span is real.
    auto start = std::chrono::steady_clock::now();
    std::string answer = stage_->send("GET", "/responsematches?response=" + atBound, cookie_);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status(answer), 400) << answer.substr(0, 200);
    EXPECT_EQ(body(answer), "");
    // the engine's own bound: a hang guard, not a speed goal
    EXPECT_LT(seconds, 60.0);
    // the server serves on
    EXPECT_EQ(matches("?response=aab"), "[1,2]");

    // With the costly regex gone, a 400 from here on can come from the length alone.
    patterns("(1, 'a*', 'fnmatch', 0, 0)");
    reload();
    EXPECT_EQ(matches("?response=" + atBound), "[1]");
    // One character over the bound is refused, so together with the line above this fixes the
    // limit as inclusive.
    EXPECT_EQ(matches("?response=" + atBound + "a"), "400");
    EXPECT_EQ(matches("?response=" + std::string(5000, 'a')), "400");
    // the bound counts the decoded text
    std::string encoded;
    // %61 is the letter a, so the target is three times as long as the text it stands for. A bound
    // on the encoded form would refuse it.
    for (std::size_t i = 0; i < Web::View::maxResponse; ++i) encoded += "%61";
    EXPECT_EQ(matches("?response=" + encoded), "[1]");
}

} // namespace
