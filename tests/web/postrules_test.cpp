// The form POST handlers of the delivery rules on each engine, over HTTP: the rows each
// request writes, its answer and its reload notice, refusals that change nothing, the
// reordering in one transaction, and every accepted row loading as the snapshot loader
// loads it; the two pattern testers with their bounds.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <ctime>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "capacity/reduced.h"
#include "database/updateflag.h"
#include "dataset.h"
#include "loglines.h"
#include "local/mxpatterngroups.h"
#include "local/pools.h"
#include "responses/settings.h"
#include "rewrites/settings.h"
#include "sql/core/rows.h"
#include "web/handlers/posthandlers_rules.h"

using Database::UpdateFlag;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::status;

namespace {

// Posts rules over HTTP and looks at them from two sides: the stored rows by SQL, and the objects
// that the settings classes build from the same tables over a second connection. This catches a
// row that is stored as expected but can't be loaded. The helpers work on the shared session and
// connection of the base class; check() runs a table of requests in which later rows depend on
// earlier ones.
class WebRulePosts : public WebTesting::WebTables {
protected:
    // Once the base class has set up the engine, the rule tables are emptied, the links between
    // patterns and actions before the rows they name. The MX tables keep their rows, and the tests
    // use their low ids.
    void SetUp() override {
        WebTables::SetUp();
        // A skip in the base SetUp doesn't end this function by itself, and without an engine the
        // statements below have nothing to run on.
        if (IsSkipped()) return;
        // the dataset's rule rows are placeholders no loader accepts: only the posted ones stay
        for (char const* table : {"response_patterns_actions", "response_patterns", "response_actions",
                                  "rewrite_conditions", "rewrite_actions", "rewrite_triggers", "flood_responses"})
            run(std::string("delete from ") + table);
        // Neither deleting rows nor inserting them with explicit ids moves a PostgreSQL sequence.
        // From 1000 on, new rows get ids from 1001 and can't meet the low ones that the tests
        // insert or change.
        if (GetParam() == "postgresql") {
            for (char const* table : {"response_patterns", "response_actions", "response_patterns_actions",
                                      "rewrite_triggers", "rewrite_conditions", "rewrite_actions", "mx_patterns",
                                      "mx_pattern_groups", "flood_responses"})
                run(std::string("select setval(pg_get_serial_sequence('") + table + "', 'id'), 1000)");
        }
    }

    // The cookie is a complete header line with its own line end. The form goes out as it stands,
    // so reserved characters must be encoded by the caller.
    std::string postIn(std::string const& path, std::string const& form) {
        return stage_->send("POST", path, cookie_ + "content-type: application/x-www-form-urlencoded\r\n", form);
    }
    // the column "v" of every row, joined by "|"
    std::string values(std::string const& text) {
        // Uses the test's own connection, and the query must call its column "v".
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        std::string out;
        // A separator is added once the text isn't empty, so the priorities of two rows read "5
        // 1|9 2", while an empty table gives "".
        for (auto it = rows.begin(); it != rows.end(); ++it) out += (out.empty() ? "" : "|") + (*it)["v"].str();
        return out;
    }
    // The total since the start of the stage; callers keep a reading from before the request and
    // compare with it.
    std::size_t notices() { return stage_->host().notices().size(); }
    // exactly one notice since `before`, with the flag
    void expectNotice(std::size_t before, uint32_t flag) {
        // Polled because the notice may follow the answer. The failure ends this helper alone, and
        // the calling test goes on.
        ASSERT_TRUE(eventually([&] { return notices() > before; })) << "no reload announced";
        // One copy serves both checks, so they speak of the same moment.
        auto all = stage_->host().notices();
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), flag);
    }
    // nothing announced since `before`: a later request's notice arrives alone
    void expectNoNotice(std::size_t before) {
        // The marker request announces `pauses` itself. If the request before had sent a notice,
        // there would be two more than `before`, or the last one would carry another flag.
        ASSERT_EQ(status(remove("/paused", "id=999")), 200);
        expectNotice(before, UpdateFlag::pauses);
    }
    // Expects a JSON body, so the callers use it after the status has been checked or for answers
    // known to be JSON.
    static Tavolen::JSON::Value json(std::string const& answer) {
        return Tavolen::JSON::Parsed(body(answer)).value();
    }
    static int64_t id(std::string const& answer) { return json(answer).get("id").numeric(); }

    // One request with what it must answer, store and announce. The query is run for refusals as
    // well, to show that nothing changed, and a flag of 0 means that no notice may come.
    struct Case {
        char const* path;
        std::string form;
        int status;
        // the answer's body: "" empty, "id" {"id": n} for a new row, else the JSON text
        char const* answer;
        std::string query;
        std::string expected;
        uint32_t flag;
    };
    // Runs the cases in order without resetting the tables, so the counts in later cases include
    // earlier inserts. The status check is fatal for that reason; the comparisons after it report
    // and go on.
    void check(std::vector<Case> const& cases) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " " + c.form.substr(0, 120));
            // Read before the post, or the notice of the request might be counted as an old one.
            std::size_t before = notices();
            std::string answer = postIn(c.path, c.form);
            ASSERT_EQ(status(answer), c.status) << answer;
            // Besides the forms listed at the field, an answer starting with "=" means the rest
            // literally: "=member \"action\" is required" is compared as plain text. This is how
            // the reason given with a 400 can be checked, which an empty answer leaves open.
            std::string expected = c.answer;
            if (expected.empty()) {
                // a refusal of the input may say why
                if (c.status != 400) {
                    EXPECT_EQ(body(answer), "");
                }
            }
            else if (expected == "id") EXPECT_GT(id(answer), 0) << answer;
            else if (expected[0] == '=') EXPECT_EQ(body(answer), expected.substr(1));
            else EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed(expected).value().str());
            // The change must be visible to another connection as soon as the answer is there;
            // nothing is polled.
            EXPECT_EQ(values(c.query), c.expected);
            if (c.flag) expectNotice(before, c.flag);
            else expectNoNotice(before);
        }
    }
    // Joins two SQL expressions with a space, in the syntax of the engine, as || means OR in MySQL
    // by default. Calls can be nested: concat("a", concat("b", "c")) selects "a b c". An empty
    // column leaves two spaces in a row, or one at the start or end of the text.
    std::string concat(std::string const& a, std::string const& b) {
        return GetParam() == "mysql" ? "concat(" + a + ", ' ', " + b + ")" : a + " || ' ' || " + b;
    }
};

