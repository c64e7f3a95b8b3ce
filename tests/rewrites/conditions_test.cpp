// The conditions of rewrite triggers: each type's rule over one message, which types the
// first pass may evaluate, rows left out at load, and a regular expression the engine
// gives up on.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "database/tables.h"
#include "engines.h"
#include "rewrites/conditions.h"
#include "emailsettings.h"

using Tavolen::JSON::Value;

namespace {

struct Messages {
    std::shared_ptr<Email::Message> make(char const* json) {
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), 1700000000.0,
                                                Tavolen::JSON::Parsed(json).value(), 7, 3);
    }
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

char const* const document = R"({"recipient": "user@example.com", "envelope": "Bounce+x@Mail.Example.ORG",
    "s": "xaby", "o": {"ab": 1}, "a": ["ab", 5], "b": ["xab"], "n": 42, "five": "5",
    "a/b": 1, "": "empty", "x": {"y": "deep"},
    "extracted": {"subject": "Your invoice 42"}})";

TEST(RewriteConditions, RulesOfEachType) {
    Messages messages;
    auto message = messages.make(document);
    struct Case {
        char const* type;
        char const* value;
        bool matches;
    } const cases[] = {
        {"json-property-equals", R"({"property": "x.y", "value": "deep"})", true},
        {"json-property-equals", R"({"property": "/x/y", "value": "deep"})", true},
        {"json-property-equals", R"({"property": "/a~1b", "value": 1})", true},
        {"json-property-equals", R"({"property": "", "value": "empty"})", true},
        {"json-property-equals", R"({"property": "five", "value": 5})", false},
        {"json-property-equals", R"({"property": "missing", "value": null})", true},
        {"json-property-not-equals", R"({"property": "missing", "value": 1})", true},
        {"json-property-not-equals", R"({"property": "five", "value": "5"})", false},
        {"json-property-contains", R"({"property": "s", "value": "ab"})", true},
        {"json-property-contains", R"({"property": "o", "value": "ab"})", true},
        {"json-property-contains", R"({"property": "a", "value": "ab"})", true},
        {"json-property-contains", R"({"property": "b", "value": "ab"})", false},
        {"json-property-contains", R"({"property": "s", "value": "AB"})", false},
        {"json-property-contains", R"({"property": "n", "value": 4})", false},
        {"json-property-not-contains", R"({"property": "missing", "value": "ab"})", true},
        {"json-property-not-contains", R"({"property": "a", "value": 5})", false},
        {"json-property-matches", R"({"property": "s", "pattern": "ab", "pattern-type": "regex"})", false},
        {"json-property-matches", R"({"property": "s", "pattern": "X.BY", "pattern-type": "regex"})", true},
        {"json-property-matches", R"({"property": "s", "pattern": "AB", "pattern-type": "substr"})", true},
        {"json-property-matches", R"({"property": "s", "pattern": "XABY", "pattern-type": "exact"})", false},
        {"json-property-matches", R"({"property": "s", "pattern": "X*", "pattern-type": "fnmatch"})", true},
        {"json-property-matches", R"({"property": "n", "pattern": "42", "pattern-type": "exact"})", true},
        {"json-property-matches", R"({"property": "missing", "pattern": "*", "pattern-type": "fnmatch"})", false},
        {"envelope-equals", R"({"value": "Bounce+x@mail.example.org"})", true},
        {"envelope-equals", R"({"value": "bounce+x@mail.example.org"})", false},
        {"envelope-contains", R"({"value": "+x@Mail"})", true},
        {"envelope-contains", R"({"value": "+x@mail"})", false},
        {"subject-equals", R"({"value": "Your invoice 42"})", true},
        {"subject-equals", R"({"value": "your invoice 42"})", false},
        {"subject-contains", R"({"value": "invoice"})", true},
    };
    for (auto const& c : cases) {
        auto condition = Rewrites::makeCondition(c.type, Rewrites::storedValue(c.value));
        ASSERT_TRUE(condition) << c.type << " " << c.value;
        EXPECT_EQ(condition->matches(message), c.matches) << c.type << " " << c.value;
    }
    // without an envelope the envelope conditions fail, and so does a message without "extracted"
    auto bare = messages.make(R"({"recipient": "user@example.com"})");
    EXPECT_FALSE(Rewrites::makeCondition("envelope-contains", Rewrites::storedValue(R"({"value": ""})"))->matches(bare));
    EXPECT_FALSE(Rewrites::makeCondition("subject-contains", Rewrites::storedValue(R"({"value": ""})"))->matches(bare));
}

