// The GET table views on each engine: the plain views answer the rows of their table as
// JSON with the column rules (ids as numbers, everything else as text), /hostname one
// row or 404, every view 500 when the database cannot be reached, and a list stops at
// its bound. The conversion of rows to JSON is checked on each engine's own texts.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "dataset.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/views/databasejson.h"
#include "web/views/gethandlers.h"
#include "web/server/tables.h"

using WebTesting::body;
using WebTesting::status;

namespace {

// the JSON text of a document as the library prints it
std::string canonical(std::string const& text) { return Tavolen::JSON::Parsed(text).value().str(); }

// the elements of a JSON array, each printed, in sorted order
std::vector<std::string> elements(std::string const& text) {
    Tavolen::JSON::Parsed parsed(text);
    std::vector<std::string> out;
    if (parsed.value().type() != fjson_type_array) return {"not an array: " + text};
    for (std::size_t i = 0; i < parsed.value().size(); ++i) out.push_back(parsed.value().get(int(i)).str());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    for (auto& text : texts) text = canonical(text);
    std::sort(texts.begin(), texts.end());
    return texts;
}

using WebViews = WebTesting::WebTables;

TEST_P(WebViews, PlainViewsAnswerTheirTablesWithNumbersOnlyForIds) {
    struct Case {
        char const* path;
        std::vector<std::string> rows;
    };
    std::vector<Case> const cases = {
        {"/iprangegroups", {R"({"id": 1, "name": "g1"})", R"({"id": 2, "name": "g2"})"}},
        {"/ipranges",
         {R"({"id": 1, "group_id": 1, "iprange": "10.0.0.0/8"})",
          R"({"id": 2, "group_id": 1, "iprange": "10.1.0.0/16"})",
          R"({"id": 3, "group_id": 2, "iprange": "192.168.0.0/16"})"}},
        {"/mxpatterngroups", {R"({"id": 1, "name": "m1"})", R"({"id": 2, "name": "m2"})"}},
        {"/hostnames",
         {R"({"id": 1, "hostname": "a.example", "ip": "192.0.2.1"})",
          R"({"id": 2, "hostname": "b.example", "ip": "192.0.2.2"})"}},
        {"/locals",
         {R"({"id": 1, "type": "domain", "incoming": "a.example", "routingkey": "rk1", "queue": "0"})",
          R"({"id": 2, "type": "address", "incoming": "b@b.example", "routingkey": "rk2", "queue": "3"})"}},
        // never the tokens: their first characters
        {"/resttokens",
         {R"({"id": 1, "name": "robot", "prefix": "token-on", "enabled": "1"})",
          R"({"id": 2, "name": "old", "prefix": "token-tw", "enabled": "0"})"}},
        {"/pools",
         {R"({"id": 1, "name": "p1", "description": "first"})", R"({"id": 2, "name": "p2", "description": ""})"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        std::string answer = get(c.path);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(WebTesting::headerOf(answer, "content-type"), "application/json");
        EXPECT_EQ(elements(body(answer)), sorted(c.rows));
        // members in the order of the statement's columns
        std::string first = Tavolen::JSON::Parsed(body(answer)).value().get(0).str();
        EXPECT_EQ(first.find("\"id\""), first.find('"'));
        // a login is needed
        EXPECT_EQ(status(get(c.path, false)), 401);
    }
    // an empty table is an empty list
    run("delete from pools");
    EXPECT_EQ(canonical(body(get("/pools"))), canonical("[]"));
}

TEST_P(WebViews, HostnameReadsItsIdAsTheCLibraryDoes) {
    std::string const one = canonical(R"({"hostname": "a.example", "ip": "192.0.2.1"})");
    struct Case {
        char const* query;
        int status;
    };
    // " 1" and "1x" are 1; the low 32 bits of 4294967297 are 1; "abc", nothing and 0
    // look up row 0, which does not exist
    std::vector<Case> const cases = {{"?id=1", 200},   {"?id=%201", 200}, {"?id=1x", 200}, {"?id=4294967297", 200},
                                     {"?id=2", 200},   {"?id=abc", 404},  {"", 404},       {"?id=0", 404},
                                     {"?id=99", 404},  {"?id=-1", 404}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        std::string answer = get(std::string("/hostname") + c.query);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.status == 404) {
            EXPECT_EQ(body(answer), "");
        } else if (std::string(c.query) != "?id=2") {
            // no "id" member: the statement does not select it
            EXPECT_EQ(canonical(body(answer)), one);
        }
    }
    EXPECT_EQ(status(get("/hostname?id=1", false)), 401);
}

TEST_P(WebViews, EveryViewAnswers500WhenTheDatabaseCannotBeReached) {
    std::string unreachable = GetParam() == "sqlite" ? "sqlite://" + dir_.file("missing/directory/config.db")
                                                     : SqlTesting::dsnFor(GetParam(), dir_, true);
    stage_->database(unreachable);
    for (char const* path : {"/iprangegroups", "/ipranges", "/mxpatterngroups", "/hostnames", "/hostname?id=1",
                             "/locals", "/resttokens", "/pools"}) {
        SCOPED_TRACE(path);
        std::string answer = get(path);
        EXPECT_EQ(status(answer), 500) << answer;
        EXPECT_EQ(body(answer), "");
    }
}

// the engine's own texts of literal columns, through the column rules
TEST_P(WebViews, RowsBecomeJsonByTheColumnRules) {
    struct Case {
        char const* select;
        char const* json;
    };
    std::vector<Case> const cases = {
        {"select 0 as server", R"({"cluster": true})"},
        {"select 3 as server", R"({"cluster": false})"},
        {"select 'x' as server", R"({"cluster": true})"},
        {"select 0 as begin", R"({"begin": null})"},
        {"select 1700000000 as until",
         R"({"until": {"timestamp": 1700000000, "date": "2023-11-14", "time": "22:13:20"}})"},
        {"select -1 as begin", R"({"begin": {"timestamp": -1, "date": "1969-12-31", "time": "23:59:59"}})"},
        // beyond what the calendar holds: null, not a crash
        {"select 9000000000000000000 as until", R"({"until": null})"},
        {"select '12' as group_id", R"({"group_id": 12})"},
        {"select 1 as enabled", R"({"enabled": "1"})"},
        {"select '' as pool_id", R"({"pool_id": 0})"},
        {"select 'x' as my_idx", R"({"my_idx": "x"})"},
        {"select '7x' as id", R"({"id": 7})"},
        {"select ' 12' as id", R"({"id": 12})"},
        {"select 'abc' as id", R"({"id": 0})"},
        {"select 4294967303 as id", R"({"id": 4294967303})"},
        {"select '-3' as key_id", R"({"key_id": -3})"},
        {"select 'b' as name, 7 as id, 'a' as note", R"({"name": "b", "id": 7, "note": "a"})"},
        {"select 'first' as name, 'second' as name", R"({"name": "second"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.select);
        std::string text = c.select;
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        Database::Json json(*rows.begin());
        EXPECT_EQ(json.str(), canonical(c.json));
        // the member order is the column order
        Database::Json list(rows);
        EXPECT_EQ(list.str(), canonical(std::string("[") + c.json + "]"));
    }
}

// the bounds of a list: 50 000 rows and the JSON text the HTTP server holds for one
// connection; one row or one byte more is refused with 500
TEST_P(WebViews, AListStopsAtItsBound) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the bound is the view's, the same on every engine";
    auto pools = [&] {
        return stage_->request("GET /pools HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + cookie_ + "\r\n",
                               120);
    };
    run("delete from pools");
    run("begin");
    std::size_t const rows = Database::Json::maxRows;
    for (std::size_t first = 1; first <= rows; first += 500) {
        std::string insert = "insert into pools (id, name, description) values ";
        for (std::size_t id = first; id < first + 500 && id <= rows; ++id)
            insert += (id == first ? "(" : ", (") + std::to_string(id) + ", 'p" + std::to_string(id) + "', 'd')";
        run(insert);
    }
    run("commit");
    auto start = std::chrono::steady_clock::now();
    std::string answer = pools();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(status(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().size(), rows);
    // a hang guard, not a speed goal
    EXPECT_LT(seconds, 100.0);
    run("insert into pools (id, name, description) values (" + std::to_string(rows + 1) + ", 'one more', '')");
    // refused with its reason
    answer = pools();
    EXPECT_EQ(status(answer), 500);
    EXPECT_EQ(body(answer), "more rows than a view shows (at most 50000 rows and 12 MiB of JSON)");

    // the text: two rows, the second description grown until the text is exactly at the
    // bound
    run("delete from pools");
    run("insert into pools (id, name, description) values (1, 'p1', 'first'), (2, 'p2', '')");
    std::size_t const base = body(pools()).size();
    std::size_t const limit = Web::View::maxAnswer;
    Tavolen::Sql::Statement grow(db_.get(), "update pools set description = ? where id = 2");
    grow << std::string(limit - base, 'x');
    ASSERT_TRUE(grow.execute());
    start = std::chrono::steady_clock::now();
    answer = pools();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(status(answer), 200);
    EXPECT_EQ(body(answer).size(), limit);
    EXPECT_LT(seconds, 100.0);
    run("update pools set name = 'p1x' where id = 1");
    answer = pools();
    EXPECT_EQ(status(answer), 500);
    EXPECT_EQ(body(answer).rfind("more text than a view answers (at most", 0), 0u) << body(answer);
    // cells longer than the bound are refused before any text is made
    Tavolen::Sql::Statement huge(db_.get(), "update pools set description = ? where id = 1");
    huge << std::string(limit + 1, 'y');
    ASSERT_TRUE(huge.execute());
    EXPECT_EQ(status(pools()), 500);
}

INSTANTIATE_TEST_SUITE_P(Engines, WebViews, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

// the GET table's rows keep the order and login flags of the full list of views; the
// rows of the views still to come fill their places later
TEST(WebGetMethods, KeepTheOrderAndLoginOfTheFullList) {
    std::vector<std::pair<std::string, bool>> const full = {
        {"/loggedon", false}, {"/mtas", true}, {"/mta", true}, {"/domains", true}, {"/tags", true},
        {"/paused", true}, {"/dkimkeys", true}, {"/dkimkey", true}, {"/iprangegroups", true}, {"/ipranges", true},
        {"/mxpatterngroups", true}, {"/mxpatterns", true}, {"/newkey", true}, {"/publickey", true},
        {"/responsematches", true}, {"/responsepatterns", true}, {"/responsepattern", true},
        {"/responsecrosses", true}, {"/responsecross", true}, {"/responseactions", true},
        {"/responseaction", true}, {"/resttokens", true}, {"/vapid", true}, {"/subscriptions", true},
        {"/pools", true}, {"/pool", true}, {"/poolips", true}, {"/patterns", true}, {"/pattern", true},
        {"/logfiles", true}, {"/capacities", true}, {"/capacity", true}, {"/capacityschedules", true},
        {"/capacityschedulerules", true}, {"/capacityschedulesteps", true}, {"/capacityschedulestates", true},
        {"/cluster", true}, {"/rewritetriggers", true}, {"/rewriteconditions", true}, {"/rewriteactions", true},
        {"/suppressions", true}, {"/externalmtas", true}, {"/locals", true}, {"/connections", true},
        {"/start", false}, {"/hostnames", true}, {"/hostname", true}, {"/dns", true}, {"/errors", true},
        {"/error", true}, {"/validation", true}, {"/config", true}, {"/useragent", true},
        {"/navigationoptions", true}, {"/v1/pauses", true}, {"/v1/errors", true}, {"/v1/inject", true},
        {"/v1/externalmtas", true}, {"/v1/pools", true}, {"/v1/poolips", true}, {"/v1/suppressions", true},
    };
    std::size_t at = 0;
    std::size_t rows = 0;
    for (Web::GetMethod const* row = Web::get_methods; row->path; ++row, ++rows) {
        SCOPED_TRACE(row->path);
        while (at < full.size() && full[at].first != row->path) ++at;
        ASSERT_LT(at, full.size()) << "out of order, twice or not in the list";
        EXPECT_EQ(row->login, full[at].second);
        EXPECT_NE(row->handler, nullptr);
        ++at;
    }
    EXPECT_GE(rows, 9u);
}

TEST(WebGetMethods, IdentifiersAreReadAsTheCLibraryDoesKeepingTheLow32Bits) {
    struct Case {
        char const* form;
        int id;
    };
    std::vector<Case> const cases = {{"id=7", 7},          {"id=7x", 7},   {"id=%2012", 12},
                                     {"id=abc", 0},        {"other=3", 0}, {"id=", 0},
                                     {"id=-3", -3},        {"id=4294967303", 7},
                                     {"id=2147483648", INT_MIN}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.form);
        Tavolen::Httpd::Variables variables;
        variables.parse(c.form, std::strlen(c.form));
        EXPECT_EQ(Web::identifier(variables, "id"), c.id);
    }
}

TEST(WebGetMethods, DateTimeOfEveryTimeIsNullOrACalendarDate) {
    EXPECT_EQ(Database::DateTime(0).str(), "null");
    EXPECT_EQ(Database::DateTime(LONG_MAX).str(), "null");
    EXPECT_EQ(Database::DateTime(LONG_MIN).str(), "null");
    EXPECT_EQ(Database::DateTime(86400).str(),
              canonical(R"({"timestamp": 86400, "date": "1970-01-02", "time": "00:00:00"})"));
}

} // namespace
