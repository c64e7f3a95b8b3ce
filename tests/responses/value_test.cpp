// Response actions posted through the management interface: every rejection with its
// message, the parameters stored for what passes (members in order), the bounds on the
// input, and that what passes loads as an action again.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "fixture.h"
#include "formvariables.h"
#include "responses/action.h"
#include "responses/form.h"
#include "responses/value.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"

namespace {

using Testing::FormPairs;
using Testing::formVariables;

using Case = Testing::FormCase;

// The parameter carries all a case needs, so the fixture holds no state of its own.
class Posted : public ::testing::TestWithParam<Case> {};

// checkFormCase compares the message or the stored text. A case that passes is then built a second
// time, from variables that stay in scope, to look at what action() returns.
TEST_P(Posted, ChecksAndStores) {
    Testing::checkFormCase<Responses::Value>(GetParam());
    // A case with an expected message would throw again from the constructor below.
    if (GetParam().error) return;
    Tavolen::Httpd::Variables variables = formVariables(GetParam().form);
    Responses::Value value(variables);
    // Compares addresses, not texts: action() refers to the string inside the variables. The
    // variables therefore have to outlive the Value, or its action() would dangle.
    EXPECT_EQ(&value.action(), &variables.values().at("action"));
}

// One row per case, with either a message or a stored text set and the other null. Numbers are
// cut, not rounded, and checked afterwards: a delay of 2.9 is stored as 2, while 0.9 becomes 0 and
// is refused like 0 itself. A pause's expire of 4294967295 read as a signed 32-bit number is -1,
// hence "cannot be negative". PoolNul gives its length of 4 explicitly, because a plain literal
// would end at the NUL and post the valid pool "eu". Parameters that were not posted are stored as
// null for the text keywords and as false for the retry flags.
INSTANTIATE_TEST_SUITE_P(
    Actions, Posted,
    ::testing::Values(
        // the keyword
        Case{"NoAction", {{"pool", "a"}}, "action not set", nullptr},
        Case{"EmptyAction", {{"action", ""}}, "invalid parameters", nullptr},
        Case{"OtherCase", {{"action", "SetPool"}, {"pool", "a"}}, "invalid parameters", nullptr},
        Case{"Unknown", {{"action", "setpools"}, {"pool", "a"}}, "invalid parameters", nullptr},
        // properties: a pointer with its slash, never the dotted form
        Case{"DottedProperty", {{"action", "setresultproperty"}, {"property", "fatal"}, {"value", "true"}},
             "Invalid JSON pointer", nullptr},
        Case{"EmptyProperty", {{"action", "unsetproperty"}, {"property", ""}}, "No fields to access.", nullptr},
        Case{"NoProperty", {{"action", "setproperty"}, {"value", "1"}}, "No fields to access.", nullptr},
        Case{"SetResultProperty", {{"action", "setresultproperty"}, {"property", "/fatal"}, {"value", "true"}},
             nullptr, R"({"property":"/fatal","value":true})"},
        Case{"ValueNotJson", {{"action", "setresultproperty"}, {"property", "/fatal"}, {"value", "yes"}}, nullptr,
             R"({"property":"/fatal","value":null})"},
        Case{"NoValue", {{"action", "setproperty"}, {"property", "/headers/x-mailer"}}, nullptr,
             R"({"property":"/headers/x-mailer","value":null})"},
        Case{"TrailingNumber", {{"action", "setproperty"}, {"property", "/a~1b"}, {"value", " 42"}}, nullptr,
             R"({"property":"/a~1b","value":42})"},
        Case{"SlashAlone", {{"action", "unsetresultproperty"}, {"property", "/"}}, nullptr, R"({"property":"/"})"},
        // patches
        Case{"PatchObject", {{"action", "patch"}, {"patch", R"({"op":"add","path":"/a","value":1})"}},
             "invalid parameters", nullptr},
        Case{"PatchBadOp", {{"action", "patchresult"}, {"patch", R"([{"op":"frob","path":"/a"}])"}},
             "invalid parameters", nullptr},
        Case{"PatchMoveWithoutFrom", {{"action", "patch"}, {"patch", R"([{"op":"move","path":"/a"}])"}},
             "invalid parameters", nullptr},
        Case{"NoPatch", {{"action", "patchresult"}}, "invalid parameters", nullptr},
        Case{"Patch", {{"action", "patch"}, {"patch", R"([{"op":"add","path":"/a","value":{"b":1}}])"}}, nullptr,
             R"({"patch":[{"op":"add","path":"/a","value":{"b":1}}]})"},
        Case{"PatchResultEmpty", {{"action", "patchresult"}, {"patch", "[]"}}, nullptr, R"({"patch":[]})"},
        // texts taken unchecked
        Case{"AddIpAbsent", {{"action", "addip"}}, nullptr, R"({"ipaddress":null})"},
        Case{"AddIpAnyText", {{"action", "addip"}, {"ipaddress", "no address"}}, nullptr,
             R"({"ipaddress":"no address"})"},
        Case{"RemoveIp", {{"action", "removeip"}, {"iprange", "192.0.2.0/24"}}, nullptr,
             R"({"iprange":"192.0.2.0/24"})"},
        Case{"AddTag", {{"action", "addtag"}, {"tag", "news"}}, nullptr, R"({"tag":"news"})"},
        Case{"RemoveTagAbsent", {{"action", "removetag"}}, nullptr, R"({"tag":null})"},
        Case{"SuppressionAbsent", {{"action", "addsuppression"}}, nullptr,
             R"({"code":null,"extended":null,"description":null})"},
        Case{"Suppression",
             {{"action", "addsuppression"}, {"code", "550"}, {"extended", "5.1.1"}, {"description", "gone"}},
             nullptr, R"({"code":"550","extended":"5.1.1","description":"gone"})"},
        Case{"FailIgnoresTheRest", {{"action", "fail"}, {"pool", "a b"}, {"property", "x"}}, nullptr, "{}"},
        Case{"UnsetPool", {{"action", "unsetpool"}, {"pool", ""}}, nullptr, "{}"},
        // retry
        Case{"RetryZero", {{"action", "retry"}, {"delay", "0"}}, "delay cannot be negative", nullptr},
        Case{"RetryNegative", {{"action", "retry"}, {"delay", "-5"}}, "delay cannot be negative", nullptr},
        Case{"RetryFalse", {{"action", "retry"}, {"delay", "false"}}, "delay cannot be negative", nullptr},
        Case{"RetryNoDelay", {{"action", "retry"}}, "delay cannot be negative", nullptr},
        Case{"RetryArray", {{"action", "retry"}, {"delay", "[5]"}}, "delay cannot be negative", nullptr},
        Case{"RetryFraction", {{"action", "retry"}, {"delay", "0.9"}}, "delay cannot be negative", nullptr},
        Case{"RetryTrue", {{"action", "retry"}, {"delay", "true"}}, nullptr,
             R"({"individual":false,"delay":1,"bind_source_ip":false,"bind_target_ip":false})"},
        Case{"RetryDouble", {{"action", "retry"}, {"delay", "2.9"}, {"bind_target_ip", "1"}}, nullptr,
             R"({"individual":false,"delay":2,"bind_source_ip":false,"bind_target_ip":true})"},
        // the on/off words of the pause's flags too
        Case{"RetryString", {{"action", "retry"}, {"delay", "\"15\""}, {"individual", "yes"}}, nullptr,
             R"({"individual":true,"delay":15,"bind_source_ip":false,"bind_target_ip":false})"},
        Case{"RetryStringFlag",
             {{"action", "retry"}, {"delay", "60"}, {"individual", "\"no\""}, {"bind_source_ip", "On"}},
             nullptr, R"({"individual":false,"delay":60,"bind_source_ip":true,"bind_target_ip":false})"},
        Case{"RetryWords",
             {{"action", "retry"}, {"delay", "60"}, {"individual", "off"}, {"bind_target_ip", "true"}},
             nullptr, R"({"individual":false,"delay":60,"bind_source_ip":false,"bind_target_ip":true})"},
        // past the 32-bit range a delay stays the largest one instead of wrapping
        Case{"RetryHuge", {{"action", "retry"}, {"delay", "99999999999"}}, nullptr,
             R"({"individual":false,"delay":2147483647,"bind_source_ip":false,"bind_target_ip":false})"},
        Case{"RetryHugeDouble", {{"action", "retry"}, {"delay", "1e300"}}, nullptr,
             R"({"individual":false,"delay":2147483647,"bind_source_ip":false,"bind_target_ip":false})"},
        // pools
        Case{"Pool", {{"action", "setpool"}, {"pool", "eu-west_2"}}, nullptr, R"({"pool":"eu-west_2"})"},
        Case{"PoolSpace", {{"action", "setpool"}, {"pool", "eu west"}}, "invalid parameters", nullptr},
        Case{"PoolDot", {{"action", "setpool"}, {"pool", "eu.west"}}, "invalid parameters", nullptr},
        Case{"PoolNul", {{"action", "setpool"}, {"pool", std::string("eu\0x", 4)}}, "invalid parameters", nullptr},
        Case{"PoolEmpty", {{"action", "setpool"}, {"pool", ""}}, "invalid parameters", nullptr},
        Case{"PoolAbsent", {{"action", "setpool"}}, "invalid parameters", nullptr},
        // composites
        Case{"CompositeEmpty", {{"action", "composite"}, {"ids", "[]"}}, nullptr, R"({"ids":[]})"},
        Case{"Composite", {{"action", "composite"}, {"ids", "[1,2]"}}, nullptr, R"({"ids":[1,2]})"},
        Case{"CompositeDouble", {{"action", "composite"}, {"ids", "[1,1.5]"}},
             "array must have purely numeric contents", nullptr},
        Case{"CompositeString", {{"action", "composite"}, {"ids", R"(["1"])"}},
             "array must have purely numeric contents", nullptr},
        Case{"CompositeNumber", {{"action", "composite"}, {"ids", "7"}}, "ids are not valid", nullptr},
        Case{"CompositeAbsent", {{"action", "composite"}}, "ids are not valid", nullptr},
        // pauses: the four texts stored as posted
        Case{"PauseSource", {{"action", "pause"}, {"source", "On"}}, nullptr,
             R"({"source":"On","target":null,"cluster":null,"expire":null})"},
        Case{"PauseNeither", {{"action", "pause"}, {"source", "no"}, {"target", "0"}},
             "Source and target cannot both be false", nullptr},
        // read as the loader reads it: a number with more after it is no flag
        Case{"PauseFlagWithText", {{"action", "pause"}, {"source", "1x"}}, "Source and target cannot both be false",
             nullptr},
        Case{"PauseNegative", {{"action", "pause"}, {"target", "yes"}, {"expire", "-1"}}, "Expire cannot be negative",
             nullptr},
        // the loader would read it as a signed 32-bit number, which turns it negative
        Case{"PauseExpireWraps", {{"action", "pause"}, {"target", "yes"}, {"expire", "4294967295"}},
             "Expire cannot be negative", nullptr},
        Case{"PauseExpireText", {{"action", "pause"}, {"target", "2"}, {"expire", "abc"}, {"cluster", "maybe"}},
             nullptr, R"({"source":null,"target":"2","cluster":"maybe","expire":"abc"})"}),
    Testing::formCaseName);

// Every variable that a keyword reads holds at most Form::maxText bytes, a patch or a
// composite at most Form::maxElements entries; the checks at the bounds stay cheap.
TEST(PostedBounds, TextsAndListsAtTheirLimits) {
    using Responses::Form::maxElements;
    using Responses::Form::maxText;
    // Taken before the first check, so the limit at the end covers the whole test. The steady
    // clock is not moved by changes of the system time.
    auto start = std::chrono::steady_clock::now();

    // Exactly at the limit, which has to pass; the loop further down adds one byte to get the
    // refusal.
    std::string longest(maxText, 'x');
    // a variable the keyword does not read may be longer
    Tavolen::Httpd::Variables form =
        formVariables({{"action", "addtag"}, {"tag", longest}, {"ipaddress", longest + "y"}});
    // The ipaddress here is one byte over the limit and still accepted, because addtag reads the
    // tag and not the ipaddress.
    Responses::Value kept(form);
    EXPECT_EQ(kept.value().get("tag").str(), longest);
    // An "x" needs no escaping, so the stored text is the tag plus braces, key, quotes and perhaps
    // spaces, which together stay under 16 bytes.
    EXPECT_LE(kept.text().size(), maxText + 16);
    // The loop value picks the variable that gets the overlong text: "addtag" stands for the tag,
    // "action" for the keyword itself. Both have to be refused with the same message.
    for (char const* action : {"addtag", "action"}) {
        FormPairs form = {{"action", "addtag"}, {"tag", "a"}};
        (action == std::string("addtag") ? form[1].second : form[0].second) = longest + "x";
        // EXPECT_THROW checks the type but not the message, so the inner handler compares the text
        // and throws the exception on. Without that second throw the macro would report that
        // nothing was thrown.
        EXPECT_THROW(
            {
                try {
                    Responses::Value refused(formVariables(form));
                } catch (std::runtime_error const& error) {
                    EXPECT_STREQ(error.what(), "invalid parameters");
                    throw;
                }
            },
            std::runtime_error);
    }

    // Builds the JSON text of an array that repeats one element: a count of 3 with "1" gives
    // [1,1,1], and a count of 0 gives [].
    auto list = [](std::size_t count, char const* element) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(element);
        return text + "]";
    };
    // A well-formed operation, so that a refusal of the longer list can come from its number of
    // entries and not from an entry.
    char const* operation = R"({"op":"test","path":"/a","value":1})";
    Tavolen::Httpd::Variables patch = formVariables({{"action", "patch"}, {"patch", list(maxElements, operation)}});
    EXPECT_NO_THROW(Responses::Value accepted(patch));
    // One entry more than the list that has just passed.
    patch = formVariables({{"action", "patch"}, {"patch", list(maxElements + 1, operation)}});
    EXPECT_THROW(Responses::Value refused(patch), std::runtime_error);
    // A full list of five-digit ids. The size is read back afterwards, to show that the list is
    // stored whole and not cut at the limit.
    Tavolen::Httpd::Variables many = formVariables({{"action", "composite"}, {"ids", list(maxElements, "12345")}});
    Responses::Value ids(many);
    EXPECT_EQ(ids.value().get("ids").size(), maxElements);
    // Written as try and catch because the message matters: a list that is too long gets the same
    // text as ids that are no array. ADD_FAILURE covers the path on which nothing is thrown.
    try {
        Responses::Value refused(formVariables({{"action", "composite"}, {"ids", list(maxElements + 1, "1")}}));
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "ids are not valid");
    }
    // nesting past the JSON reader's depth is no value at all
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The brackets are balanced, 5000 deep on each side. The check asks for an ordinary
    // runtime_error, so the reader has to give up in a controlled way instead of exhausting the
    // stack.
    Tavolen::Httpd::Variables nested = formVariables({{"action", "composite"}, {"ids", deep}});
    EXPECT_THROW(Responses::Value refused(nested), std::runtime_error);

    // A generous limit for slow machines: it catches checks whose cost explodes with the input
    // size, not small slowdowns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// What the form lets through is what the loader builds an action from: the stored text,
