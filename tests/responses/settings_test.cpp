// The response rule set loaded from rows written with plain SQL on SQLite, PostgreSQL and
// MariaDB: the order of patterns and links, rows left out, composites and their cycles,
// the pause rows refused at load, and matching replies by type, address and final flag.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "database/tables.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/options.h"
#include "engines.h"
#include "loglines.h"
#include "responses/action.h"
#include "responses/settings.h"
#include "result/base.h"

using SqlTesting::EngineTest;
using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Value;

namespace {

// Fixture that gives a test freshly created rule tables on the engine named by GetParam(), and the
// helpers that fill them. A test writes its rows before it builds a Settings object, because the
// load under test happens in that constructor.
class Rules : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so it has to be
        // checked here before the connection is used.
        if (IsSkipped()) return;
        // The tests reuse the same small ids, so rows left on a server by an earlier test would
        // collide with the new ones.
        for (char const* table : {"response_patterns", "response_patterns_actions", "response_actions"})
            db()->query(std::string("drop table if exists ") + table);
        Database::Tables(Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }
    // ASSERT_TRUE returns from this helper alone: a failed statement marks the test as failed, but
    // the test body still goes on.
    void run(std::string const& text) {
        Tavolen::Sql::Result result = db()->query(text);
        ASSERT_TRUE(result) << text << ": " << result.message();
    }
    void action(int id, std::string const& keyword, std::string const& value) {
        run("insert into response_actions (id, name, action, value) values (" + std::to_string(id) + ", 'a', " +
            db()->quote(keyword) + ", " + db()->quote(value) + ")");
    }
    // id, domain, pool_id, localip, pattern, type, priority, final
    void pattern(int id, std::string const& domain, std::string const& pool, std::string const& localip,
                 std::string const& text, std::string const& type, int priority, std::string const& final) {
        // An empty pool is written as -1. The pool and final are spliced in unquoted, so "12" or
        // "00" reaches the engine as a number, while the other texts are quoted by the connection.
        run("insert into response_patterns (id, domain, pool_id, localip, pattern, name, type, priority, final) values (" +
            std::to_string(id) + ", " + db()->quote(domain) + ", " + (pool.empty() ? "-1" : pool) + ", " +
            db()->quote(localip) + ", " + db()->quote(text) + ", 'p', " + db()->quote(type) + ", " +
            std::to_string(priority) + ", " + final + ")");
    }
    void link(int pattern, int action, int priority) {
        run("insert into response_patterns_actions (pattern_id, action_id, priority) values (" + std::to_string(pattern) +
            ", " + std::to_string(action) + ", " + std::to_string(priority) + ")");
    }
};

// Two overloads, because pattern ids are unsigned and action ids signed. Both keep the order of
// the list, so comparing ids also checks the order.
std::vector<uint32_t> idsOf(std::vector<std::shared_ptr<Responses::Pattern>> const& patterns) {
    std::vector<uint32_t> ids;
    for (auto const& p : patterns) ids.push_back(p->id());
    return ids;
}
std::vector<int32_t> idsOf(std::vector<std::shared_ptr<Responses::Action>> const& actions) {
    std::vector<int32_t> ids;
    for (auto const& a : actions) ids.push_back(a->id());
    return ids;
}

} // namespace