TEST(RewriteConditions, SimpleUnlessTheyNeedTheParsedMessage) {
    struct Case {
        char const* type;
        char const* value;
        bool simple;
    } const cases[] = {
        {"json-property-equals", R"({"property": "tags"})", true},
        {"json-property-not-contains", R"({"property": "extracted.subject"})", false},
        {"json-property-matches", R"({"property": "/extracted/from", "pattern-type": "exact"})", false},
        {"json-property-equals", R"({"property": "extractedx"})", true},
        {"envelope-contains", R"({"value": "x"})", true},
        {"subject-equals", R"({"value": "x"})", false},
        {"subject-contains", R"({"value": "x"})", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Rewrites::makeCondition(c.type, Rewrites::storedValue(c.value))->simple(), c.simple) << c.value;
}

TEST(RewriteConditions, RowsThatBuildNoCondition) {
    EXPECT_ANY_THROW(Rewrites::makeCondition("json-property-matches", Rewrites::storedValue(R"({"pattern-type": "REGEX"})")));
    EXPECT_ANY_THROW(Rewrites::makeCondition("json-property-matches",
                                             Rewrites::storedValue(R"({"pattern": "(", "pattern-type": "regex"})")));
    EXPECT_ANY_THROW(Rewrites::makeCondition("envelope-equals", Rewrites::storedValue(R"({"value": "no address"})")));
    EXPECT_ANY_THROW(Rewrites::makeCondition("envelope-equals", Rewrites::storedValue("broken")));
    EXPECT_FALSE(Rewrites::makeCondition("Subject-Equals", Rewrites::storedValue("{}")));
    // an unparsable value is null: the property is "/null", the text "null"
    Messages messages;
    auto message = messages.make(R"({"recipient": "user@example.com", "null": "null"})");
    EXPECT_TRUE(Rewrites::makeCondition("json-property-matches",
                                        Rewrites::storedValue(R"({"property": "null", "pattern-type": "exact"})"))
                    ->matches(message));
    EXPECT_TRUE(Rewrites::storedValue("42").equals(Value(42)));
}

TEST(RewriteConditions, RegexTheEngineGivesUpOnIsNoMatch) {
    Messages messages;
    std::string subject(200, 'a');
    subject += "b";
    auto message = messages.make(
        (R"({"recipient": "user@example.com", "extracted": {"subject": ")" + subject + R"("}})").c_str());
    auto condition = Rewrites::makeCondition(
        "json-property-matches",
        Rewrites::storedValue(R"({"property": "extracted.subject", "pattern": "(a+)+$", "pattern-type": "regex"})"));
    EXPECT_FALSE(condition->matches(message));
}

// the conditions of one trigger, read from rows on each engine
class Stored : public SqlTesting::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        db()->query("drop table if exists rewrite_conditions");
        Database::Tables(Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }
    void row(int trigger, std::string const& type, std::string const& value) {
        Tavolen::Sql::Result result =
            db()->query("insert into rewrite_conditions (trigger_id, type, value) values (" + std::to_string(trigger) +
                        ", " + db()->quote(type) + ", " + db()->quote(value) + ")");
        ASSERT_TRUE(result) << result.message();
    }
};

TEST_P(Stored, LoadsTheRowsOfOneTriggerAndLeavesOutBadOnes) {
    row(1, "json-property-equals", R"({"property": "n", "value": 42})");
    row(1, "json-property-matches", R"({"property": "s", "pattern": "x", "pattern-type": "glob"})");
    row(1, "envelope-equals", R"({"value": "not an address"})");
    row(1, "unknown", "{}");
    row(1, "subject-contains", R"({"value": "invoice"})");
    row(2, "json-property-equals", R"({"property": "n", "value": 1})");
    Rewrites::Conditions conditions(db(), 1);
    ASSERT_EQ(conditions.list().size(), 2u);
    EXPECT_FALSE(conditions.simple());
    Messages messages;
    EXPECT_TRUE(conditions.matches(messages.make(document)));
    EXPECT_FALSE(conditions.matches(messages.make(R"({"recipient": "user@example.com", "n": 42})")));
    EXPECT_TRUE(Rewrites::Conditions().matches(messages.make(document)));
}

INSTANTIATE_TEST_SUITE_P(Engines, Stored, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

} // namespace