// read back as a row's "value", loads for every keyword.
class PostedLoads : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, not in the order written here: the
    // directory first, then the DSN made from its path, then the connection on that DSN. Changing
    // the declarations would use a member before it exists. On destruction the connection goes
    // before the directory.
    PostedLoads() : dsn_("sqlite://" + dir_.path() + "/test.db"), db_(dsn_) {}

    // Turns a posted value into an action the way a stored row would be: a select of constants
    // supplies id, name and keyword, so no table is needed, and the parameters come from the
    // stored text.
    std::shared_ptr<Responses::Action> load(Responses::Value const& value) {
        std::string query = "select 3 as id, 'name' as name, " + db_.quote(value.action()) + " as action";
        Tavolen::Sql::Rows rows(&db_, query.data(), query.size());
        std::string text = value.text();
        // Parses the text again instead of passing value.value(), so anything lost in printing
        // would show up here.
        return Responses::makeAction(*rows.begin(), Tavolen::JSON::Parsed(text).value());
    }

    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_;
    Tavolen::Sql::Connection db_;
};

// Seventeen keywords in eighteen forms, since pause appears once with a source and once with a
// target. A new keyword needs a form here to be covered. The composite's ids 1 and 2 name no
// action in this test, and it still has to load.
TEST_F(PostedLoads, EveryKeyword) {
    std::vector<FormPairs> forms = {
        {{"action", "setresultproperty"}, {"property", "/fatal"}, {"value", "false"}},
        {{"action", "unsetresultproperty"}, {"property", "/"}},
        {{"action", "setproperty"}, {"property", "/a/b"}, {"value", "{\"c\":1}"}},
        {{"action", "unsetproperty"}, {"property", "/a"}},
        {{"action", "patch"}, {"patch", R"([{"op":"copy","from":"/a","path":"/b"}])"}},
        {{"action", "patchresult"}, {"patch", R"([{"op":"remove","path":"/a"}])"}},
        {{"action", "addip"}, {"ipaddress", "192.0.2.1"}},
        {{"action", "removeip"}, {"iprange", "192.0.2.0/24"}},
        {{"action", "addtag"}, {"tag", "t"}},
        {{"action", "removetag"}, {"tag", "t"}},
        {{"action", "retry"}, {"delay", "300"}, {"individual", "true"}},
        {{"action", "fail"}},
        {{"action", "setpool"}, {"pool", "p-1"}},
        {{"action", "unsetpool"}},
        {{"action", "composite"}, {"ids", "[1,2]"}},
        {{"action", "addsuppression"}, {"code", "550"}},
        {{"action", "pause"}, {"source", "TRUE"}, {"expire", "3600"}},
        {{"action", "pause"}, {"target", "7"}, {"cluster", "on"}},
    };
    for (auto const& form : forms) {
        Tavolen::Httpd::Variables variables = formVariables(form);
        Responses::Value value(variables);
        // Declared outside the macro so that the result can be used afterwards. If load() throws,
        // the pointer stays null and ASSERT_TRUE ends the test before it is dereferenced.
        std::shared_ptr<Responses::Action> action;
        EXPECT_NO_THROW(action = load(value)) << value.action();
        ASSERT_TRUE(action) << value.action();
        EXPECT_EQ(action->action(), value.action());
    }
    // Variables, value and action are made in one expression, so the temporaries live until load()
    // returns. That matters because value.action() refers into the variables.
    auto retry = std::dynamic_pointer_cast<Responses::RetryAction>(
        load(Responses::Value(formVariables({{"action", "retry"}, {"delay", "2.9"}, {"individual", "1"}}))));
    ASSERT_TRUE(retry);
    // The posted 2.9 was already cut to 2 when it was stored, so the loaded delay is a whole
    // number although it is compared as a double.
    EXPECT_EQ(retry->delay(), 2.0);
    EXPECT_TRUE(retry->individual());
    // The flags and the expire of a pause are stored as the posted strings, so this checks that
    // the loader reads "Yes" as true, an absent source as false and "60" as the number 60.
    auto pause = std::dynamic_pointer_cast<Responses::PauseAction>(
        load(Responses::Value(formVariables({{"action", "pause"}, {"target", "Yes"}, {"expire", "60"}}))));
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pause->target());
    EXPECT_FALSE(pause->source());
    EXPECT_EQ(pause->expire(), 60);
}

} // namespace