TEST_P(WebRulePosts, ResponseRules) {
    Testing::LogLines log;
    // Exactly 200 characters, the most a pattern may have; a later case adds one "x" and is
    // refused.
    std::string const pattern200 = std::string(199, 'x') + "y";
    std::string const row = "select " + concat(concat("domain", "pool_id"), concat("localip", concat("type", "final"))) +
                            " as v from response_patterns where name = ";
    // The four accepted patterns set the count that all refusals after them must leave at 4. A
    // domain sent as xn--bcher-kva.example is stored as bücher.example, and YES counts as final
    // like yes. Numbers are strict: 7x and 007 are both refused as a pool. The accepted link names
    // pattern 5 and action 2, which need not exist.
    check({
        // a local address wins over the pool, and is stored as sent
        {"/responsepattern", "localip=192.0.2.1&pool_id=7&pattern=550*&name=n1&matchtype=fnmatch", 200, "id",
         row + "'n1'", " -1 192.0.2.1 fnmatch 0", UpdateFlag::responses},
        {"/responsepattern", "domain=xn--bcher-kva.example&pool_id=7&pattern=p&name=n2&matchtype=exact&final=YES", 200,
         "id", row + "'n2'", "bücher.example 7  exact 1", UpdateFlag::responses},
        {"/responsepattern", "pattern=5%5Cd%5Cd.*&name=n3&matchtype=regex&final=yes&priority=4", 200, "id",
         row + "'n3'", " -1  regex 1", UpdateFlag::responses},
        {"/responsepattern", "pattern=" + pattern200 + "&name=n4&matchtype=substr", 200, "id",
         "select count(*) as v from response_patterns", "4", UpdateFlag::responses},
        // refused before anything is written
        {"/responsepattern", "pattern=" + pattern200 + "x&name=n5&matchtype=substr", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "pattern=p&name=n5&matchtype=Exact", 400, "", "select count(*) as v from response_patterns",
         "4", 0},
        {"/responsepattern", "pattern=p&name=n5", 400, "", "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "pattern=5(%5Cd&name=n5&matchtype=regex", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "pool_id=7x&pattern=p&name=n5&matchtype=exact", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "pool_id=007&pattern=p&name=n5&matchtype=exact", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "localip=host.example&pattern=p&name=n5&matchtype=exact", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        {"/responsepattern", "domain=bad%20domain&pattern=p&name=n5&matchtype=exact", 400, "",
         "select count(*) as v from response_patterns", "4", 0},
        // actions: every refusal is a 400
        {"/responseaction", "name=a1&action=addtag&tag=slow", 200, "id",
         "select action as v from response_actions where name = 'a1'", "addtag", UpdateFlag::responses},
        {"/responseaction", "name=a2", 400, "", "select count(*) as v from response_actions", "1", 0},
        {"/responseaction", "name=a2&action=nosuch", 400, "", "select count(*) as v from response_actions", "1", 0},
        {"/responseaction", "name=" + std::string(201, 'n') + "&action=addtag&tag=t", 400, "",
         "select count(*) as v from response_actions", "1", 0},
        // crosses: numbers all digits, not checked against the rows; a link without its
        // pattern or action (missing, 0 or no number) is refused
        {"/responsecross", "pattern=5&action=2x&priority=-3", 400, "=member \"action\" is no number from 1 to 2147483647",
         "select count(*) as v from response_patterns_actions", "0", 0},
        {"/responsecross", "pattern=5&action=2&priority=-3", 200, "id",
         "select " + concat("pattern_id", concat("action_id", "priority")) + " as v from response_patterns_actions",
         "5 2 -3", UpdateFlag::responses},
        {"/responsecross", "pattern=abc&action=2", 400, "=member \"pattern\" is no number from 1 to 2147483647",
         "select count(*) as v from response_patterns_actions", "1", 0},
        {"/responsecross", "action=2", 400, "=member \"pattern\" is required", "select count(*) as v from response_patterns_actions", "1",
         0},
        {"/responsecross", "pattern=5&action=0", 400, "=member \"action\" is no number from 1 to 2147483647",
         "select count(*) as v from response_patterns_actions", "1", 0},
        {"/responsecross", "id=1&pattern=5", 400, "=member \"action\" is required", "select count(*) as v from response_patterns_actions",
         "1", 0},
    });
    // The ids differ between engines, so they are looked up by name.
    int64_t first = std::stoll(values("select id as v from response_patterns where name = 'n1'"));
    // The query has no condition because exactly one action was accepted above.
    int64_t action = std::stoll(values("select id as v from response_actions"));
    // an update answers its id and changes the row
    std::size_t before = notices();
    // An update replaces the whole rule: the form leaves out the local address, so the stored one
    // is gone afterwards, and the pool stays at -1.
    std::string answer = postIn("/responsepattern", "id=" + std::to_string(first) +
                                                        "&pattern=x&name=n1&matchtype=substr&priority=9");
    EXPECT_EQ(id(answer), first) << answer;
    EXPECT_EQ(values(row + "'n1'"), " -1  substr 0");
    expectNotice(before, UpdateFlag::responses);
    before = notices();
    // Links two rows that do exist, so that the loader below has an action to attach to n1.
    answer = postIn("/responsecross", "pattern=" + std::to_string(first) + "&action=" + std::to_string(action));
    ASSERT_EQ(status(answer), 200) << answer;
    expectNotice(before, UpdateFlag::responses);
    // The link accepted earlier points to pattern 5 and action 2, not to rows made here; it goes
    // before the rules are loaded.
    run("delete from response_patterns_actions where pattern_id = 5");

    // the rows load as the snapshot loader loads them
    Tavolen::Sql::Connection reader{Tavolen::Sql::Dsn(dsn_)};
    Responses::Settings settings{&reader};
    // Each rule is flattened to one line of text, so that a difference shows all rules at once.
    // Priority, final mark and number of actions are included for n1 and n3, the ones where they
    // were set.
    std::vector<std::string> loaded;
    for (auto const& pattern : settings.patterns())
        if (pattern->name() == "n1" || pattern->name() == "n3")
            loaded.push_back(pattern->name() + " " + pattern->pattern() + " " + std::to_string(pattern->priority()) +
                             (pattern->final() ? " final " : " ") + std::to_string(pattern->actions().size()));
        else
            loaded.push_back(pattern->name() + " " + pattern->pattern());
    // The order in which the loader returns the rules isn't the subject here, so it is taken out
    // of the comparison.
    std::sort(loaded.begin(), loaded.end());
    // n1 shows the update (pattern x, priority 9) and its one linked action; n3 shows the decoded
    // regex, priority 4, the final mark and no action.
    EXPECT_EQ(loaded, (std::vector<std::string>{"n1 x 9 1", "n2 p", "n3 5\\d\\d.* 4 final 0", "n4 " + pattern200}));
    ASSERT_EQ(settings.actions().size(), 1u);
    // The loaded actions are keyed by their row id.
    EXPECT_EQ(settings.actions().begin()->first, action);
}

// the new order becomes visible in one commit with one notice; positions are ids by the
// rules of the list, and a list beyond the bound changes nothing
TEST_P(WebRulePosts, ReorderingIsOneTransaction) {
    // The ids have gaps and the priorities are far from any position in a list, so an untouched
    // row is easy to tell from a reordered one.
    run("insert into response_patterns (id, pattern, type, priority) values (5, 'a', 'exact', 50), "
        "(9, 'b', 'exact', 90), (12, 'c', 'exact', 120), (13, 'd', 'exact', 130)");
    // Sorted by id and not by priority, so the text keeps its layout and just the numbers move.
    std::string const order = "select " + concat("id", "priority") + " as v from response_patterns order by id";
    struct Reorder {
        std::string ids;
        std::string expected;
        bool notice;
    };
    // Each case starts from what the one before left. The first list is [12, 5, "9"]: 12 gets 0, 5
    // gets 1, and the quoted 9 counts as a number and gets 2, while 13 keeps 130. In [13.9, true]
    // the fraction is cut, so 13 gets 0, and `true` meets none of the four rows. Lists with no
    // entry, or no list at all, are answered with 200 but announce nothing. The object has
    // entries, so a notice is sent although no row changes.
    std::vector<Reorder> const cases = {
        {"%5B12%2C%205%2C%20%229%22%5D", "5 1|9 2|12 0|13 130", true},
        {"%5B13.9%2C%20true%5D", "5 1|9 2|12 0|13 0", true},
        {"%7B%7D", "5 1|9 2|12 0|13 0", false},
        {"abc", "5 1|9 2|12 0|13 0", false},
        {"", "5 1|9 2|12 0|13 0", false},
        // an object's members run with id 0
        {"%7B%22a%22%3A%2013%2C%20%22b%22%3A%205%7D", "5 1|9 2|12 0|13 0", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ids);
        std::size_t before = notices();
        std::string answer = postIn("/responsepatterns", "ids=" + c.ids);
        // Unreadable lists get a 200 as well, so the notice and the rows are what tells the cases
        // apart.
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(body(answer), "");
        EXPECT_EQ(values(order), c.expected);
        if (c.notice) expectNotice(before, UpdateFlag::responses);
        else expectNoNotice(before);
    }
    // at the bound, and one beyond
    std::string list = "[";
    // Builds the longest accepted list without its closing bracket: 13, then 9, then zeros that
    // meet no row. The caller closes it with "]" or adds one more entry first.
    for (std::size_t i = 0; i < Web::maxOrderIds; ++i) list += (i ? "," : "") + std::to_string(i < 2 ? 13 - 4 * i : 0);
    std::size_t before = notices();
    // The same list for the links shows that this handler shares the bound; the patterns keep
    // their order.
    ASSERT_EQ(status(postIn("/responsecrosses", "ids=" + list + "]")), 200);
    expectNotice(before, UpdateFlag::responses);
    before = notices();
    // One entry too many refuses the whole list. Had its start been applied, row 9 would have
    // moved from 2 to 1.
    EXPECT_EQ(status(postIn("/responsepatterns", "ids=" + list + ",9]")), 400);
    EXPECT_EQ(values(order), "5 1|9 2|12 0|13 0");
    expectNoNotice(before);
    before = notices();
    ASSERT_EQ(status(postIn("/responsepatterns", "ids=" + list + "]")), 200);
    // At the bound the list takes effect: 13 gets 0, which it already had, and 9 gets 1. Rows 5
    // and 12 aren't listed and stay.
    EXPECT_EQ(values(order), "5 1|9 1|12 0|13 0");
    expectNotice(before, UpdateFlag::responses);

    // a position the database refuses keeps its order; the others still change
    if (GetParam() == "sqlite") {
        // raise(abort) undoes the failing statement alone and leaves the transaction open, so the
        // other positions can still be written.
        run("create trigger refuse_order before update on response_patterns when old.id = 9 begin select "
            "raise(abort, 'refused by the test'); end");
    } else if (GetParam() == "postgresql") {
        // PostgreSQL needs a function for its trigger. An error there blocks all further
        // statements of the transaction until a rollback to a savepoint or of the whole, so on
        // this engine the case also shows that the handler recovers between two positions.
        run("create or replace function refuse_order() returns trigger language plpgsql as $$ begin raise "
            "exception 'refused by the test'; end $$");
        run("create trigger refuse_order before update on response_patterns for each row when (old.id = 9) "
            "execute function refuse_order()");
    } else {
        // MySQL signals an error from inside the trigger; state 45000 is the general one for
        // conditions raised by a user.
        run("create trigger refuse_order before update on response_patterns for each row begin if old.id = 9 then "
            "signal sqlstate '45000' set message_text = 'refused by the test'; end if; end");
    }
    before = notices();
    ASSERT_EQ(status(postIn("/responsepatterns", "ids=[9,13,5]")), 200);
    // Row 9 stood first in the list and would have got 0, but keeps 1. The others get their
    // positions as if it had succeeded: 13 gets 1 and 5 gets 2; 12 isn't listed.
    EXPECT_EQ(values(order), "5 2|9 1|12 0|13 1");
    expectNotice(before, UpdateFlag::responses);
    // The trigger has to go before the function it calls, and PostgreSQL wants the table named
    // too. Left in place, it would refuse any later update of row 9.
    if (GetParam() == "postgresql") {
        run("drop trigger refuse_order on response_patterns");
        run("drop function refuse_order()");
    } else {
        run("drop trigger refuse_order");
    }
}

TEST_P(WebRulePosts, RewriteRules) {
    Testing::LogLines log;
    // Taken before the first post, as the lower bound for the precedence of every trigger made
    // here.
    int64_t const start = time(nullptr);
    // Yields pool, address, domain, final, enabled and until; the callers append the quoted name.
    // The doubled space in the expected texts is an empty domain.
    std::string const trigger = "select " + concat(concat("pool_id", "ip_from"), concat(concat("domain", "final"),
                                                                                       concat("enabled", "until"))) +
                                " as v from rewrite_triggers where name = ";
    // Here too a local address wins over the pool, which becomes -1, but unlike in the response
    // rules it is stored in its short form: 2001:0db8:...:0001 turns into 2001:db8::1. Without one
    // the column holds 0.0.0.0. A trigger is enabled unless the form says otherwise, and an
    // `until` of 0 means that none was given.
    check({
        {"/rewritetrigger", "name=t1&localip=2001:0db8:0000:0000:0000:0000:0000:0001&pool_id=3&tag=x", 200, "id",
         trigger + "'t1'", "-1 2001:db8::1  0 1 0", UpdateFlag::rewrites},
        {"/rewritetrigger", "name=t2&domain=xn--bcher-kva.example&final=on&enabled=no&until=4102444800", 200, "id",
         trigger + "'t2'", "-1 0.0.0.0 bücher.example 1 0 4102444800", UpdateFlag::rewrites},
        {"/rewritetrigger", "name=t3&pool_id=2", 200, "id", trigger + "'t3'", "2 0.0.0.0  0 1 0", UpdateFlag::rewrites},
        {"/rewritetrigger", "name=t4&pool_id=2.5", 400, "", "select count(*) as v from rewrite_triggers", "3", 0},
        {"/rewritetrigger", "name=t4&tag=" + std::string(201, 't'), 400, "",
         "select count(*) as v from rewrite_triggers", "3", 0},
    });
    // Filled in the order t1, t2, t3, so ids[0] stands for t1 in all requests below.
    std::vector<std::string> ids;
    for (char const* name : {"t1", "t2", "t3"})
        ids.push_back(values(std::string("select id as v from rewrite_triggers where name = '") + name + "'"));
    // new triggers sort last: their precedence is the time they were made
    for (auto const& row : ids)
        EXPECT_GE(std::stoll(values("select precedence as v from rewrite_triggers where id = " + row)), start);
    std::size_t before = notices();
    // The encoded list is [t3, t1, t2], which gives them the precedences 0, 1 and 2 in place of
    // their times.
    ASSERT_EQ(status(postIn("/rewritetriggers", "ids=%5B" + ids[2] + "%2C" + ids[0] + "%2C" + ids[1] + "%5D")), 200);
    expectNotice(before, UpdateFlag::rewrites);
    EXPECT_EQ(values("select name as v from rewrite_triggers order by precedence"), "t3|t1|t2");
    // a change keeps the precedence
    before = notices();
    // This also disables t1; it has to be enabled again before the rules are loaded at the end.
    EXPECT_EQ(id(postIn("/rewritetrigger", "id=" + ids[0] + "&name=t1&enabled=0")), std::stoll(ids[0]));
    EXPECT_EQ(values("select precedence as v from rewrite_triggers where name = 't1'"), "1");
    expectNotice(before, UpdateFlag::rewrites);

    // A condition needs both its trigger and its type. The regex "(" doesn't compile and "glob" is
    // no accepted kind of pattern, so the count stays at 1 until a valid one makes it 2. An action
    // needs a known name and a trigger; the one stored belongs to t1 and carries the password that
    // the next step must keep.
    check({
        {"/rewritecondition", "type=subject-contains&value=x", 400, "",
         "select count(*) as v from rewrite_conditions", "0", 0},
        {"/rewritecondition", "trigger_id=" + ids[0], 400, "", "select count(*) as v from rewrite_conditions", "0", 0},
        {"/rewritecondition", "trigger_id=" + ids[0] + "&type=subject-contains&value=offer", 200, "id",
         "select type as v from rewrite_conditions", "subject-contains", UpdateFlag::rewrites},
        {"/rewritecondition", "trigger_id=" + ids[0] + "&type=json-property-matches&property=%2Fa&pattern-type=regex&pattern=(",
         400, "", "select count(*) as v from rewrite_conditions", "1", 0},
        {"/rewritecondition", "trigger_id=" + ids[0] + "&type=json-property-matches&property=%2Fa&pattern-type=glob&pattern=x",
         400, "", "select count(*) as v from rewrite_conditions", "1", 0},
        {"/rewritecondition", "trigger_id=" + ids[0] + "&type=json-property-matches&property=%2Fa&pattern-type=regex&pattern=a.*",
         200, "id", "select count(*) as v from rewrite_conditions", "2", UpdateFlag::rewrites},
        {"/rewriteaction", "trigger_id=" + ids[0] + "&action=nosuch", 400, "",
         "select count(*) as v from rewrite_actions", "0", 0},
        {"/rewriteaction", "action=addtag&tag=t", 400, "", "select count(*) as v from rewrite_actions", "0", 0},
        {"/rewriteaction",
         "trigger_id=" + ids[0] + "&action=smarthost&hostname=relay.example&port=25&username=u&password=hunter2", 200,
         "id", "select action as v from rewrite_actions", "smarthost", UpdateFlag::rewrites},
    });

    // saved back from the view with the mask: the trigger, the precedence and the password stay
    std::string action = values("select id as v from rewrite_actions");
    // Kept for comparison: the update must leave this value, whatever it is.
    std::string precedence = values("select precedence as v from rewrite_actions");
    before = notices();
    // The form differs from the stored action in several ways at once: it names t2 as its trigger,
    // brings "xxxx" for the password, a new host and port, and a begin.
    std::string answer = postIn("/rewriteaction", "id=" + action + "&trigger_id=" + ids[1] +
                                                      "&action=smarthost&hostname=relay2.example&port=26&username=u&"
                                                      "password=xxxx&begin_date=2100-01-01&begin_time=00%3A00%3A00");
    ASSERT_EQ(status(answer), 200) << answer;
    expectNotice(before, UpdateFlag::rewrites);
    // The trigger is still t1 although t2 was sent. The begin is read as UTC: midnight of
    // 2100-01-01 is 4102444800.
    EXPECT_EQ(values("select " + concat("trigger_id", concat("precedence", "begin")) + " as v from rewrite_actions"),
              ids[0] + " " + precedence + " 4102444800");
    // The settings of an action are stored as one JSON object in the column `value`.
    Tavolen::JSON::Value stored = Tavolen::JSON::Parsed(values("select value as v from rewrite_actions")).value();
    EXPECT_EQ(stored.get("password").str(), "hunter2");
    // The new host proves that the update did write the object, so the kept password isn't just a
    // sign of an ignored request.
    EXPECT_EQ(stored.get("hostname").str(), "relay2.example");
    // The password was sent in clear by the first post, and the log covers the whole test.
    EXPECT_EQ(log.all().find("hunter2"), std::string::npos);

    // with t1 enabled again: t3, then t1 with its conditions and its action
    run("update rewrite_triggers set enabled = 1 where id = " + ids[0]);
    // Opened after the last change; the loaders read the tables as they are now.
    Tavolen::Sql::Connection reader{Tavolen::Sql::Dsn(dsn_)};
    // Must be declared before the settings, which are built with it, and so it also outlives them.
    Local::Pools pools(&reader);
    Rewrites::Settings settings(&reader, pools);
    // Two of three: t2 was stored with enabled=no and isn't loaded. The order is that of the
    // precedence, t3 before t1.
    ASSERT_EQ(settings.triggers().size(), 2u);
    EXPECT_TRUE(settings.triggers()[0]->actions().empty());
    // The action is loaded with t1 although its begin lies far ahead.
    EXPECT_EQ(settings.triggers()[1]->actions().size(), 1u);
}

TEST_P(WebRulePosts, MxAndFloodPatterns) {
    Testing::LogLines log;
    // 2 + 63 + 1 + 63 + 1 + 58 + 12 = 200 characters, with no label above the DNS limit of 63, so
    // that the total length is all that is at its bound.
    std::string const mx200 = "*." + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(58, 'c') +
                              ".example.com";
    // If the bound changes, this fails first and says that the text above has to be adapted,
    // before the cases fail in less obvious ways.
    ASSERT_EQ(mx200.size(), Web::maxRulePattern);
    // The columns come in this order: messages per domain, features time, connect and TLS
    // time-outs, queue limit, pause, duration and flags; callers append the quoted name.
    std::string const limits = "select " +
                               concat(concat("domain_maxmessages", "connection_featurestime"),
                                      concat(concat("timeout_connect", "timeout_tls"),
                                             concat(concat("maxqueue", "pause"), concat("duration", "flags")))) +
                               " as v from flood_responses where name = ";
    // Two MX patterns exist before; two new ones make 4, while the change of id 1 moves that row
    // to group 2 and adds none. A pattern needs an existing kind of group number, so 0 and none
    // are refused, and *.com and localhost are refused as patterns. For flood patterns a sent 0
    // differs from an absent field: f2 sends timeout_connect=0 and maxqueue=0 and stores 0, where
    // f1 stores -1.
    check({
        {"/mxpatterngroups", "name=g3", 200, "id", "select name as v from mx_pattern_groups where name = 'g3'", "g3",
         UpdateFlag::mxpatterngroups},
        {"/mxpatterngroups", "id=2&name=renamed", 200, "{\"id\":2}",
         "select name as v from mx_pattern_groups order by id", "m1|renamed|g3", UpdateFlag::mxpatterngroups},
        {"/mxpatterns", "pattern=*.mx.example.com&group=2", 200, "id",
         "select " + concat("group_id", "pattern") + " as v from mx_patterns where group_id = 2 order by id",
         "2 *.b.example|2 *.mx.example.com", UpdateFlag::mxpatterngroups},
        {"/mxpatterns", "id=1&pattern=*.*.example.org&group=2", 200, "{\"id\":1}",
         "select pattern as v from mx_patterns where id = 1", "*.*.example.org", UpdateFlag::mxpatterngroups},
        {"/mxpatterns", "pattern=" + mx200 + "&group=1", 200, "id", "select count(*) as v from mx_patterns", "4",
         UpdateFlag::mxpatterngroups},
        {"/mxpatterns", "pattern=a" + mx200 + "&group=1", 400, "", "select count(*) as v from mx_patterns", "4", 0},
        {"/mxpatterns", "pattern=*.com&group=2", 400, "", "select count(*) as v from mx_patterns", "4", 0},
        {"/mxpatterns", "pattern=localhost&group=2", 400, "", "select count(*) as v from mx_patterns", "4", 0},
        {"/mxpatterns", "pattern=*.mx.example.com&group=0", 400, "", "select count(*) as v from mx_patterns", "4", 0},
        {"/mxpatterns", "pattern=*.mx.example.com", 400, "", "select count(*) as v from mx_patterns", "4", 0},
        {"/mxpatterns", "id=-4&pattern=*.mx.example.com&group=1", 400, "", "select count(*) as v from mx_patterns",
         "4", 0},
        // flood patterns: absent limits 0, absent time-outs -1
        {"/pattern", "pattern=421*&name=f1&type=fnmatch", 200, "id", limits + "'f1'", "0 0 -1 -1 -1 0 0 0",
         UpdateFlag::capacities},
        {"/pattern",
         "pattern=too%20fast&name=f2&type=substr&timeout_connect=0&domain_maxmessages=7&maxqueue=0&pause=60&"
         "duration=3600&timeout_means_delivered=1&retry_bind_errors=1",
         200, "id", limits + "'f2'", "7 0 0 -1 0 60 3600 -127", UpdateFlag::capacities},
        {"/pattern", "pattern=x&name=f3&type=exact", 400, "", "select count(*) as v from flood_responses", "2", 0},
        {"/pattern", "pattern=%5B&name=f3&type=regex", 400, "", "select count(*) as v from flood_responses", "2", 0},
        {"/pattern", "pattern=x&name=f3&type=regex&security=" + std::string(21, 's'), 400, "",
         "select count(*) as v from flood_responses", "2", 0},
        {"/pattern", "pattern=4%5Cd%5Cd%20.*&name=f3&type=regex&security=Verified", 200, "id",
         "select count(*) as v from flood_responses", "3", UpdateFlag::capacities},
    });
    EXPECT_EQ(values("select meaningful as v from flood_responses where name = 'f2'"), "-127");
    Tavolen::Sql::Connection reader{Tavolen::Sql::Dsn(dsn_)};
    Local::MxPatternGroups groups{&reader};
    // Collected by group id first, as the checks below don't depend on the order of the groups.
    std::map<uint64_t, std::string> names;
    std::map<uint64_t, std::set<std::string>> patterns;
    // Reads what the loader makes of the groups and keeps their names and patterns.
    for (auto const& group : groups) {
        names[group.id()] = group.name();
        patterns[group.id()] = group.patterns();
    }
    EXPECT_EQ(names[2], "renamed");
    // Used for the failure messages, to show what a group really holds.
    auto listed = [&](uint64_t id) {
        std::string out;
        for (auto const& pattern : patterns[id]) out += pattern + " ";
        return out;
    };
    // Both must be in group 2: one was posted there, the other was moved there by the change of
    // row 1.
    EXPECT_TRUE(patterns[2].count("*.*.example.org") && patterns[2].count("*.mx.example.com")) << listed(2);
    EXPECT_TRUE(patterns[1].count(mx200)) << listed(1);
    // The id of g3 was given by the engine, so the group is found by its name, which must occur
    // once.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto const& item) { return item.second == "g3"; }), 1);

    // the flood responses, each found by the rule of its type
    Capacity::ReducedSettings flood{reader};
    EXPECT_EQ(flood.size(), 3u);
    // The first two replies also fit the regex of f3, 4\d\d .*, but f1 and f2 have to be found for
    // them; the third fits f3 alone.
    struct {
        char const* reply;
        char const* name;
    } const replies[] = {{"421 come back later", "f1"}, {"450 too fast for us", "f2"}, {"452 busy now", "f3"}};
    for (auto const& c : replies) {
        Capacity::Reduced const* found = flood.match(c.reply);
        // No match gives a null pointer, which is shown as "none" and not followed.
        EXPECT_EQ(found ? found->name : "none", c.name) << c.reply;
    }
    // The bare text has no reply code, so f3 can't match it and f2 is found by its substring.
    Capacity::Reduced const* f2 = flood.match("too fast");
    // Fatal, because the lines below follow the pointer.
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->pause, 60);
    EXPECT_EQ(f2->duration, 3600);
}

