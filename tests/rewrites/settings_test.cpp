// Rewrite triggers, their actions and the two passes, loaded from plain rows: loading
// and hashing on every engine, each action's effect and its undo, and which triggers
// each pass evaluates.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <ctime>
#include <vector>
#include "base/json/value.h"
#include "database/tables.h"
#include "engines.h"
#include "loaderhelpers.h"
#include "local/pools.h"
#include "local/tree.h"
#include "loglines.h"
#include "rewrites/settings.h"
#include "emailsettings.h"

using Tavolen::JSON::Value;

namespace {

// The intake time given to every message. Windows of triggers and actions are compared with it and
// not with the clock, so a test can sit exactly on a boundary or one second beside it.
constexpr double intake = 1700000000.0;

// Owns what its messages are built with. They are given the address of the handler, so this object
// has to outlive them; as a member of the fixture it does.
struct Messages {
    std::shared_ptr<Email::Message> make(std::string const& json) {
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), intake,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), 7, 3);
    }
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

// Yields the spaced form that the expected texts use, such as [ "a", "b" ]. A string comes out
// bare, without quotes, so a pool named p2 is expected as p2.
std::string json(Value const& value) { return value.str(); }

// Gives a test empty rewrite tables, helpers that write single rows, and load() to build settings
// from whatever the tables hold at that moment.
class Rules : public SqlTesting::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip raised in the base SetUp does not end this function. Without the return, the
        // lines below would go on to use an engine that was declared unavailable.
        if (IsSkipped()) return;
        Database::Tables(Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
        // The tables must exist before they are emptied, hence after create(). Emptying matters
        // where a database outlives a single test and still holds rows of the one before.
        for (char const* table : {"rewrite_triggers", "rewrite_conditions", "rewrite_actions", "pools"})
            exec(std::string("delete from ") + table);
    }
    // The assertion leaves only this helper, not the test that called it: a failed statement is
    // reported with its SQL, and the test runs on.
    void exec(std::string const& sql) {
        Tavolen::Sql::Result result = db()->query(sql);
        ASSERT_TRUE(result) << sql << ": " << result.message();
    }
    // The returned text already carries its surrounding quotes, as the statements below add none.
    // Values with quotes, backslashes or odd bytes must go through here.
    std::string q(std::string const& text) { return db()->quote(text); }
    // one trigger row; the defaults select every message
    struct Trigger {
        // The one field without a default that means anything, so each test names it. Designated
        // initialisers must follow the order of declaration, so moving a field here breaks the
        // calls that set several.
        int id;
        int precedence = 1;
        std::string tag;
        // -1 sets no pool condition, while 0 is a condition of its own: it selects messages that
        // have no pool.
        int pool = -1;
        std::string ip;
        std::string domain;
        std::string final = "0";
        // 0 leaves that end of the window open; otherwise the default until of 0 would lie before
        // every intake time.
        long begin = 0;
        long until = 0;
        // Text rather than a bool, so that tests can store values other than 0 and 1.
        std::string enabled = "1";
    };
    void trigger(Trigger const& t) {
        exec("insert into rewrite_triggers (id, name, tag, pool_id, ip_from, domain, precedence, final, begin, until, "
             "enabled) values (" +
             std::to_string(t.id) + ", 'n', " + q(t.tag) + ", " + std::to_string(t.pool) + ", " + q(t.ip) + ", " +
             q(t.domain) + ", " + std::to_string(t.precedence) + ", " + q(t.final) + ", " + std::to_string(t.begin) +
             ", " + std::to_string(t.until) + ", " + q(t.enabled) + ")");
    }
    // The value is stored as given and need not be valid JSON, which lets tests write empty or
    // unusable ones. The trigger is tied to the action only by its id.
    void action(int trigger, std::string const& keyword, std::string const& value, int precedence = 1, long begin = 0,
                long until = 0) {
        exec("insert into rewrite_actions (trigger_id, action, value, precedence, begin, until) values (" +
             std::to_string(trigger) + ", " + q(keyword) + ", " + q(value) + ", " + std::to_string(precedence) + ", " +
             std::to_string(begin) + ", " + std::to_string(until) + ")");
    }
    void condition(int trigger, std::string const& type, std::string const& value) {
        exec("insert into rewrite_conditions (trigger_id, type, value) values (" + std::to_string(trigger) + ", " +
             q(type) + ", " + q(value) + ")");
    }
    // Reads the tables anew on each call. Settings loaded earlier do not follow later changes to
    // the rows, so a test that edits rows has to load again. The pools are read as well because a
    // trigger names its pool by id, while a message names it by name.
    std::shared_ptr<Rewrites::Settings> load() {
        Local::Pools pools(db());
        return std::make_shared<Rewrites::Settings>(db(), pools);
    }
    Messages messages;
};

