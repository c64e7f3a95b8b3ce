// Rewrite conditions and actions posted through the management interface: every
// rejection with its message, the object stored for what passes (members in order), the
// bounds, and that what passes loads again.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "formvariables.h"
#include "responses/form.h"
#include "rewrites/actions.h"
#include "rewrites/conditions.h"
#include "rewrites/input.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"

namespace {

using Testing::FormPairs;
using Testing::formVariables;

using Case = Testing::FormCase;

// Holds no state: a case is pure data, so a new posted form is tested by adding a line to the list
// below and no code.
class PostedCondition : public ::testing::TestWithParam<Case> {};

// The outcome, an error message or the stored object, is judged by the shared form helper. The
// rest of the body applies only to forms that pass.
TEST_P(PostedCondition, ChecksAndStores) {
    Testing::checkFormCase<Rewrites::ParsedCondition>(GetParam());
    // A refused form has to stop here: building the condition again below would throw outside any
    // expectation and fail a case that had just passed.
    if (GetParam().error) return;
    // the keyword is the variable's own text
    Tavolen::Httpd::Variables variables = formVariables(GetParam().form);
    // The form is kept in a named variable because the condition refers back into it. Built from a
    // temporary, type() would refer to a string that no longer exists.
    Rewrites::ParsedCondition condition(variables);
    // Compares addresses, not texts, so a condition that kept its own equal copy of the keyword
    // would fail here. Callers may rely on the reference only as long as the form lives.
    EXPECT_EQ(&condition.type(), &variables.values().at("type"));
}

// A case gives its name, the posted pairs, the expected error and the expected stored text, and
// one of the last two is null. The JSON property conditions parse the value: "5" is stored as the
// number 5, "5 apples" as its leading 5, "abc" as null, and an absent value as null too. Envelope
// and subject conditions keep the text, so a subject value of "5" stays a string. Fields a keyword
// does not use are dropped, as in EnvelopeContains, where the property is not stored.
INSTANTIATE_TEST_SUITE_P(
    Conditions, PostedCondition,
    ::testing::Values(
        Case{"NoType", {{"property", "/a"}, {"value", "1"}}, "type not set", nullptr},
        Case{"EmptyType", {{"type", ""}}, "invalid parameters", nullptr},
        Case{"OtherCase", {{"type", "JSON-PROPERTY-EQUALS"}, {"property", "/a"}}, "invalid parameters", nullptr},
        Case{"Equals", {{"type", "json-property-equals"}, {"property", "/a/b"}, {"value", "5"}}, nullptr,
             R"({"property":"/a/b","value":5})"},
        Case{"EqualsNotJson", {{"type", "json-property-equals"}, {"property", "/a"}, {"value", "abc"}}, nullptr,
             R"({"property":"/a","value":null})"},
        Case{"EqualsLeadingValue", {{"type", "json-property-equals"}, {"property", "/a"}, {"value", "5 apples"}},
             nullptr, R"({"property":"/a","value":5})"},
        Case{"NotEqualsNoValue", {{"type", "json-property-not-equals"}, {"property", "/a"}}, nullptr,
             R"({"property":"/a","value":null})"},
        Case{"DottedProperty", {{"type", "json-property-equals"}, {"property", "a.b"}}, "Invalid JSON pointer",
             nullptr},
        Case{"BareProperty", {{"type", "json-property-contains"}, {"property", "a"}}, "Invalid JSON pointer", nullptr},
        Case{"EmptyProperty", {{"type", "json-property-not-contains"}, {"property", ""}}, "No fields to access.",
             nullptr},
        Case{"NoProperty", {{"type", "json-property-equals"}, {"value", "1"}}, "No fields to access.", nullptr},
        Case{"SlashProperty", {{"type", "json-property-contains"}, {"property", "/"}, {"value", "\"x\""}}, nullptr,
             R"({"property":"/","value":"x"})"},
        Case{"EscapedProperty", {{"type", "json-property-not-contains"}, {"property", "/a~1b~0c"}, {"value", "[1]"}},
             nullptr, R"({"property":"/a~1b~0c","value":[1]})"},
        Case{"MatchesNoPatternType", {{"type", "json-property-matches"}, {"property", "/a"}, {"pattern", "x"}},
             "invalid parameters", nullptr},
        // the property is checked before the pattern type
        Case{"MatchesBadPropertyFirst", {{"type", "json-property-matches"}, {"property", "a"}},
             "Invalid JSON pointer", nullptr},
        Case{"MatchesNoPropertyFirst", {{"type", "json-property-matches"}}, "No fields to access.", nullptr},
        Case{"MatchesNoPattern", {{"type", "json-property-matches"}, {"property", "/a"}, {"pattern-type", "regex"}},
             nullptr, R"({"property":"/a","pattern":null,"pattern-type":"regex"})"},
        Case{"MatchesAnyType",
             {{"type", "json-property-matches"}, {"property", "/a"}, {"pattern-type", "Glob"}, {"pattern", "a*"}},
             nullptr, R"({"property":"/a","pattern":"a*","pattern-type":"Glob"})"},
        Case{"EnvelopeNoValue", {{"type", "envelope-equals"}}, nullptr, R"({"value":null})"},
        Case{"EnvelopeContains", {{"type", "envelope-contains"}, {"value", "@example.org"}, {"property", "x"}},
             nullptr, R"({"value":"@example.org"})"},
        Case{"SubjectEquals", {{"type", "subject-equals"}, {"value", "5"}}, nullptr, R"({"value":"5"})"},
        Case{"SubjectContains", {{"type", "subject-contains"}, {"value", ""}}, nullptr, R"({"value":""})"}),
    Testing::formCaseName);

// Works as the condition fixture does, with "action" as the deciding field in place of "type".
class PostedAction : public ::testing::TestWithParam<Case> {};

TEST_P(PostedAction, ChecksAndStores) {
    Testing::checkFormCase<Rewrites::Value>(GetParam());
    // Only an accepted form can be built a second time; for a refused one the constructor below
    // would throw.
    if (GetParam().error) return;
    Tavolen::Httpd::Variables variables = formVariables(GetParam().form);
    Rewrites::Value value(variables);
    // As with conditions, the keyword must be the very string inside the form, so the form has to
    // outlive the value.
    EXPECT_EQ(&value.action(), &variables.values().at("action"));
}

// An absent field and an empty one can differ: addtag takes an empty tag but refuses a missing
// one. A smarthost without a port stores 0, "2525x" stores 2525, and an empty user name or
// password leaves its member out. 4294967321 is 2^32 + 25 and would turn into port 25 if cut to 32
// bits, so it is refused. setjsonproperty is stricter than the conditions: "abc" and "1 2" are
// refused rather than stored as null and 1, though an empty value or a lone "{" gives null. A
// patch may have text after its array.
INSTANTIATE_TEST_SUITE_P(
    Actions, PostedAction,
    ::testing::Values(
        Case{"NoAction", {{"tag", "a"}}, "action not set", nullptr},
        Case{"EmptyAction", {{"action", ""}}, "invalid parameters", nullptr},
        Case{"OtherCase", {{"action", "AddTag"}, {"tag", "a"}}, "invalid parameters", nullptr},
        Case{"AddIpAnyText", {{"action", "addip"}, {"ipaddress", "no address"}}, nullptr,
             R"({"ipaddress":"no address"})"},
        Case{"AddIpAbsent", {{"action", "addip"}}, nullptr, R"({"ipaddress":null})"},
        Case{"SetIp", {{"action", "setip"}, {"ipaddress", "192.0.2.1,192.0.2.2"}}, nullptr,
             R"({"ipaddress":"192.0.2.1,192.0.2.2"})"},
        Case{"RemoveIp", {{"action", "removeip"}, {"iprange", "192.0.2.0/24"}}, nullptr,
             R"({"iprange":"192.0.2.0/24"})"},
        Case{"SmarthostHostOnly", {{"action", "smarthost"}, {"hostname", "relay.example"}}, nullptr,
             R"({"hostname":"relay.example","port":0})"},
        Case{"SmarthostPortText", {{"action", "smarthost"}, {"hostname", "h"}, {"port", "2525x"}}, nullptr,
             R"({"hostname":"h","port":2525})"},
        Case{"SmarthostPasswordAlone",
             {{"action", "smarthost"}, {"hostname", "h"}, {"port", "25"}, {"username", ""}, {"password", "pw"}},
             nullptr, R"({"hostname":"h","port":25,"password":"pw"})"},
        Case{"SmarthostUserAlone", {{"action", "smarthost"}, {"port", "65535"}, {"username", "u"}, {"password", ""}},
             nullptr, R"({"hostname":null,"port":65535,"username":"u"})"},
        Case{"SmarthostBoth", {{"action", "smarthost"}, {"hostname", "h"}, {"username", "u"}, {"password", "p&w"}},
             nullptr, R"({"hostname":"h","port":0,"username":"u","password":"p&w"})"},
        // a port is 16 bits: 70000 would connect to port 4464
        Case{"SmarthostPortTooLarge", {{"action", "smarthost"}, {"hostname", "h"}, {"port", "70000"}},
             "invalid parameters", nullptr},
        Case{"SmarthostPortNegative", {{"action", "smarthost"}, {"hostname", "h"}, {"port", "-1"}},
             "invalid parameters", nullptr},
        Case{"SmarthostPortWraps", {{"action", "smarthost"}, {"hostname", "h"}, {"port", "4294967321"}},
             "invalid parameters", nullptr},
        Case{"PoolEmpty", {{"action", "setpool"}, {"pool", ""}}, "invalid parameters", nullptr},
        Case{"PoolSpace", {{"action", "setpool"}, {"pool", "a b"}}, "invalid parameters", nullptr},
        Case{"PoolAbsent", {{"action", "setpool"}}, "invalid parameters", nullptr},
        Case{"Pool", {{"action", "setpool"}, {"pool", "Pool-1_b"}}, nullptr, R"({"pool":"Pool-1_b"})"},
        Case{"UnsetPool", {{"action", "unsetpool"}, {"pool", "a b"}}, nullptr, "{}"},
        Case{"Fail", {{"action", "fail"}, {"delay", "-1"}}, nullptr, "{}"},
        Case{"AddTagEmpty", {{"action", "addtag"}, {"tag", ""}}, nullptr, R"({"tag":""})"},
        Case{"AddTagAbsent", {{"action", "addtag"}}, "invalid parameters", nullptr},
        Case{"RemoveTag", {{"action", "removetag"}, {"tag", "t"}}, nullptr, R"({"tag":"t"})"},
        Case{"RemoveTagAbsent", {{"action", "removetag"}}, "invalid parameters", nullptr},
        Case{"DelayZero", {{"action", "delay"}, {"delay", "0"}}, "invalid parameters", nullptr},
        Case{"DelayNegative", {{"action", "delay"}, {"delay", "-5"}}, "invalid parameters", nullptr},
        Case{"DelayText", {{"action", "delay"}, {"delay", "soon"}}, "invalid parameters", nullptr},
        Case{"DelayAbsent", {{"action", "delay"}}, "invalid parameters", nullptr},
        Case{"DelaySuffix", {{"action", "delay"}, {"delay", " 30s"}}, nullptr, R"({"delay":30})"},
        // past the 32-bit range a delay stays the largest one instead of wrapping
        Case{"DelayHuge", {{"action", "delay"}, {"delay", "4294967297"}}, nullptr, R"({"delay":2147483647})"},
        Case{"SetJsonNoPath", {{"action", "setjsonproperty"}, {"value", "1"}}, "invalid parameters", nullptr},
        Case{"SetJsonNoValue", {{"action", "setjsonproperty"}, {"path", "/a"}}, "invalid parameters", nullptr},
        Case{"SetJsonBarePath", {{"action", "setjsonproperty"}, {"path", "a"}, {"value", "1"}}, "invalid parameters",
             nullptr},
        Case{"SetJsonEmptyPath", {{"action", "setjsonproperty"}, {"path", ""}, {"value", "1"}}, nullptr,
             R"({"path":"","value":1})"},
        Case{"SetJsonEmptyValue", {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", ""}}, nullptr,
             R"({"path":"/a","value":null})"},
        Case{"SetJsonOpenBrace", {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", "{"}}, nullptr,
             R"({"path":"/a","value":null})"},
        Case{"SetJsonNotJson", {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", "abc"}},
             "invalid parameters", nullptr},
        Case{"SetJsonTwoNumbers", {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", "1 2"}},
             "invalid parameters", nullptr},
        Case{"SetJsonNumber", {{"action", "setjsonproperty"}, {"path", "/a~1b"}, {"value", "5"}}, nullptr,
             R"({"path":"/a~1b","value":5})"},
        Case{"SetJsonObject", {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", R"( {"b":[true]} )"}}, nullptr,
             R"({"path":"/a","value":{"b":[true]}})"},
        Case{"UnsetJsonNoPath", {{"action", "unsetjsonproperty"}}, nullptr, R"({"path":null})"},
        Case{"PatchEmpty", {{"action", "patchjson"}, {"patch", "[]"}}, nullptr, R"({"patch":[]})"},
        Case{"PatchObject", {{"action", "patchjson"}, {"patch", "{}"}}, "invalid parameters", nullptr},
        Case{"PatchAbsent", {{"action", "patchjson"}}, "invalid parameters", nullptr},
        Case{"PatchMoveWithoutFrom", {{"action", "patchjson"}, {"patch", R"([{"op":"move","path":"/a"}])"}},
             "invalid parameters", nullptr},
        Case{"Patch", {{"action", "patchjson"}, {"patch", R"([{"op":"move","from":"/a","path":"/b"}] trailing)"}},
             nullptr, R"({"patch":[{"op":"move","from":"/a","path":"/b"}]})"}),
    Testing::formCaseName);

// The texts a keyword reads hold at most Form::maxText bytes, a patch at most
// Form::maxElements operations.
TEST(PostedBounds, TextsAndPatchesAtTheirLimits) {
    using Responses::Form::maxElements;
    using Responses::Form::maxText;
    // Exactly at the bound, so the next check would fail if the limit were exclusive.
    std::string longest(maxText, 'v');
    Tavolen::Httpd::Variables form = formVariables({{"type", "subject-contains"}, {"value", longest}});
    // Comparing the whole text, and not just expecting no exception, also shows that nothing is
    // cut off at the limit.
    EXPECT_EQ(Rewrites::ParsedCondition(form).json().get("value").str(), longest);
    form = formVariables({{"type", "subject-contains"}, {"value", longest + "v"}});
    // The object needs a name: a statement of the form Type(form); declares a new variable called
    // form instead of building from the existing one, and the posted fields would never be read.
    EXPECT_THROW(Rewrites::ParsedCondition refused(form), std::runtime_error);
    // a password past the bound is refused like the rest; one the keyword does not read is not
    form = formVariables({{"action", "smarthost"}, {"password", longest + "p"}});
    // Hostname and port are missing on purpose. Neither is required, as the cases above show, so
    // the password one byte over the bound is the only reason left to throw.
    EXPECT_THROW(Rewrites::Value refused(form), std::runtime_error);
    // The same oversized password passes here because "fail" reads no fields; the bound is checked
    // for the texts a keyword uses, not for the form as a whole.
    form = formVariables({{"action", "fail"}, {"password", longest + "p"}});
    EXPECT_NO_THROW(Rewrites::Value accepted(form));

    // Builds a patch text of the given number of identical operations. The comma goes before every
    // element but the first, so a count of 2 gives two objects with one comma between them and a
    // count of 0 gives "[]".
    auto patch = [](std::size_t count) {
        std::string text = "[";
        // The literal is wrapped in std::string because the conditional yields a plain character
        // pointer, and two pointers cannot be added.
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(R"({"op":"remove","path":"/x"})");
        return text + "]";
    };
    form = formVariables({{"action", "patchjson"}, {"patch", patch(maxElements)}});
    // The size of the stored array is its number of operations, so this shows that a patch at the
    // limit is kept whole.
    EXPECT_EQ(Rewrites::Value(form).json().get("patch").size(), maxElements);
    form = formVariables({{"action", "patchjson"}, {"patch", patch(maxElements + 1)}});
    // One operation more is refused outright; the patch is not shortened to the limit.
    EXPECT_THROW(Rewrites::Value refused(form), std::runtime_error);
}

// What the form lets through is what the loader builds from the stored text (a pattern
// type is checked only there).
class PostedLoads : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, whatever the order written here: the
    // directory gives the path for the DSN, and the DSN opens the connection.
    PostedLoads() : dsn_("sqlite://" + dir_.path() + "/test.db"), db_(dsn_) {}

    // Takes the way of a stored action: the keyword and the serialised text go to makeAction, as
    // they would from a table row. The row passed along supplies only the time window.
    std::shared_ptr<Rewrites::Action> load(Rewrites::Value const& value) {
        // Needs no table, so the empty database is enough. A select without a from clause gives
        // exactly one row, which is why begin() can be dereferenced below without a check. Both
        // ends are 0, which leaves the window open.
        std::string query = "select 0 as begin, 0 as until";
        Tavolen::Sql::Rows rows(&db_, query.data(), query.size());
        return Rewrites::makeAction(value.action(), *rows.begin(), Rewrites::storedValue(value.text()));
    }

    // Keep the directory first. Destruction runs in reverse, so the connection goes before the
    // directory that holds its file.
    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_;
    Tavolen::Sql::Connection db_;
};

// The forms are all valid; what is tested is that the object written by the form side is one that
// the loading side can build from.
TEST_F(PostedLoads, EveryKeyword) {
    // The pattern type has to be a real one here: the form accepts any text, such as "Glob" in the
    // cases above, but the loader does not. The two forms without a value are stored with null and
    // must load all the same.
    std::vector<FormPairs> conditions = {
        {{"type", "json-property-equals"}, {"property", "/a"}, {"value", "1"}},
        {{"type", "json-property-not-equals"}, {"property", "/a"}},
        {{"type", "json-property-matches"}, {"property", "/a"}, {"pattern-type", "regex"}, {"pattern", "^x+$"}},
        {{"type", "json-property-contains"}, {"property", "/"}, {"value", "\"x\""}},
        {{"type", "json-property-not-contains"}, {"property", "/a/0"}},
        {{"type", "envelope-equals"}, {"value", "user@example.org"}},
        {{"type", "envelope-contains"}, {"value", "example"}},
        {{"type", "subject-equals"}, {"value", "Hello"}},
        {{"type", "subject-contains"}, {"value", "ell"}},
    };
    for (auto const& form : conditions) {
        Tavolen::Httpd::Variables variables = formVariables(form);
        Rewrites::ParsedCondition condition(variables);
        // Declared outside the macro so that the pointer survives the statement it is assigned in
        // and can be checked on the next line.
        std::shared_ptr<Rewrites::Condition> loaded;
        // Two separate checks are needed: the loader could throw, or it could return an empty
        // pointer without throwing.
        EXPECT_NO_THROW(loaded = Rewrites::makeCondition(condition.type(), Rewrites::storedValue(condition.text())))
            << condition.type();
        EXPECT_TRUE(loaded) << condition.type();
    }
    // unsetpool and fail carry no members and are stored as "{}", which still has to load. The
    // empty tag of removetag is a valid value as well.
    std::vector<FormPairs> actions = {
        {{"action", "addip"}, {"ipaddress", "192.0.2.1"}},
        {{"action", "setip"}, {"ipaddress", "192.0.2.1"}},
        {{"action", "removeip"}, {"iprange", "192.0.2.0/24"}},
        {{"action", "smarthost"}, {"hostname", "h"}, {"port", "587"}, {"username", "u"}, {"password", "p"}},
        {{"action", "setpool"}, {"pool", "p"}},
        {{"action", "unsetpool"}},
        {{"action", "addtag"}, {"tag", "t"}},
        {{"action", "removetag"}, {"tag", ""}},
        {{"action", "fail"}},
        {{"action", "delay"}, {"delay", "60"}},
        {{"action", "setjsonproperty"}, {"path", "/a"}, {"value", "{}"}},
        {{"action", "unsetjsonproperty"}, {"path", "/a"}},
        {{"action", "patchjson"}, {"patch", R"([{"op":"add","path":"/a","value":1}])"}},
    };
    for (auto const& form : actions) {
        Tavolen::Httpd::Variables variables = formVariables(form);
        Rewrites::Value value(variables);
        std::shared_ptr<Rewrites::Action> loaded;
        // Goes through the fixture's load() because an action, unlike a condition, also needs a
        // row to take its window from.
        EXPECT_NO_THROW(loaded = load(value)) << value.action();
        EXPECT_TRUE(loaded) << value.action();
    }
    // One value is followed all the way: the posted text "45" is stored as a number and comes back
    // as 45 from the action.
    Tavolen::Httpd::Variables variables = formVariables({{"action", "delay"}, {"delay", "45"}});
    // The cast gives an empty pointer if the keyword built another class, so the assertion below
    // must come before the value is read. The posted Value is a temporary that ends with this
    // statement, while the action is used after it.
    auto delay = std::dynamic_pointer_cast<Rewrites::DelayAction>(load(Rewrites::Value(variables)));
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->delay(), 45.0);
}

} // namespace