// Each engine runs all tests of the class; the strings are the ones that the fixture compares with
// GetParam().
INSTANTIATE_TEST_SUITE_P(Engines, WebRulePosts, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

// the testers answer on the web thread without the database: one engine is enough
class WebMatchPosts : public WebRulePosts {};

// Goes through the testers with a table of its own instead of check(), as there are no rows or
// notices to compare. In the answers `valid` says whether the pattern could be tried at all, and
// `match` is false whenever it wasn't.
TEST_P(WebMatchPosts, TestersAnswerAtOnce) {
    struct Case {
        char const* path;
        std::string form;
        // the body, or "" for a 400
        char const* answer;
    };
    // The longest input that is still tried; the cases add one letter to pass the bound.
    std::string const longInput = std::string(Web::maxMatchInput, 'a');
    // Letter case is ignored in all types, and an unknown type is treated as a regex. A regex must
    // cover the whole input: 5\d\d doesn't match "550 mailbox unavailable", 5\d\d.* does. A
    // missing input is valid but no match, a missing pattern isn't valid. For the product bound,
    // 64 * 128 = 8192 is tried and 64 * 129 = 8256 isn't. In an MX pattern the star stands for one
    // label, so mx1.eu.mail.example.com doesn't fit *.mail.example.com.
    std::vector<Case> const cases = {
        {"/match", "type=EXACT&pattern=hello&input=Hello", R"({"valid":true,"match":true})"},
        {"/match", "type=exact&pattern=hello", R"({"valid":true,"match":false})"},
        {"/match", "type=regex&pattern=5%5Cd%5Cd&input=550%20mailbox%20unavailable", R"({"valid":true,"match":false})"},
        {"/match", "type=foo&pattern=5%5Cd%5Cd.*&input=550%20mailbox%20unavailable", R"({"valid":true,"match":true})"},
        {"/match", "type=regex&pattern=MAILBOX.*&input=mailbox%20full", R"({"valid":true,"match":true})"},
        {"/match", "type=regex&pattern=(&input=x", R"({"valid":false,"match":false})"},
        {"/match", "type=regex&pattern=x", R"({"valid":true,"match":false})"},
        {"/match", "pattern=x&input=x", R"({"valid":false,"match":false})"},
        {"/match", "type=exact&input=x", R"({"valid":false,"match":false})"},
        {"/match", "type=substr&pattern=&input=x", R"({"valid":true,"match":true})"},
        {"/match", "type=Substr&pattern=FULL&input=mailbox%20full", R"({"valid":true,"match":true})"},
        {"/match", "type=fnmatch&pattern=4*%20RATE*&input=421%20rate%20limited", R"({"valid":true,"match":true})"},
        {"/match", "type=fnmatch&pattern=4*&input=550", R"({"valid":true,"match":false})"},
        // the bounds: a longer pattern or input, or more wildcards, is not tried
        {"/match", "type=substr&pattern=a&input=" + longInput, R"({"valid":true,"match":true})"},
        {"/match", "type=substr&pattern=a&input=" + longInput + "a", R"({"valid":false,"match":false})"},
        {"/match", "type=substr&pattern=" + std::string(Web::maxMatchPattern, 'a') + "&input=a",
         R"({"valid":true,"match":false})"},
        {"/match", "type=substr&pattern=" + std::string(Web::maxMatchPattern + 1, 'a') + "&input=a",
         R"({"valid":false,"match":false})"},
        {"/match", "type=fnmatch&pattern=*a*a*a&input=aaa", R"({"valid":true,"match":true})"},
        // the shell matcher is linear: any number of wildcards, a 4 KiB input
        {"/match", "type=fnmatch&pattern=*a*a*a*a*a*a*a*a*b&input=" + std::string(4096, 'a') + "b",
         R"({"valid":true,"match":true})"},
        {"/match", "type=fnmatch&pattern=" + std::string(Web::maxMatchPattern, '*') + "&input=x",
         R"({"valid":true,"match":true})"},
        {"/match", "type=exact&pattern=" + std::string(300, 'a') + "&input=" + std::string(300, 'A'),
         R"({"valid":true,"match":true})"},
        // a regular expression within its own bounds: pattern bytes, input bytes, their product
        {"/match", "type=regex&pattern=" + std::string(Web::maxMatchRegex, 'a') + "&input=a",
         R"({"valid":true,"match":false})"},
        {"/match", "type=regex&pattern=" + std::string(Web::maxMatchRegex + 1, 'a') + "&input=a",
         R"({"valid":false,"match":false})"},
        {"/match", "type=regex&pattern=a*&input=" + std::string(Web::maxMatchRegexInput, 'a'),
         R"({"valid":true,"match":true})"},
        {"/match", "type=regex&pattern=a*&input=" + std::string(Web::maxMatchRegexInput + 1, 'a'),
         R"({"valid":false,"match":false})"},
        {"/match", "type=regex&pattern=" + std::string(64, 'a') + "&input=" + std::string(128, 'a'),
         R"({"valid":true,"match":false})"},
        {"/match", "type=regex&pattern=" + std::string(64, 'a') + "&input=" + std::string(129, 'a'),
         R"({"valid":false,"match":false})"},
        {"/mxpatternmatch", "hostname=mx1.mail.example.com&pattern=*.mail.example.com", R"({"valid":true,"match":true})"},
        {"/mxpatternmatch", "hostname=MX1.Mail.Example.com&pattern=*.mail.example.com", R"({"valid":true,"match":true})"},
        {"/mxpatternmatch", "hostname=mx1.eu.mail.example.com&pattern=*.mail.example.com",
         R"({"valid":true,"match":false})"},
        {"/mxpatternmatch", "pattern=*.mail.example.com", R"({"valid":true,"match":false})"},
        {"/mxpatternmatch", "hostname=mx1.example.com&pattern=localhost", R"({"valid":false,"match":false})"},
        {"/mxpatternmatch", "hostname=mx1.example.com&pattern=*a*a*a*.example.com", R"({"valid":false,"match":false})"},
        {"/mxpatternmatch", "hostname=mx%201.example.com&pattern=*.example.com", ""},
        {"/mxpatternmatch", "hostname=" + std::string(1001, 'h') + "&pattern=*.example.com", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.form.substr(0, 100));
        std::string answer = postIn(c.path, c.form);
        // An empty text marks the cases where the host name itself is refused with a 400; a
        // pattern that can't be used is still answered with 200.
        if (*c.answer) {
            ASSERT_EQ(status(answer), 200) << answer;
            EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed(c.answer).value().str());
        } else {
            EXPECT_EQ(status(answer), 400) << answer;
        }
    }
    // The same form without the cookie: the testers need a login although they read no data.
    EXPECT_EQ(status(stage_->send("POST", "/match", "content-type: application/x-www-form-urlencoded\r\n",
                                  "type=exact&pattern=a&input=a")),
              401);
}