TEST_P(Rules, LoadsInOrderAndLeavesOutBadRows) {
    action(3, "addtag", R"({"tag": "a"})");
    action(4, "addtag", R"({"tag": "b"})");
    // Expected to load as 3, 4, 3: the string "4" counts as a number, the repeated 3 stays, and 99
    // has no row and is dropped.
    action(5, "composite", R"({"ids": [3, "4", 3, 99]})");
    // The keyword is matched with its case, so "Fail" makes no action, and neither does a value
    // that is not JSON.
    action(10, "Fail", "null");
    action(11, "setpool", "not json");
    action(12, "pause", R"({"source": "yes", "expire": 0})");
    action(13, "pause", R"({"cluster": "yes", "expire": 60})");
    // Inserted before pattern 3 with the same priority 10, yet expected after it: equal priorities
    // are ordered by id. The whole order is 5 (-5), 3 (10), 7 (10), 15 (20).
    pattern(7, "", "", "", "x", "exact", 10, "0");
    pattern(3, "example.org", "", "", "x", "exact", 10, "0");
    pattern(5, "", "12", "", "x", "substr", -5, "0");
    // This row and the next two are left out, for an upper-case type, a regular expression that
    // does not compile and an address with a part above 255. Had they loaded, their priority 0
    // would put them between 5 and 3.
    pattern(9, "", "", "", "x", "EXACT", 0, "0");
    pattern(11, "", "", "", "(", "regex", 0, "0");
    pattern(14, "", "", "10.0.0.300", "x", "exact", 0, "0");
    pattern(15, "", "", "10.0.0.1", "x", "fnmatch", 20, "1");
    // The links are written out of order: by priority they read 99, 3, 4, 5, and 99 falls away
    // because no such action exists.
    link(3, 4, 2);
    link(3, 3, 1);
    link(3, 99, 0);
    link(3, 5, 3);
    // The capture has to exist before Settings is built, since the warnings are logged during the
    // load.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Responses::Settings settings(db());

    EXPECT_EQ(idsOf(settings.patterns()), (std::vector<uint32_t>{5, 3, 7, 15}));
    auto const& three = settings.patterns()[1];
    EXPECT_EQ(idsOf(three->actions()), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_STREQ(three->domain().ascii(), "example.org");
    EXPECT_EQ(settings.patterns()[0]->source().pool(), 12);
    EXPECT_TRUE(settings.patterns()[3]->final());
    EXPECT_TRUE(settings.patterns()[2]->actions().empty());

    auto composite = std::dynamic_pointer_cast<Responses::CompositeAction>(settings.action(5));
    ASSERT_TRUE(composite);
    EXPECT_EQ(idsOf(composite->actions()), (std::vector<int32_t>{3, 4, 3}));
    // Compares pointers: a composite holds the same action object that the settings hand out, not
    // a second one.
    EXPECT_EQ(composite->actions()[0], settings.action(3));
    EXPECT_FALSE(settings.action(10));
    EXPECT_FALSE(settings.action(11));
    EXPECT_TRUE(settings.action(12));
    EXPECT_FALSE(settings.action(13));
    auto lines = warnings.lines();
    // a pause with expire 0 has no end: it loads without a warning
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Response action 13 (pause): Source and target cannot both be false"), std::string::npos)
        << lines[0];

    std::vector<std::string> domains;
    // Pattern 3 is the one loaded row with a domain, so the callback is expected exactly once.
    settings.activate([&](Tavolen::Dns::Hostname const& domain) { domains.push_back(domain.ascii()); });
    EXPECT_EQ(domains, std::vector<std::string>{"example.org"});
}

TEST_P(Rules, CompositeCyclesAreBrokenAtLoad) {
    action(1, "composite", R"({"ids": [1, 2]})");
    action(2, "addtag", R"({"tag": "t"})");
    // The loop 6, 7, 6 is cut once, at the link that closes it: 6 keeps 7, and 7 loses 6 but keeps
    // 2.
    action(6, "composite", R"({"ids": [7]})");
    action(7, "composite", R"({"ids": [2, 6]})");
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Responses::Settings settings(db());
    auto self = std::dynamic_pointer_cast<Responses::CompositeAction>(settings.action(1));
    EXPECT_EQ(idsOf(self->actions()), std::vector<int32_t>{2});
    auto six = std::dynamic_pointer_cast<Responses::CompositeAction>(settings.action(6));
    auto seven = std::dynamic_pointer_cast<Responses::CompositeAction>(settings.action(7));
    EXPECT_EQ(idsOf(six->actions()), std::vector<int32_t>{7});
    EXPECT_EQ(idsOf(seven->actions()), std::vector<int32_t>{2});
    auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Composite response action 1 leaves out action 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Composite response action 7 leaves out action 6"), std::string::npos) << lines[1];

    // applying ends
    Value message(fjson_type_object), document(fjson_type_object);
    Email::NextAttempt next(&message);
    Result::Base result(document);
    // Both composites end at action 2, so tag "t" is added twice and still stands once in the
    // list. A loop left in place would make apply() recurse without end.
    for (int id : {1, 6}) settings.action(id)->apply(nullptr, result, next, message, document);
    EXPECT_EQ(message.get("tags").str(), R"([ "t" ])");
}

TEST_P(Rules, MatchesRepliesByTypeAddressAndFinal) {
    // A regular expression has to cover the whole reply and ignores case: "user unknown here" fits
    // pattern 2 with its trailing ".*" but not this one.
    pattern(1, "", "", "", "user unknown", "regex", 1, "0");
    pattern(2, "", "", "", "user unknown.*", "regex", 2, "0");
    pattern(3, "", "", "", "*quota*", "fnmatch", 3, "0");
    pattern(4, "", "", "", "quota", "substr", 4, "0");
    pattern(5, "", "", "", "quota", "exact", 5, "0");
    pattern(6, "", "", "10.0.0.1", "", "substr", 6, "0");
    pattern(7, "", "", "::", "*/x", "fnmatch", 7, "0");
    // Nested repeats make the engine try a huge number of splits on a long run of "a" that ends in
    // "b".
    pattern(8, "", "", "", "(a+)+$", "regex", 8, "0");
    Responses::Settings settings(db());
    IpAddress v4("10.0.0.1"), other("10.0.0.2"), v6("2001:db8::1");
    struct Case {
        IpAddress const* address;
        char const* reply;
        std::vector<uint32_t> matched;
    } const cases[] = {
        {&other, "User Unknown", {1, 2}},
        {&other, "user unknown here", {2}},
        {&other, "Mailbox QUOTA exceeded", {3, 4}},
        {&other, "quota", {3, 4, 5}},
        {&v4, "anything", {6}},
        {&v6, "anything", {}},
        {&v6, "a/.x/x", {7}},
        // the regular expression engine gives up on this one: no match, no exception
        {&other, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(idsOf(settings.matches(*c.address, c.reply)), c.matched) << c.reply;
}

TEST_P(Rules, FinalStopsOnlyWhenItMatches) {
    // Any final value but zero stops the search, here 2. For "abc" this pattern matches and ends
    // it; for "x" it does not match, so 2 and 3 are still tried.
    pattern(1, "", "", "", "a*", "fnmatch", 1, "2");
    pattern(2, "", "", "", "*", "fnmatch", 2, "0");
    pattern(3, "", "", "", "x", "exact", 3, "00");
    Responses::Settings settings(db());
    IpAddress address("192.0.2.1");
    EXPECT_EQ(idsOf(settings.matches(address, "abc")), std::vector<uint32_t>{1});
    EXPECT_EQ(idsOf(settings.matches(address, "x")), (std::vector<uint32_t>{2, 3}));
}

// Runs the tests above once for each of the three engines, with engineName making the suffix of
// the test name.
INSTANTIATE_TEST_SUITE_P(Engines, Rules, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);