// --- loading on every engine

class Stored : public Rules {};

TEST_P(Stored, LoadsEnabledTriggersInOrderWithTheirActions) {
    // the flag is read as text: only SQLite keeps text in an integer column
    bool text = GetParam() == "sqlite";
    // Trigger 1 counts as enabled with "yes" or 2; an empty text, "00" and 0 count as disabled.
    // That leaves triggers 1 and 4, and 4 comes first because its precedence is 1 against 5.
    trigger({.id = 1, .precedence = 5, .enabled = text ? "yes" : "2"});
    trigger({.id = 2, .precedence = 2, .enabled = text ? "" : "0"});
    trigger({.id = 3, .precedence = 3, .enabled = text ? "00" : "0"});
    trigger({.id = 4, .precedence = 1, .domain = "Example.COM"});
    // Rows are written out of order on purpose: the tag action has precedence 2 and the address
    // action 1. Three of the five can be built; the address list contains a host name and "bogus"
    // is no known keyword.
    action(1, "addtag", R"({"tag": "t1"})", 2);
    action(1, "addip", R"({"ipaddress": "192.0.2.1;mx1.example.net"})", 1);
    action(1, "smarthost", R"({"hostname": "relay", "username": "u", "password": "s3cret-pass"})", 3);
    action(1, "bogus", "{}", 4);
    action(1, "setpool", R"({"pool": "p"})", 5);
    // Has to exist before load(), since the warnings are written while the actions are being
    // built.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    auto settings = load();
    ASSERT_EQ(settings->triggers().size(), 2u);
    // Ignores case because the row says "Example.COM" and only the name itself matters here.
    EXPECT_STRCASEEQ(settings->triggers()[0]->domain().ascii(), "example.com");
    // A trigger with a domain is not simple, which leaves it to the second pass.
    EXPECT_FALSE(settings->triggers()[0]->simple());
    auto const& kept = settings->triggers()[1]->actions();
    ASSERT_EQ(kept.size(), 3u);
    // The two unusable actions leave no empty slots: precedences 2, 3 and 5 end up at positions 0,
    // 1 and 2.
    EXPECT_NE(dynamic_cast<Rewrites::AddTagAction const*>(kept[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Rewrites::SmarthostAction const*>(kept[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<Rewrites::SetPoolAction const*>(kept[2].get()), nullptr);
    bool addip = false, bogus = false;
    for (auto const& line : warnings.lines()) {
        // Credentials from an action's value must not reach the log, even when other actions of
        // the same trigger fail and are reported.
        EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
        EXPECT_EQ(line.find("username"), std::string::npos) << line;
        // Only the start of this line is fixed, as the reason follows it; for the unknown keyword
        // the whole line is compared.
        if (line.find("Failed to construct rewrite action of type \"addip\": ") != std::string::npos) addip = true;
        if (line == "Failed to construct rewrite action of type \"bogus\": no matching class type found") bogus = true;
    }
    EXPECT_TRUE(addip);
    EXPECT_TRUE(bogus);
}

TEST_P(Stored, HashFollowsTriggerAndActionRowsButNotConditions) {
    trigger({.id = 1});
    action(1, "addtag", R"({"tag": "a"})");
    condition(1, "json-property-equals", R"({"property": "n", "value": 1})");
    trigger({.id = 2, .enabled = "0"});
    auto first = load()->hash();
    // Loading unchanged rows twice must give the same hash, or the comparisons below would prove
    // nothing.
    EXPECT_EQ(load()->hash(), first);
    EXPECT_EQ(first.count(), 2u);  // the trigger row and its action row

    // Neither the text of a condition nor a disabled trigger enters the hash, so equal hashes do
    // not mean that the conditions are equal.
    exec("update rewrite_conditions set value = '{}'");
    exec("update rewrite_triggers set name = 'other' where id = 2");
    EXPECT_EQ(load()->hash(), first);

    exec("update rewrite_actions set value = '{\"tag\": \"b\"}'");
    // Becomes the new reference, since the changed tag stays in place. Comparing the last hash
    // with the first would succeed even if the renamed trigger had no effect.
    auto second = load()->hash();
    EXPECT_NE(second, first);
    exec("update rewrite_triggers set name = 'other' where id = 1");
    EXPECT_NE(load()->hash(), second);
}

// An unusable action is dropped with a warning, but an unusable trigger makes the whole load
// throw, so no partial set of triggers comes out.
TEST_P(Stored, BadAddressOrDomainFailsTheLoad) {
    trigger({.id = 1, .ip = "mx1"});
    EXPECT_THROW(load(), std::runtime_error);
    if (GetParam() != "sqlite") return;  // the server engines refuse the bytes themselves
    // The row with the bad address has to go first; if it stayed, it would make the load throw by
    // itself and the domain would not be tested.
    exec("delete from rewrite_triggers");
    trigger({.id = 1, .domain = "a..b\xff"});
    EXPECT_THROW(load(), std::runtime_error);
}

TEST_P(Stored, LoaderKeepsThePreviousRulesWhenATriggerFails) {
    using namespace LoaderTest;
    trigger({.id = 1});
    Tavolen::Sql::Dsn dsn(SqlTesting::dsnFor(GetParam(), dir_));
    storeVapidKey(dsn);
    Config::Identifier identifier{7};
    auto broker = silentBroker();
    // Declared before the ticker and the loader, which are given its address, and so destroyed
    // after both.
    Tavolen::Event::ThreadLoop loop;
    Ticker ticker(&loop);
    Recorder handler;
    LogRecorder log;
    Database::Loader loader(&loop, dsn, 600, identifier, *broker, &handler);
    // Available straight after construction, so the first load is done by the constructor. The
    // pointer is kept to compare identity later.
    auto before = loader.rewrites();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->triggers().size(), 1u);

    trigger({.id = 2, .ip = "mx1"});
    loader.reload(Database::UpdateFlag(Database::UpdateFlag::rewrites));
    // The reload finishes on another thread, so the test has to wait for it. The handler gets its
    // snapshot even though the triggers failed to load.
    ASSERT_TRUE(ticker.until([&] { return !handler.snapshots.empty(); }));
    // Compares pointers: the loader must still hand out the same object, not an equal one built
    // again.
    EXPECT_EQ(loader.rewrites(), before);
    EXPECT_EQ(log.matching("[Loader] database error: ").size(), 1u);
}

// the delivery tree as activation sees it: which domains it was asked to keep
class ConfiguredDomains : public Local::Tree {
public:
    // Keeps the order of the calls and the spelling of the names, both of which the test below
    // compares.
    void configure(Tavolen::Dns::Hostname const& domain) override { configured.push_back(domain.ascii()); }
    // Activating rewrites may only configure domains, so the other calls that would change the
    // tree fail the test. The two queries, pool() and mta(), merely answer no.
    void enforce(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Hostname const&) override { ADD_FAILURE(); }
    void enforce(int32_t, Tavolen::Dns::Hostname const&) override { ADD_FAILURE(); }
    void ip(Tavolen::Dns::IpAddress const&) override { ADD_FAILURE(); }
    bool pool(int32_t) override { return false; }
    bool mta(Tavolen::Dns::IpAddress const&) override { return false; }
    void poolIp(int32_t, Tavolen::Dns::IpAddress const&) override { ADD_FAILURE(); }
    void mtaIp(Tavolen::Dns::IpAddress const&, Tavolen::Dns::IpAddress const&) override { ADD_FAILURE(); }
    std::vector<std::string> configured;
};

TEST_P(Stored, ActivationKeepsTheDomainsOfTriggersInTheirOrder) {
    trigger({.id = 1, .precedence = 3, .domain = "B.example"});
    trigger({.id = 2, .precedence = 1});
    trigger({.id = 3, .precedence = 2, .domain = "a.example"});
    trigger({.id = 4, .precedence = 4, .domain = "off.example", .enabled = "0"});
    ConfiguredDomains tree;
    load()->activate(&tree);
    // The order follows precedence (2, then 3) and not the ids. The trigger without a domain adds
    // nothing and the disabled one is left out. Case counts here: "B.example" is expected as it
    // was written.
    EXPECT_EQ(tree.configured, (std::vector<std::string>{"a.example", "B.example"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, Stored, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

// --- actions and passes (the rows' engine does not matter here)

class Passes : public Rules {};

TEST_P(Passes, ActionsChangeTheMessageAndRevertRestoresIt) {
    // The tag "a" appears twice to show that removetag takes out every occurrence. The addresses
    // mix private, public and IPv6 ones, so a case can show which kinds an action touches.
    char const* const original =
        R"({"recipient": "user@example.com", "tags": ["a", "b", "a"], "pool": "p1", "ips": ["10.1.2.3", "192.0.2.1", "2001:db8::1"], "x": {"y": 1}})";
    struct Case {
        char const* keyword;
        char const* value;
        char const* pointer;   // the member to look at afterwards ("" = the ips)
        char const* expected;  // its JSON text
        // What simple() is expected to return: 1 when the message is given a delay or its patch
        // fails, 0 when it is merely changed.
        unsigned int flags;
    } const cases[] = {
        {"addtag", R"({"tag": "c"})", "/tags", R"([ "a", "b", "a", "c" ])", 0},
        {"addtag", R"({"tag": "a"})", "/tags", R"([ "a", "b", "a" ])", 0},
        {"removetag", R"({"tag": "a"})", "/tags", R"([ "b" ])", 0},
        {"setpool", R"({"pool": "p2"})", "/pool", "p2", 0},
        {"unsetpool", "", "/pool", "null", 0},
        {"setjsonproperty", R"({"path": "/new/deep", "value": [1]})", "/new", R"({ "deep": [ 1 ] })", 0},
        {"unsetjsonproperty", R"({"path": "/x/y"})", "/x", "{ }", 0},
        {"patchjson", R"({"patch": [{"op": "add", "path": "/z", "value": 1}]})", "/z", "1", 0},
        {"patchjson", R"({"patch": [{"op": "add", "path": "/z", "value": 1}, {"op": "test", "path": "/x/y", "value": 2}]})",
         "/z", "", 1},
        {"removeip", R"({"iprange": "10.0.0.0/8"})", "", R"([ "192.0.2.1", "2001:db8::1" ])", 0},
        {"removeip", R"("0.0.0.0")", "", R"([ "2001:db8::1" ])", 0},
        {"removeip", "{}", "", R"([ "2001:db8::1" ])", 0},
        {"setip", R"("192.0.2.7,192.0.2.8")", "", R"([ "192.0.2.7", "192.0.2.8", "2001:db8::1" ])", 0},
        {"addip", R"({"ipaddress": "192.0.2.1;;198.51.100.2"})", "",
         R"([ "10.1.2.3", "192.0.2.1", "198.51.100.2", "2001:db8::1" ])", 0},
        {"delay", R"({"delay": 0})", "/nextattempt", "{ }", 1},
        {"delay", R"({"delay": -5})", "/nextattempt", "{ }", 1},
    };
    int id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + c.value);
        exec("delete from rewrite_triggers");
        exec("delete from rewrite_actions");
        trigger({.id = ++id});
        action(id, c.keyword, c.value);
        auto settings = load();
        // An action that cannot be built is dropped with just a warning. Without this check, a
        // case that expects no change, such as adding a tag already present, would pass with no
        // action at all.
        ASSERT_EQ(settings->triggers().at(0)->actions().size(), 1u);
        auto message = messages.make(original);
        // Taken as text before the actions run, so it cannot change along with the document.
        std::string before = json(message->document());
        EXPECT_EQ(settings->simple(message), c.flags);
        // Addresses are read through the message's own list rather than from the document.
        if (*c.pointer == 0) {
            EXPECT_EQ(json(message->ips().json()), c.expected);
        } else {
            Value found = message->document().get(Tavolen::JSON::Pointer(c.pointer));
            // An empty expectation means that nothing is found. A null prints as "null", which the
            // unsetpool case expects as such, so null is turned into an empty text only when
            // nothing is expected; any other value found then shows up in the failure.
            EXPECT_EQ(*c.expected ? json(found) : std::string(found.type() == fjson_type_null ? "" : json(found)),
                      c.expected);
        }
        message->revert();
        // Compares the whole document, so a leftover anywhere is caught and not only at the
        // pointer looked at above.
        EXPECT_EQ(json(message->document()), before);
    }
}

TEST_P(Passes, FailAndDelayDecideTheNextAttempt) {
    trigger({.id = 1});
    // The number is given as a string and has to work like a plain 90.
    action(1, "delay", R"({"delay": "90"})");
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    // Read before the action runs, so the stored time cannot be earlier than now + 90. The five
    // seconds on top allow for a slow run.
    long now = static_cast<long>(std::time(nullptr));
    EXPECT_EQ(load()->simple(message), 1u);
    EXPECT_EQ(message->nextAttempt().state(), Email::NextAttempt::Locked);
    std::string when = message->nextAttempt().value().get("time").str();
    std::tm parts{};
    ASSERT_NE(strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr) << when;
    // The stored time is in UTC, so it is converted with timegm; mktime would shift it by the
    // local zone.
    long at = static_cast<long>(timegm(&parts));
    EXPECT_GE(at, now + 90);
    EXPECT_LE(at, now + 95);

    exec("delete from rewrite_actions");
    action(1, "fail", "");
    // Starts with a next attempt already set, so that the null expected below shows that "fail"
    // clears it and not that it was never there.
    auto failed = messages.make(R"({"recipient": "user@example.com", "nextattempt": {"time": "2030-01-01 00:00:00"}})");
    EXPECT_EQ(load()->simple(failed), 1u);
    EXPECT_EQ(failed->nextAttempt().value().type(), fjson_type_null);
    EXPECT_EQ(failed->nextAttempt().state(), Email::NextAttempt::Locked);
}

TEST_P(Passes, UnbuildableActionValues) {
    trigger({.id = 1});
    // Each value is valid JSON that its action cannot use. The address list fails on the space
    // after its comma, while the earlier setip case takes the same form without one; the range
    // fails because a host name cannot carry a prefix length.
    for (auto const& [keyword, value] : std::vector<std::pair<char const*, char const*>>{
             {"setpool", R"({"pool": ""})"},
             {"addip", R"("192.0.2.1, 192.0.2.2")"},
             {"removeip", R"("mail.example.com/8")"},
             {"setjsonproperty", R"({"path": "no-slash"})"},
             {"patchjson", R"({"patch": {"op": "add"}})"},
             {"patchjson", R"({"patch": [{"op": "frobnicate", "path": "/a"}]})"},
         })
        action(1, keyword, value);
    Testing::LogLines warnings(Tavolen::Logging::warning);
    // The trigger itself stays, with an empty list of actions.
    EXPECT_TRUE(load()->triggers().at(0)->actions().empty());
    // One warning for each value above, so a new entry in that list changes this number.
    EXPECT_EQ(warnings.lines().size(), 6u);
}

TEST_P(Passes, SelectionCriteria) {
    // Gives id 3 a name to be compared with the message's pool. Id 9, used below, has no row and
    // behaves like a pool with an empty name.
    exec("insert into pools (id, name) values (3, 'bulk')");
    struct Case {
        Rules::Trigger trigger;
        char const* document;
        bool matches;
    } const cases[] = {
        {{.id = 1, .tag = "news"}, R"({"tags": {"news": 1}})", true},
        {{.id = 1, .tag = "news"}, R"({"tags": ["x", "news"]})", true},
        // one tag given as a string is a list of that one tag
        {{.id = 1, .tag = "news"}, R"({"tags": "news"})", true},
        {{.id = 1, .tag = "news"}, R"({"tags": "other"})", false},
        {{.id = 1, .tag = "news"}, R"({"tags": [["news"]]})", false},
        {{.id = 1, .pool = 0}, R"({"pool": null})", true},
        {{.id = 1, .pool = 0}, R"({})", true},
        {{.id = 1, .pool = 0}, R"({"pool": "bulk"})", false},
        {{.id = 1, .pool = 3}, R"({"pool": "bulk"})", true},
        {{.id = 1, .pool = 3}, R"({"pool": "Bulk"})", false},
        {{.id = 1, .pool = 3}, R"({})", false},
        {{.id = 1, .pool = 9}, R"({"pool": ""})", true},
        {{.id = 1, .pool = 3, .ip = "0.0.0.0"}, R"({"pool": "x"})", true},
        {{.id = 1, .ip = "192.0.2.1"}, R"({"ips": ["192.0.2.1"]})", true},
        {{.id = 1, .ip = "192.0.2.1"}, R"({"ips": ["192.0.2.2"]})", false},
        {{.id = 1, .begin = long(intake)}, R"({})", true},
        {{.id = 1, .begin = long(intake) + 1}, R"({})", false},
        {{.id = 1, .until = long(intake)}, R"({})", true},
        {{.id = 1, .until = long(intake) - 1}, R"({})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document);
        exec("delete from rewrite_triggers");
        trigger(c.trigger);
        auto settings = load();
        std::string document = std::string(c.document);
        // Puts the recipient right after the opening brace. "{}" has a length of 2 and gets no
        // comma, as a trailing one would not be valid JSON; a longer document needs one before its
        // first member.
        document.insert(1, R"("recipient": "user@example.com")" + std::string(document.size() > 2 ? ", " : ""));
        EXPECT_EQ(settings->triggers().at(0)->matches(messages.make(document)), c.matches);
    }
}

TEST_P(Passes, DomainMatchesTheSmarthostElseTheRecipientOrAServer) {
    trigger({.id = 1, .domain = "MX.Example.com"});
    auto settings = load();
    // A reference into the loaded settings, which is why they are kept in a variable; taken from
    // load() directly, it would dangle.
    auto const& trigger = *settings->triggers().at(0);
    std::set<Tavolen::Dns::Hostname> none;
    std::set<Tavolen::Dns::Hostname> servers{Tavolen::Dns::Hostname("mx.example.com", false)};
    EXPECT_TRUE(trigger.matches(none, messages.make(R"({"recipient": "user@mx.example.COM"})")));
    EXPECT_FALSE(trigger.matches(none, messages.make(R"({"recipient": "user@other.example"})")));
    // The recipient is elsewhere, so the match can only come from the set of mail servers handed
    // in.
    EXPECT_TRUE(trigger.matches(servers, messages.make(R"({"recipient": "user@other.example"})")));
    // The recipient's domain would match by itself, but a message with its own smarthost is judged
    // by that host instead.
    EXPECT_FALSE(trigger.matches(
        none, messages.make(R"({"recipient": "user@mx.example.com", "smarthost": {"hostname": "relay.example.net"}})")));
}

TEST_P(Passes, SmarthostActionReplacesTheSettingsInTheMessageOnly) {
    // A host name that is not a string counts as none, and the port then falls back to 25. A port
    // alone is kept without a host name. A null user name means that none is set.
    struct Case {
        char const* value;
        char const* hostname;  // afterwards ("" = none: the recipient's mail servers)
        int port;
        char const* username;
    } const cases[] = {
        {R"({"hostname": "Relay.Example.NET", "port": 2525, "username": "u", "password": "p"})", "relay.example.net", 2525,
         "u"},
        {R"({"hostname": 25})", "", 25, nullptr},
        {R"({"port": 587})", "", 587, nullptr},
    };
    // a name that does not convert (a label over 63 characters once encoded)
    std::string const rejected = R"({"hostname": "\u00fc)" + std::string(70, 'a') + R"(.example"})";
    // Copied into a vector because the last case cannot be a constant. It points into the string
    // above, which therefore has to live until the loop ends.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({rejected.c_str(), "", 25, nullptr});
    int id = 0;
    for (auto const& c : all) {
        SCOPED_TRACE(c.value);
        exec("delete from rewrite_triggers");
        exec("delete from rewrite_actions");
        trigger({.id = ++id});
        action(id, "smarthost", c.value);
        auto message = messages.make(R"({"recipient": "user@example.com"})");
        std::string before = json(message->document());
        EXPECT_EQ(load()->simple(message), 0u);
        auto const& hostname = message->smarthost().hostname();
        EXPECT_STRCASEEQ(hostname.empty() ? "" : hostname.ascii(), c.hostname);
        EXPECT_EQ(message->smarthost().port(), c.port);
        // Accepts null on both sides and tells it apart from an empty string, so "no user name" is
        // really checked.
        EXPECT_STREQ(message->smarthost().username(), c.username);
        EXPECT_EQ(json(message->document()), before);  // nothing in the document to undo
    }
    // a later domain trigger now sees the new smarthost instead of the recipient's domain
    exec("delete from rewrite_triggers");
    exec("delete from rewrite_actions");
    trigger({.id = 1, .precedence = 1});
    action(1, "smarthost", R"({"hostname": "relay.example.net"})");
    // The recipient is at example.com, so this trigger can match only by the host that the first
    // one puts in place. Having a domain, it waits for the second pass.
    trigger({.id = 2, .precedence = 2, .domain = "relay.example.net"});
    action(2, "addtag", R"({"tag": "relayed"})");
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    auto settings = load();
    settings->simple(message);
    // The set of mail servers is empty, which rules out a match by that way.
    settings->complex(message, {});
    EXPECT_EQ(json(message->document().get("tags")), R"([ "relayed" ])");
}

TEST_P(Passes, FinalSimpleTriggerEndsBothPasses) {
    trigger({.id = 1, .precedence = 1, .final = "1"});
    trigger({.id = 2, .precedence = 2, .domain = "example.com"});
    action(1, "addtag", R"({"tag": "one"})");
    action(2, "addtag", R"({"tag": "two"})");
    auto settings = load();
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    EXPECT_EQ(settings->simple(message), 0u);
    // A final trigger that matched in the first pass settles the message: nothing is left pending,
    // and the second pass below adds nothing although the recipient's domain fits trigger 2.
    EXPECT_FALSE(message->rewritePending());
    EXPECT_EQ(settings->complex(message, {}), 0u);
    EXPECT_EQ(json(message->document().get("tags")), R"([ "one" ])");
}

// The first pass goes through the triggers in order and stops at the first one with a domain, even
// though those after it could be decided already. Otherwise their actions would run ahead of an
// earlier trigger's.
TEST_P(Passes, DomainTriggerFirstLeavesEverythingToTheSecondPass) {
    trigger({.id = 1, .precedence = 1, .domain = "example.com"});
    trigger({.id = 2, .precedence = 2});
    trigger({.id = 3, .precedence = 3, .final = "1"});
    trigger({.id = 4, .precedence = 4});
    action(1, "addtag", R"({"tag": "one"})");
    action(2, "delay", R"({"delay": 60})");
    action(3, "addtag", R"({"tag": "three"})");
    action(4, "addtag", R"({"tag": "four"})");
    auto settings = load();
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    EXPECT_EQ(settings->simple(message), 0u);
    EXPECT_FALSE(message->document().contains("tags"));
    // The second pass applies triggers 1, 2 and 3. The delay of trigger 2 gives the 1 returned
    // here but does not keep trigger 3 from adding its tag; trigger 3 is final, so "four" is
    // missing.
    EXPECT_EQ(settings->complex(message, {}), 1u);
    EXPECT_EQ(json(message->document().get("tags")), R"([ "one", "three" ])");
    EXPECT_TRUE(message->rewritePending());
}

TEST_P(Passes, NoTriggersChangeNothing) {
    auto settings = load();
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    std::string before = json(message->document());
    // With empty tables both passes must still run through and return 0.
    EXPECT_EQ(settings->simple(message), 0u);
    EXPECT_EQ(settings->complex(message, {}), 0u);
    EXPECT_EQ(json(message->document()), before);
}

TEST_P(Passes, ActionWindowsAgainstTheIntakeTime) {
    trigger({.id = 1});
    // Opens one second after the intake and is skipped; its until of 0 sets no end. The next
    // action begins and ends at the intake second itself, which still counts as inside.
    action(1, "addtag", R"({"tag": "late"})", 1, long(intake) + 1, 0);
    action(1, "addtag", R"({"tag": "now"})", 2, long(intake), long(intake));
    auto message = messages.make(R"({"recipient": "user@example.com"})");
    load()->simple(message);
    EXPECT_EQ(json(message->document().get("tags")), R"([ "now" ])");
}

INSTANTIATE_TEST_SUITE_P(Engines, Passes, ::testing::Values("sqlite"), SqlTesting::engineName);

} // namespace