// patterns that backtrack without end, at the bounds, answer in well under the client's
// patience: the engine's own effort limit (or the wildcard bound) ends them
TEST_P(WebMatchPosts, PathologicalPatternsEndQuickly) {
    // The closing "b" is what makes this costly: the run of a's nearly matches, so a backtracking
    // engine tries many ways to split it before it fails.
    std::string const input = std::string(Web::maxMatchRegexInput - 1, 'a') + "b";
    // The same shape at the larger bound that applies to the wildcard matcher.
    std::string const large = std::string(Web::maxMatchInput - 1, 'a') + "b";
    // Repeats within repeats, as many as fit. The loop adds 5 characters while 8 are still free,
    // so with the 3 of the ending the pattern stays at least one below the bound. The "c" doesn't
    // occur in the input, so no attempt can succeed.
    std::string nested = "(";
    while (nested.size() + 8 < Web::maxMatchRegex) nested += "(a*)*";
    nested += ")*c";
    // Many stars, each followed by a letter that the input has in plenty, and a last "c" that it
    // lacks; the length again stays below the bound.
    std::string stars;
    while (stars.size() + 3 < Web::maxMatchPattern) stars += "*a";
    stars += "c";
    // Keeps the end of the input, with its "b", and cuts it so that pattern length times input
    // length is within the cost bound. If that bound were 8192 and the pattern 100 long, 81
    // characters would remain (8100). The quotient must not exceed the size of the input, or the
    // unsigned start would wrap around and substr would throw.
    std::string const shortInput = input.substr(input.size() - Web::maxMatchRegexCost / nested.size());
    // The first pattern is (a+)+$; the plus signs are encoded because a bare "+" in a form means a
    // space.
    for (std::string const& form : {"type=regex&pattern=(a%2B)%2B%24&input=" + input,
                                     "type=regex&pattern=" + nested + "&input=" + shortInput,
                                     "type=fnmatch&pattern=" + stars + "&input=" + large}) {
        SCOPED_TRACE(form.substr(0, 60));
        // A steady clock, so a correction of the system time can't distort the measurement.
        auto begin = std::chrono::steady_clock::now();
        std::string answer = postIn("/match", form);
        auto took = std::chrono::steady_clock::now() - begin;
        // A pattern that is given up on still gets a regular answer, not an error or a dropped
        // connection.
        ASSERT_EQ(status(answer), 200) << answer;
        // Nothing here can match, so false is right both when the search runs to its end and when
        // a limit stops it.
        EXPECT_FALSE(json(answer).get("match").boolean()) << answer;
        // Covers the whole round trip of the request. The limit is wide, to leave room for slow
        // machines, yet far below what an unbounded search would take.
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

// Registers just the tests written for this class; those of its base class aren't run a second
// time.
INSTANTIATE_TEST_SUITE_P(Engines, WebMatchPosts, ::testing::Values("sqlite"), SqlTesting::engineName);

} // namespace
