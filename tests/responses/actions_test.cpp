// The response actions on their own: how each reads its stored value, what it does to
// the message, the result and the next attempt, and, through a real saver on SQLite,
// the pauses and suppressions it queues.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "config/sections/rabbit.h"
#include "database/saver.h"
#include "database/tables.h"
#include "email/message/options.h"
#include "fixture.h"
#include "responses/action.h"
#include "result/base.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "status/core/clock.h"

namespace {

using Tavolen::JSON::Value;

// Malformed text does not throw here: RowsThatBuildNoAction passes "{broken" through it and still
// gets an action built on null.
Value json(char const* text) { return Tavolen::JSON::parse(text, 0); }

// rows of response_actions come from a query, so that the actions read them as the
// loader hands them over
class Actions : public ::testing::Test {
protected:
    // The database file lies inside the temporary directory, so the directory must exist before
    // the DSN is formed and the DSN before the connection opens.
    Actions() : dsn_("sqlite://" + dir_.path() + "/test.db"), db_(dsn_) {}

    // Selects three literals without touching a table, so no schema has to be created first. The
    // keyword goes in quoted, so odd ones such as "retry " reach the action unchanged. The row is
    // returned by value while the result set it came from ends with the function, so a row has to
    // stay readable on its own.
    Tavolen::Sql::Row row(std::string const& keyword, int id = 7) {
        std::string query = "select " + std::to_string(id) + " as id, 'name' as name, " + db_.quote(keyword) + " as action";
        Tavolen::Sql::Rows rows(&db_, query.data(), query.size());
        return *rows.begin();
    }
    // The row carries id, name and keyword; the value travels beside it as parsed JSON. Callers
    // meet three outcomes: an action, a null pointer for an unknown keyword, and an exception for
    // a value the action refuses.
    std::shared_ptr<Responses::Action> make(std::string const& keyword, char const* value, int id = 7) {
        return Responses::makeAction(row(keyword, id), json(value));
    }

    // Declaration order matters: members are built from top to bottom and destroyed in reverse, so
    // the connection goes before the directory that holds its file.
    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_;
    Tavolen::Sql::Connection db_;
};

// Gives the attempt's result as an object of its own. The result document that an action may edit
// is passed to apply separately, so a test can make the two differ or leave the document out.
Result::Base failure(char const* document) { return Result::Base(json(document)); }

// All fields but the keyword are JSON texts. An expected text describes the whole document after
// the action, so an edit that strays into the other document fails the case as well.
struct Case {
    char const* keyword;
    char const* value;
    char const* message;
    char const* result;
    char const* expectedMessage;
    char const* expectedResult;
};

TEST_F(Actions, EditMessageAndResultDocuments) {
    Case const cases[] = {
        {"setresultproperty", R"({"property": "fatal", "value": true})", "{}", "{}", "{}", R"({"fatal": true})"},
        {"unsetresultproperty", R"({"property": "missing"})", "{}", R"({"code": 550})", "{}", R"({"code": 550})"},
        {"unsetresultproperty", R"({"property": "code"})", "{}", R"({"code": 550})", "{}", "{}"},
        {"setproperty", R"({"property": "delivery.tries", "value": 3})", "{}", "{}", R"({"delivery": {"tries": 3}})", "{}"},
        {"setproperty", R"({"property": "/a~1b", "value": "x"})", "{}", "{}", R"({"a/b": "x"})", "{}"},
        {"setproperty", R"({"property": "", "value": 1})", R"({"a": 2})", "{}", R"({"a": 2, "": 1})", "{}"},
        {"setproperty", R"({"property": "/x//y", "value": 1})", R"({"x": {"": 5}})", "{}", R"({"x": {"": {"y": 1}}})", "{}"},
        {"setproperty", R"({"property": "list.-", "value": 1})", R"({"list": [0]})", "{}", R"({"list": [0, 1]})", "{}"},
        // an absent property is the text "null", an absent value null
        {"setproperty", "{}", "{}", "{}", R"({"null": null})", "{}"},
        {"unsetproperty", R"({"property": "a.b"})", R"({"a": {"b": 1, "c": 2}})", "{}", R"({"a": {"c": 2}})", "{}"},
        {"patch", R"({"patch": [{"op": "test", "path": "/x", "value": 2}, {"op": "add", "path": "/y", "value": 1}]})",
         R"({"x": 1})", "{}", R"({"x": 1})", "{}"},
        {"patch", R"({"patch": [{"op": "test", "path": "/x", "value": 1}, {"op": "add", "path": "/y", "value": 1}]})",
         R"({"x": 1})", "{}", R"({"x": 1, "y": 1})", "{}"},
        {"patchresult", R"({"patch": [{"op": "replace", "path": "/code", "value": 421}]})", "{}", R"({"code": 550})", "{}",
         R"({"code": 421})"},
        {"addip", R"("10.0.0.1;10.0.0.2")", R"({"ips": ["10.0.0.2"]})", "{}", R"({"ips": ["10.0.0.2", "10.0.0.1"]})", "{}"},
        {"addip", R"({"ipaddress": "10.0.0.1,,2001:DB8::1"})", "{}", "{}", R"({"ips": ["10.0.0.1", "2001:db8::1"]})", "{}"},
        {"addip", R"("10.0.0.1")", R"({"ips": "10.0.0.9"})", "{}", R"({"ips": ["10.0.0.1"]})", "{}"},
        {"removeip", R"("10.0.0.0/24")", R"({"ips": ["10.0.0.1", "10.0.1.1", "10.0.0.7", "::1"]})", "{}",
         R"({"ips": ["10.0.1.1", "::1"]})", "{}"},
        {"removeip", "{}", R"({"ips": ["10.0.0.1", "::1", "192.0.2.1"]})", "{}", R"({"ips": ["::1"]})", "{}"},
        {"removeip", R"({"iprange": "0.0.0.0"})", R"({"ips": ["10.0.0.1", "::1"]})", "{}", R"({"ips": ["::1"]})", "{}"},
        {"removeip", R"("10.0.0.5/")", R"({"ips": ["10.0.0.5", "10.0.0.6"]})", "{}", R"({"ips": ["10.0.0.6"]})", "{}"},
        {"removeip", R"("::ffff:10.0.0.0/24")", R"({"ips": ["10.0.0.1", "::ffff:10.0.0.2", "10.0.1.1"]})", "{}",
         R"({"ips": ["10.0.1.1"]})", "{}"},
        {"removeip", R"("2001:db8::/32")", R"({"ips": ["2001:db8::1", "10.0.0.1"]})", "{}", R"({"ips": ["10.0.0.1"]})", "{}"},
        // elements that are no addresses stay, and the walk goes on behind them
        {"removeip", R"("10.0.0.0/8")", R"({"ips": ["bogus", 5, "10.1.1.1", "10.2.2.2"]})", "{}",
         R"({"ips": ["bogus", 5]})", "{}"},
        {"removeip", R"("10.0.0.0/8")", R"({"ips": "10.1.1.1"})", "{}", R"({"ips": "10.1.1.1"})", "{}"},
        {"addtag", R"({"tag": "a"})", R"({"tags": ["a"]})", "{}", R"({"tags": ["a"]})", "{}"},
        {"addtag", R"({"tag": "a"})", R"({"tags": {"a": 1}})", "{}", R"({"tags": ["a"]})", "{}"},
        {"removetag", R"({"tag": "a"})", R"({"tags": ["a", "b", "a"]})", "{}", R"({"tags": ["b"]})", "{}"},
        {"removetag", R"({"tag": "a"})", R"({"tags": "a"})", "{}", R"({"tags": "a"})", "{}"},
        {"setpool", R"({"pool": "bulk"})", R"({"pool": "main"})", "{}", R"({"pool": "bulk"})", "{}"},
        {"unsetpool", "null", R"({"pool": "main", "x": 1})", "{}", R"({"x": 1})", "{}"},
    };
    for (auto const& c : cases) {
        // Names the case in the failure output, as all of them share the same assertions below.
        SCOPED_TRACE(std::string(c.keyword) + " " + c.value + " on " + c.message);
        auto action = make(c.keyword, c.value);
        // A null action would be dereferenced below, so this ends the whole test and not just the
        // one case.
        ASSERT_TRUE(action);
        Value message = json(c.message);
        Value document = json(c.result);
        // The next attempt works on the message through this pointer, so the message has to be
        // declared first and outlive it.
        Email::NextAttempt next(&message);
        // No saver is needed, since the keywords in this table only edit the two documents.
        action->apply(nullptr, failure(c.result), next, message, document);
        // The table says nothing about scheduling, so whatever stands under "nextattempt" is kept
        // out of the comparison.
        message.unset("nextattempt");
        EXPECT_TRUE(message.equals(json(c.expectedMessage))) << message.str();
        EXPECT_TRUE(document.equals(json(c.expectedResult))) << document.str();
    }
}

// One action serves many messages, so what it writes into a message must not be tied to the value
// it keeps.
TEST_F(Actions, AppliedTwiceTheStoredValueStaysTheSame) {
    auto action = make("setproperty", R"({"property": "list", "value": [1]})");
    Value first = json("{}"), second = json("{}"), result = json("{}");
    Email::NextAttempt a(&first), b(&second);
    action->apply(nullptr, failure("{}"), a, first);
    // "-" addresses the place behind the last element, so the first message's list becomes [1, 2].
    // Had apply handed out its stored array itself, the second message would receive the 2 as
    // well.
    first.set(Tavolen::JSON::Pointer("/list/-"), Value(2));
    action->apply(nullptr, failure("{}"), b, second);
    EXPECT_TRUE(second.get("list").equals(json("[1]"))) << second.str();
    auto tag = make("addtag", R"({"tag": "t"})");
    // Adding a tag is idempotent: the second apply finds "t" in the list and leaves a single
    // entry.
    tag->apply(nullptr, failure("{}"), a, first);
    tag->apply(nullptr, failure("{}"), a, first);
    EXPECT_TRUE(first.get("tags").equals(json(R"(["t"])")));
}

TEST_F(Actions, RowsThatBuildNoAction) {
    struct Refused {
        char const* keyword;
        char const* value;
    } const cases[] = {
        {"patch", R"({"patch": {}})"},
        {"patchresult", R"({"patch": [{"op": "add"}]})"},
        {"addip", R"("10.0.0.1;host.example")"},
        {"removeip", R"("nonsense/8")"},
        {"setpool", "{}"},
        {"setpool", "not json"},
    };
    // A null pointer does not satisfy this check: a known keyword with an unusable value has to
    // throw, in contrast to the unknown keywords below.
    for (auto const& c : cases) EXPECT_ANY_THROW(make(c.keyword, c.value)) << c.keyword << " " << c.value;
    // unknown keywords, compared exactly, give nothing
    EXPECT_FALSE(make("Fail", "null"));
    // The trailing space is part of the keyword and is not trimmed.
    EXPECT_FALSE(make("retry ", "null"));
    // a value that is not JSON reads as null
    auto range = std::dynamic_pointer_cast<Responses::RemoveIpAction>(make("removeip", "{broken"));
    ASSERT_TRUE(range);
    // Zero mask bits is the widest range, so a broken value gives the same range as "{}", which
    // removes every IPv4 address in the table of edits.
    EXPECT_EQ(range->range().mask().bits(), 0);
    auto retry = std::dynamic_pointer_cast<Responses::RetryAction>(make("retry", "{broken"));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->delay(), 0.0);
    EXPECT_FALSE(retry->individual() || retry->bindSource() || retry->bindTarget());
}

TEST_F(Actions, FlagsFollowTheirOwnTruthRules) {
    // retry: JSON truth, every string true
    auto retry = std::dynamic_pointer_cast<Responses::RetryAction>(
        make("retry", R"({"delay": "90.5", "individual": "false", "bind_source_ip": 0.5, "bind_target_ip": 2})"));
    // The delay is converted leniently: the text "90.5" gives 90.5, and true, further down, gives
    // 1.0.
    EXPECT_EQ(retry->delay(), 90.5);
    // The text "false" switches the flag on because it is a string, whereas the number 0.5 counts
    // as false and 2 as true.
    EXPECT_TRUE(retry->individual());
    EXPECT_FALSE(retry->bindSource());
    EXPECT_TRUE(retry->bindTarget());
    EXPECT_EQ(std::dynamic_pointer_cast<Responses::RetryAction>(make("retry", R"({"delay": true})"))->delay(), 1.0);
    // pause: text flags
    struct Flag {
        char const* value;
        bool expected;
    } const flags[] = {{R"("yes")", true}, {R"("ON")", true},  {"true", true},    {R"("12")", true},
                       {R"("0")", false},  {"false", false},   {R"("nope")", false}, {R"("1x")", false}};
    // Each value is raw JSON and brings its own quotes, so "yes" arrives as a string and true as a
    // boolean. Words are matched without regard to case, and digits must make up the whole text:
    // "12" is true, "1x" is not.
    for (auto const& f : flags) {
        std::string value = std::string(R"({"target": "yes", "source": )") + f.value + "}";
        auto pause = std::dynamic_pointer_cast<Responses::PauseAction>(make("pause", value.c_str()));
        ASSERT_TRUE(pause) << value;
        EXPECT_EQ(pause->source(), f.expected) << f.value;
    }
}

TEST_F(Actions, FailEndsTheMessage) {
    auto fail = make("fail", "null");
    Value message = json(R"({"recipient": "a@example.org"})");
    Email::NextAttempt next(&message);
    // Puts a schedule in place first, so that the check for "nextattempt" shows a removal and not
    // just an absence.
    next.set("time", std::string("2024-01-01 00:00:00"), false);
    fail->apply(nullptr, failure("{}"), next, message);
    EXPECT_FALSE(message.contains("nextattempt"));
    // Locked is also the state after a retry or a suppression, so it alone does not tell whether
    // the message has ended; the absent "nextattempt" does.
    EXPECT_EQ(next.state(), Email::NextAttempt::Locked);
    // again, with nothing left to remove: only the state
    fail->apply(nullptr, failure("{}"), next, message);
    EXPECT_EQ(next.state(), Email::NextAttempt::Locked);
    EXPECT_TRUE(message.equals(json(R"({"recipient": "a@example.org"})")));
}

// The new time counts from the time in the result, not from the current clock, which keeps the
// expected texts fixed: 03:04:05 plus 600 seconds is 03:14:05.
TEST_F(Actions, RetrySchedulesAndBinds) {
    char const* result = R"({"time": "2024-01-02 03:04:05", "from": "192.0.2.1", "to": "2001:DB8::7"})";
    {
        auto retry = make("retry", R"({"delay": 600})");
        Value message = json("{}"), document = json(result);
        Email::NextAttempt next(&message);
        retry->apply(nullptr, failure(result), next, message, document);
        EXPECT_TRUE(message.get("nextattempt").equals(json(R"({"time": "2024-01-02 03:14:05"})"))) << message.str();
        EXPECT_EQ(next.state(), Email::NextAttempt::Locked);
    }
    {
        // A delay of 0 writes no time at all, so only the binding appears. The address is written
        // in its normal form, with 2001:DB8::7 turned to lower case.
        auto retry = make("retry", R"({"delay": 0, "bind_target_ip": true})");
        Value message = json("{}"), document = json(result);
        Email::NextAttempt next(&message);
        retry->apply(nullptr, failure(result), next, message, document);
        EXPECT_TRUE(message.get("nextattempt").equals(json(R"({"to": "2001:db8::7"})"))) << message.str();
    }
    {
        // individual: nothing without the result document, as usual with it
        auto retry = make("retry", R"({"delay": 60, "individual": true})");
        Value message = json("{}"), document = json(result);
        Email::NextAttempt next(&message);
        retry->apply(nullptr, failure(result), next, message);
        // The skipped call must leave the state alone, as the same next attempt is used again in
        // the call that follows.
        EXPECT_EQ(next.state(), Email::NextAttempt::Untouched);
        retry->apply(nullptr, failure(result), next, message, document);
        EXPECT_TRUE(message.get("nextattempt").equals(json(R"({"time": "2024-01-02 03:05:05"})"))) << message.str();
    }
    {
        // an earlier action put something else than an address into "from": no binding
        auto retry = make("retry", R"({"bind_source_ip": true, "bind_target_ip": true})");
        Value message = json("{}"), document = json(R"({"from": "not an address", "to": "198.51.100.7"})");
        Email::NextAttempt next(&message);
        // The result passed here is empty, yet "to" is bound, so the addresses come from the
        // result document. Each binding stands alone: the unusable "from" does not prevent the
        // other.
        retry->apply(nullptr, failure("{}"), next, message, document);
        EXPECT_TRUE(message.get("nextattempt").equals(json(R"({"to": "198.51.100.7"})"))) << message.str();
    }
}

// The composite itself reads only the ids from its value; the member actions are handed to it
// through add.
TEST_F(Actions, CompositeAppliesItsMembersInOrder) {
    auto composite = std::dynamic_pointer_cast<Responses::CompositeAction>(make("composite", R"({"ids": [1, 2]})"));
    ASSERT_TRUE(composite);
    composite->add(make("fail", "null", 1));
    // The tag still arrives although fail has locked the next attempt before it: the lock concerns
    // the schedule, not other edits to the message.
    composite->add(make("addtag", R"({"tag": "failed"})", 2));
    Value message = json("{}"), document = json("{}");
    Email::NextAttempt next(&message);
    composite->apply(nullptr, failure("{}"), next, message, document);
    EXPECT_TRUE(message.equals(json(R"({"tags": ["failed"]})"))) << message.str();
    EXPECT_EQ(next.state(), Email::NextAttempt::Locked);

    // Every element yields an id, and nothing is dropped or merged: 3 stays twice, 2.9 is cut to
    // 2, true becomes 1, and "x" and null become 0. Values that are no list keep their length but
    // give zeros, so "abc" yields three of them and the object with two members yields two, not 1
    // and 2.
    struct Ids {
        char const* value;
        std::vector<uint32_t> ids;
    } const lists[] = {{R"({"ids": [3, "4", 3, 2.9, true, "x", null]})", {3, 4, 3, 2, 1, 0, 0}},
                       {"{}", {}},
                       {R"({"ids": "abc"})", {0, 0, 0}},
                       {R"({"ids": {"a": 1, "b": 2}})", {0, 0}}};
    for (auto const& l : lists) {
        auto c = std::dynamic_pointer_cast<Responses::CompositeAction>(make("composite", l.value));
        EXPECT_EQ(c->ids(), l.ids) << l.value;
    }
}

// pauses and suppressions written through the saver into SQLite
class Queued : public Actions {
protected:
    // The tables have to exist before the saver writes to them. The clock stands at 100, far from
    // the 1000.9 the results carry, so an expiry counted from the wrong one would show in the
    // rows.
    void SetUp() override {
        Database::Tables(dsn_).create();
        clock_.set(100.0);
        saver_ = std::make_unique<Database::Saver>(&loop_, dsn_, broker_, 7, nullptr, &clock_);
    }
    // the saver writes what is queued when it goes
    std::vector<std::string> rows(std::string const& query) {
        // Destroying the saver is what flushes the queue, so this can be called only after the
        // last apply of a test; from here on saver_.get() is null.
        saver_.reset();
        std::vector<std::string> out;
        Tavolen::Sql::Rows result(&db_, query.data(), query.size());
        for (auto it = result.begin(); it != result.end(); ++it) {
            std::string line;
            for (int i = 0; i < it->size(); ++i) line += (i ? "|" : "") + (*it)[i].str();
            out.push_back(line);
        }
        return out;
    }

    // The saver holds pointers to the loop and the clock, so both are declared before it and are
    // destroyed after it has written its queue.
    Tavolen::Event::ThreadLoop loop_;
    Status::Clock clock_{nullptr};
    Config::Rabbit broker_{std::map<std::string, std::string>{{"rabbitmq-address", "amqp://127.0.0.1/"}}};
    std::unique_ptr<Database::Saver> saver_;
};

TEST_F(Queued, PauseOfTheAttemptsRoute) {
    // With target off, the target column stays empty even though the result has a "to" address.
    // The expiry is given as text and still counted as a number.
    auto pause = make("pause", R"({"source": "yes", "target": "no", "cluster": "on", "expire": "3600"})");
    ASSERT_TRUE(pause);
    // The pause runs from the result's time with the fraction dropped: 1000 + 3600 gives the 4600
    // in the expected row.
    Result::Base result(Result::State::process, Result::Type::error, 1000.9);
    result.set("from", Value("192.0.2.1"));
    result.set("to", Value("198.51.100.7"));
    Value message = json("{}");
    Value document = result;
    Email::NextAttempt next(&message);
    // without the result document nothing is queued
    pause->apply(saver_.get(), result, next, message);
    pause->apply(saver_.get(), result, next, message, document);
    EXPECT_EQ(rows("select localip, target, tag, server, expire from paused"),
              std::vector<std::string>{"192.0.2.1|||0|4600"});
}

// expire 0 is a pause without end, as 0 is "never" in the pauses table (not one that
// ends as it begins)
TEST_F(Queued, APauseWithExpireZeroHasNoEnd) {
    // Both pauses go through one saver and are read together after the loop, since reading them
    // ends the saver.
    for (char const* expire : {"0", "3600"}) {
        std::string value = std::string(R"({"source": "no", "target": "yes", "cluster": "off", "expire": ")") + expire +
                            "\"}";
        auto pause = make("pause", value.c_str());
        ASSERT_TRUE(pause);
        Result::Base result(Result::State::process, Result::Type::error, 1000.9);
        // A different target for each pass, .7 for expire 0 and .8 for 3600, keeps the two rows
        // apart in the result.
        result.set("to", Value(std::string("198.51.100.") + (expire[0] == '0' ? "7" : "8")));
        Value message = json("{}"), document = result;
        Email::NextAttempt next(&message);
        pause->apply(saver_.get(), result, next, message, document);
    }
    EXPECT_EQ(rows("select localip, target, tag, expire from paused"),
              (std::vector<std::string>{"|198.51.100.7||0", "|198.51.100.8||4600"}));
}

// The recipient is read from the message, and no result document is needed, unlike for a pause.
TEST_F(Queued, SuppressionEndsTheMessageAndQueuesTheRecipient) {
    auto suppress = make("addsuppression", R"({"code": "550", "extended": "5.1.1", "description": "gone"})");
    auto bare = make("addsuppression", "{}", 8);
    // The empty recipient separates the two effects: that message still ends and is locked, but
    // there is nobody to suppress.
    Value message = json(R"({"recipient": "joe@example.org"})"), other = json(R"({"recipient": ""})");
    Email::NextAttempt next(&message), otherNext(&other);
    suppress->apply(saver_.get(), failure("{}"), next, message);
    bare->apply(saver_.get(), failure("{}"), otherNext, other);
    EXPECT_FALSE(message.contains("nextattempt"));
    EXPECT_FALSE(other.contains("nextattempt"));
    EXPECT_EQ(otherNext.state(), Email::NextAttempt::Locked);
    // A single row is expected from two applies, which shows that the empty recipient was not
    // queued.
    EXPECT_EQ(rows("select value, code, extended, description from suppressions"),
              std::vector<std::string>{"joe@example.org|550|5.1.1|gone"});
}

} // namespace
