// Delivery attempt results: the key order of each kind of result, the enhanced status
// split, reading a result back, the classifiers and their override members, and that
// an authenticated connection leaves no secret in a result.
#include <gtest/gtest.h>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "capacity/flags.h"
#include "local/errors.h"
#include "result/error.h"
#include "result/extended.h"
#include "result/slot.h"
#include "result/success.h"
#include "result/suppressed.h"
#include "local/suppression.h"
#include "status/core/errors.h"

using namespace Result;
using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Value;

namespace {

// 2024-01-02 03:04:05.75 UTC
constexpr double when = 1704164645.75;

// A connection slot with settable figures.
struct TestSlot : Slot {
    double now() const override { return when; }
    Value authentication() const override { return auth; }
    uint64_t messages() const override { return 3; }
    uint64_t bytes() const override { return 1200; }
    uint64_t dataBytes() const override { return data; }
    Value cipher() const override { return cipherJson; }
    Value certificate() const override { return certificateJson; }
    IpAddress const& from() const override { return local; }
    IpAddress const& to() const override { return remote; }
    Capacity::Flags flags() const override { return switches; }

    IpAddress local{"192.0.2.1"};
    IpAddress remote{"198.51.100.25"};
    Value auth;
    Value cipherJson;
    Value certificateJson;
    uint64_t data = 0;
    Capacity::Flags switches;
};

// intro_error as the capacity sets it: -1 unset, 0 respect, 1 proceed, 2 failure
Capacity::Flags intro(int value) {
    Capacity::Flags flags;
    flags.set(Capacity::Flags::INTRO_ERROR, static_cast<int16_t>(value));
    return flags;
}

std::vector<std::string> keys(Value const& document) {
    std::vector<std::string> names;
    document.members([&](char const* name, Value const&) { names.emplace_back(name); });
    return names;
}

Value object(char const* name, char const* text) {
    Value value(fjson_type_object);
    value.set(name, Value(text));
    return value;
}

TEST(ResultTables, TextsAndValuesRoundTripExactly) {
    EXPECT_STREQ(text(State::process), "process");
    EXPECT_STREQ(text(State::rcptto), "rcptto");
    EXPECT_STREQ(text(State::unknown), "unknown");
    EXPECT_STREQ(text(Type::invalid), "invalid");
    for (int i = 0; states[i]; ++i) EXPECT_EQ(static_cast<int>(state(states[i])), i);
    for (int i = 0; types[i]; ++i) EXPECT_EQ(static_cast<int>(type(types[i])), i);
    EXPECT_EQ(state("RCPTTO"), State::unknown);
    EXPECT_EQ(state(nullptr), State::unknown);
    EXPECT_EQ(type("Accepted"), Type::invalid);
    EXPECT_EQ(internals[CONNECT_REFUSED].type, Type::error);
    EXPECT_STREQ(internals[STARTTLS_INSECURE].description, "STARTTLS supported but with insufficient security");
    EXPECT_STREQ(internals[EXPIRED].status, "5.4.7");
}

TEST(ResultExtended, OnlyThreeSingleDigitsFollowedByWhiteSpaceAreAStatus) {
    struct Case {
        std::string text;
        char const* status;
        std::string description;
    };
    for (Case const& c : std::vector<Case>{
             {"5.1.1 Mailbox unavailable", "5.1.1", "Mailbox unavailable"},
             {"5.1.1\tx", "5.1.1", "x"},
             {"4.4.1 ", "4.4.1", ""},
             {"4.4.1", "", "4.4.1"},
             {"5.1.1User", "", "5.1.1User"},
             {"5.7.26 x", "", "5.7.26 x"},
             {"a.1.1 x", "", "a.1.1 x"},
             {"Mailbox unavailable", "", "Mailbox unavailable"},
         }) {
        Extended extended(c.text.data(), c.text.size());
        EXPECT_EQ(extended.status, c.status) << c.text;
        EXPECT_EQ(std::string(extended.description, extended.length), c.description) << c.text;
    }
    Extended internal(LOST);
    EXPECT_EQ(internal.status, "4.4.1");
    EXPECT_EQ(std::string(internal.description, internal.length), "Lost connection to remote server");
}

TEST(ResultDocument, EachConstructorWritesItsKeysInOrder) {
    TestSlot slot;
    std::string text = "5.1.1 Mailbox unavailable";
    Failure failure(State::rcptto, Type::error, &slot, "mx.example.org", 550, text.data(), text.size());
    EXPECT_EQ(failure.str(),
              R"({ "state": "rcptto", "result": "error", "time": "2024-01-02 03:04:05", "from": "192.0.2.1", )"
              R"("to": "198.51.100.25", "messages": 3, "sent": { "connection": 1200 }, "status": "5.1.1", )"
              R"("description": "Mailbox unavailable", "mta": "mx.example.org", "code": 550 })");
    EXPECT_DOUBLE_EQ(failure.time(), when) << "the typed time keeps its fraction";

    // with everything a connection may add
    slot.auth = Value(fjson_type_object);
    slot.auth.set("mechanism", Value("PLAIN"));
    slot.auth.set("username", Value("sender"));
    slot.cipherJson = object("name", "TLS_AES_256_GCM_SHA384");
    slot.certificateJson = object("subject", "CN=mx.example.org");
    slot.data = 5000;
    Failure full(State::data, Type::error, &slot, "mx.example.org", 554, text.data(), 5);
    EXPECT_EQ(keys(full), (std::vector<std::string>{"state", "result", "time", "from", "to", "authentication", "cipher",
                                                    "certificate", "messages", "sent", "description", "mta", "code"}));
    EXPECT_EQ(full.get("sent").str(), R"({ "connection": 1200, "data": 5000 })");
    EXPECT_EQ(full.get("cipher").str(), R"({ "name": "TLS_AES_256_GCM_SHA384" })");

    Untried expired(State::process, EXPIRED, when, true);
    EXPECT_EQ(expired.str(), R"({ "state": "process", "result": "timeout", "time": "2024-01-02 03:04:05", )"
                             R"("status": "5.4.7", "description": "Message expired before delivery" })");

    Failure refused(State::connect, CONNECT_REFUSED, &slot);
    EXPECT_EQ(keys(refused), (std::vector<std::string>{"state", "result", "time", "from", "to", "authentication",
                                                       "cipher", "certificate", "messages", "sent", "status",
                                                       "description"}));

    slot.auth = Value();
    slot.cipherJson = slot.certificateJson = Value();
    slot.data = 0;
    Success done(State::message, Type::accepted, &slot, "mx.example.org", 250, "2.0.0 Ok", 8, true);
    EXPECT_EQ(done.str(),
              R"({ "state": "message", "result": "accepted", "time": "2024-01-02 03:04:05", "from": "192.0.2.1", )"
              R"("to": "198.51.100.25", "messages": 3, "sent": { "connection": 1200 }, "status": "2.0.0", )"
              R"("description": "Ok", "mta": "mx.example.org", "code": 250, "dsn": true })");
    Success counted(State::message, Type::accepted, &slot, "mx.example.org", false);
    EXPECT_EQ(keys(counted), (std::vector<std::string>{"state", "result", "time", "from", "to", "messages", "sent",
                                                       "mta", "dsn"}));

    Extended suppression(nullptr, 0);
    suppression.status = "5.7.1";
    Untried suppressed(State::suppression, Type::error, when, 550, suppression, true);
    EXPECT_EQ(suppressed.str(), R"({ "state": "suppression", "result": "error", "time": "2024-01-02 03:04:05", )"
                                R"("status": "5.7.1", "description": null, "code": 550 })");
}

TEST(ResultDocument, ABlockGivesItsStoredValuesAndItsSourceAddress) {
    Local::Error rule;
    rule.id = 4;
    rule.code = Value(550);
    rule.extended = Value("5.7.1");
    rule.description = Value("blocked by policy");
    Status::Error block(rule);
    Untried blocked(State::process, Type::error, when, block, true);
    EXPECT_EQ(blocked.str(), R"({ "state": "process", "result": "error", "time": "2024-01-02 03:04:05", )"
                             R"("code": 550, "status": "5.7.1", "description": "blocked by policy" })");
    EXPECT_FALSE(blocked.greylisted(intro(0))) << "no \"to\": never greylisted by itself";

    rule.source = Local::Source(IpAddress("2001:db8::5"));
    rule.code = Value();
    Untried fromAddress(State::process, Type::error, when, Status::Error(rule), true);
    EXPECT_EQ(keys(fromAddress),
              (std::vector<std::string>{"state", "result", "time", "code", "status", "description", "from"}));
    EXPECT_EQ(fromAddress.get("from").str(), "2001:db8::5");
    EXPECT_EQ(fromAddress.get("code").type(), fjson_type_null);
}

TEST(ResultDocument, ASuppressedRecipientGetsTheEntrysAnswer) {
    Untried withStatus = suppressed(Local::Suppression("joe@example.org", 550, "5.7.1", "on the list"), when);
    EXPECT_EQ(withStatus.str(), R"({ "state": "suppression", "result": "error", "time": "2024-01-02 03:04:05", )"
                                R"("status": "5.7.1", "description": "on the list", "code": 550 })");
    EXPECT_TRUE(withStatus.fatal());
    Untried plain = suppressed(Local::Suppression("example.org", 551, "", ""), when);
    EXPECT_EQ(keys(plain), (std::vector<std::string>{"state", "result", "time", "description", "code"}));
    EXPECT_EQ(plain.get("description").str(), "");
    EXPECT_EQ(plain.get("description").type(), fjson_type_string);
}

TEST(ResultDocument, AuthenticationKeepsNoSecret) {
    TestSlot slot;
    slot.auth = Value(fjson_type_object);
    slot.auth.set("mechanism", Value("LOGIN"));
    slot.auth.set("username", Value("sender@example.com"));
    slot.auth.set("password", Value("s3cret-Pa55"));
    slot.auth.set("response", Value("AHNlbmRlcgBzM2NyZXQtUGE1NQ=="));
    Failure failure(State::rcptto, Type::error, &slot, "mx", 550, "x", 1);
    Success success(State::message, Type::accepted, &slot, "mx", 250, "ok", 2, false);
    for (Base const* result : {static_cast<Base const*>(&failure), static_cast<Base const*>(&success)}) {
        std::string text = result->str();
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("AHNlbmRlcgBzM2NyZXQtUGE1NQ"), std::string::npos) << text;
        EXPECT_EQ(result->get("authentication").str(), R"({ "mechanism": "LOGIN", "username": "sender@example.com" })");
    }
    // a bare text could be the secret itself
    slot.auth = Value("s3cret-Pa55");
    EXPECT_FALSE(Failure(State::rcptto, Type::error, &slot, "mx", 550, "x", 1).contains("authentication"));
}

TEST(ResultReadBack, TypedMembersComeBackAndNeverFail) {
    struct Case {
        char const* json;
        State state;
        Type type;
        double time;  // -1: about now
    };
    for (Case const& c : std::vector<Case>{
             {R"({"state":"rcptto","result":"error","time":"2024-01-02 03:04:05.5"})", State::rcptto, Type::error,
              1704164645.5},
             {R"({"state":"RCPTTO","result":"Error"})", State::unknown, Type::invalid, 0},
             {R"({"state":null,"result":"accepted","time":null})", State::unknown, Type::accepted, 0},
             {R"({"state":"data","result":"lost","time":"Tue, 02 Jan 2024 03:04:05 GMT"})", State::data, Type::lost,
              1704164645},
             {R"({"state":7,"time":"yesterday"})", State::unknown, Type::invalid, -1},
             {R"([1,2])", State::unknown, Type::invalid, 0},
         }) {
        Base result(Tavolen::JSON::Parsed(c.json).value());
        EXPECT_EQ(result.state(), c.state) << c.json;
        EXPECT_EQ(result.type(), c.type) << c.json;
        if (c.time >= 0) EXPECT_DOUBLE_EQ(result.time(), c.time) << c.json;
        else EXPECT_NEAR(result.time(), double(std::time(nullptr)), 5.0) << c.json;
    }
    // the document is shared, not copied
    Value document = Tavolen::JSON::Parsed(R"({"state":"rcptto"})").value();
    Base shared(document);
    shared.set("fatal", Value(true));
    EXPECT_TRUE(document.contains("fatal"));
}

// one failure over a slot, with an optional override member
struct Classified {
    char const* name;
    State state;
    Type type;
    long code;           // < 0: none; an internal code then
    Internal internal;
    int introError;      // -1 unset
    bool withAddresses;  // "from" and "to" present
    char const* overrideName;
    char const* overrideJson;
    bool individual, strange, greylisted, fatal, fallback;
};

TEST(ResultClassifiers, ByStateTypeCodeAndSwitches) {
    auto const none = LOST;  // unused internal
    std::vector<Classified> cases = {
        {"550 5.1.1 on rcptto", State::rcptto, Type::error, 550, none, -1, true, nullptr, nullptr, true, false, false,
         true, false},
        {"451 greylisted", State::rcptto, Type::error, 451, none, -1, true, nullptr, nullptr, true, false, true, false,
         false},
        {"421 intro, respect", State::intro, Type::error, 421, none, 0, true, nullptr, nullptr, false, false, true,
         false, false},
        {"421 intro, unset", State::intro, Type::error, 421, none, -1, true, nullptr, nullptr, false, false, false, true,
         false},
        {"421 intro, proceed", State::intro, Type::error, 421, none, 1, true, nullptr, nullptr, false, false, false,
         true, true},
        {"421 intro, failure", State::intro, Type::error, 421, none, 2, true, nullptr, nullptr, false, false, false,
         true, false},
        {"refused on connect", State::connect, Type::error, -1, CONNECT_REFUSED, -1, true, nullptr, nullptr, false,
         false, false, true, true},
        {"lost on data", State::data, Type::lost, -1, LOST, -1, true, nullptr, nullptr, true, true, false, false,
         false},
        {"lost on rset", State::rset, Type::lost, -1, LOST, -1, true, nullptr, nullptr, true, false, false, false,
         false},
        {"lost on close", State::close, Type::lost, -1, LOST, -1, true, nullptr, nullptr, true, false, false, false,
         false},
        {"time-out on connect", State::connect, Type::timeout, -1, CONNECT_NO_RESPONSE, -1, true, nullptr, nullptr,
         false, false, false, false, true},
        {"time-out on ehlo", State::ehlo, Type::timeout, -1, TIMEOUT, -1, true, nullptr, nullptr, false, true, false,
         false, true},
        {"greylisted member on rcptto", State::rcptto, Type::error, 550, none, -1, true, "greylisted", "true", true,
         false, true, false, false},
        {"greylisted member on bind", State::bind, Type::error, 550, none, -1, true, "greylisted", "true", false, false,
         true, true, false},
        {"fatal \"no\"", State::rcptto, Type::error, 451, none, -1, true, "fatal", R"("no")", true, false, true, true,
         false},
        {"fatal 0", State::rcptto, Type::error, 550, none, -1, true, "fatal", "0", true, false, false, false, false},
        {"fatal null", State::rcptto, Type::error, 550, none, -1, true, "fatal", "null", true, false, false, false,
         false},
        {"fallback empty string", State::rcptto, Type::error, 550, none, -1, true, "fallback", R"("")", true, false,
         false, true, true},
        {"individual false", State::rcptto, Type::error, 550, none, -1, true, "individual", "false", false, false,
         false, true, false},
        {"strange on mailfrom", State::mailfrom, Type::error, 550, none, -1, true, "strange", "1.9", true, true, false,
         true, false},
        {"dns error", State::dns, Type::error, 450, none, -1, true, nullptr, nullptr, false, false, false, true, false},
        {"code as text", State::rcptto, Type::error, -2, none, -1, true, nullptr, nullptr, true, false, true, false,
         false},
        // temporary causes in the states whose other failures are final
        {"lost while the next message is prepared", State::storage, Type::lost, -1, LOST, -1, true, nullptr, nullptr,
         true, false, false, false, false},
        {"time-out while the next message is prepared", State::storage, Type::timeout, -1, TIMEOUT, -1, true, nullptr,
         nullptr, true, false, false, false, false},
        {"421 while the next message is prepared", State::storage, Type::invalid, 421, none, -1, true, nullptr,
         nullptr, true, false, false, false, false},
        {"554 while the next message is prepared", State::storage, Type::invalid, 554, none, -1, true, nullptr,
         nullptr, true, false, false, true, false},
        {"body missing in the store", State::storage, Type::invalid, -1, NO_BODY_STORAGE, -1, true, nullptr, nullptr,
         true, false, false, true, false},
        {"lost while personalizing", State::personalize, Type::lost, -1, LOST, -1, true, nullptr, nullptr, true,
         false, false, false, false},
        {"personalization error", State::personalize, Type::error, -1, PERSONALIZATION, -1, true, nullptr, nullptr,
         true, false, false, true, false},
        {"lost while binding", State::bind, Type::lost, -1, LOST, -1, true, nullptr, nullptr, false, true, false,
         false, true},
        {"time-out in process", State::process, Type::timeout, -1, TIMEOUT, -1, true, nullptr, nullptr, true, true,
         false, false, false},
        {"lost in process", State::process, Type::lost, -1, LOST, -1, true, nullptr, nullptr, true, true, false, false,
         false},
        {"time-out on dns", State::dns, Type::timeout, -1, TIMEOUT, -1, true, nullptr, nullptr, false, true, false,
         false, true},
    };
    for (auto const& c : cases) {
        TestSlot slot;
        slot.switches = c.introError < 0 ? Capacity::Flags() : intro(c.introError);
        std::unique_ptr<Failure> failure;
        if (c.code >= 0)
            failure = std::make_unique<Failure>(c.state, c.type, &slot, "mx", static_cast<unsigned long>(c.code), "x", 1);
        else if (c.code == -2) {
            failure = std::make_unique<Failure>(c.state, c.type, &slot, "mx", "x", 1);
            failure->set("code", Value("452 with text"));
        } else
            failure = std::make_unique<Failure>(c.state, c.internal, &slot);
        if (c.overrideName) failure->set(c.overrideName, Tavolen::JSON::Parsed(c.overrideJson).value());
        EXPECT_EQ(failure->individual(), c.individual) << c.name;
        EXPECT_EQ(failure->strange(), c.strange) << c.name;
        EXPECT_EQ(failure->greylisted(failure->flags()), c.greylisted) << c.name;
        EXPECT_EQ(failure->fatal(), c.fatal) << c.name;
        Error const& error = *failure;
        EXPECT_EQ(error.fatal(), c.fatal) << c.name;
        EXPECT_EQ(failure->fallback(), c.fallback) << c.name;
    }
}

// An expired message's final result names the last temporary failure before it (a body
// that could not be read, a lost connection), clipped; without one it is the plain expiry.
TEST(ResultExpired, NamesTheLastTemporaryFailure) {
    struct Case {
        char const* name;
        char const* results;
        char const* description;
    } const cases[] = {
        {"no results", "[]", "Message expired before delivery"},
        {"not an array", "{}", "Message expired before delivery"},
        {"one lost connection", R"([{"result": "lost", "status": "4.4.1", "description": "Lost connection to remote server"}])",
         "Message expired before delivery (last temporary failure: 4.4.1 Lost connection to remote server)"},
        {"the last of several",
         R"([{"result": "error", "status": "4.2.0", "description": "greylisted"}, {"result": "invalid", "status": "4.4.3", "description": "Lookup failure: temporary error"}])",
         "Message expired before delivery (last temporary failure: 4.4.3 Lookup failure: temporary error)"},
        {"a reply without a status", R"([{"result": "error", "code": 451, "description": "try later"}])",
         "Message expired before delivery (last temporary failure: try later)"},
    };
    for (auto const& c : cases) {
        Untried result = expired(when, Tavolen::JSON::Parsed(c.results).value());
        EXPECT_EQ(result.get("description").str(), c.description) << c.name;
        EXPECT_EQ(result.get("status").str(), "5.4.7") << c.name;
        EXPECT_EQ(result.get("result").str(), "timeout") << c.name;
        EXPECT_EQ(result.get("state").str(), "process") << c.name;
        EXPECT_TRUE(static_cast<Error const&>(result).fatal()) << c.name;
    }
    std::string longer = R"([{"result": "error", "status": "4.0.0", "description": ")" + std::string(5000, 'x') + "\"}]";
    Untried clipped = expired(when, Tavolen::JSON::Parsed(longer).value());
    EXPECT_LT(clipped.get("description").str().size(), 300u);
}

TEST(ResultClassifiers, WithoutBothAddressesNoGreylisting) {
    std::string text = "4.2.0 later";
    Extended extended(text.data(), text.size());
    Untried untried(State::rcptto, Type::error, when, 451, extended, false);
    EXPECT_FALSE(untried.greylisted(intro(0)));
    untried.set("from", Value("192.0.2.1"));
    untried.set("to", Value());
    EXPECT_FALSE(untried.greylisted(intro(0))) << "a null \"to\" counts as absent";
    untried.set("to", Value("198.51.100.1"));
    EXPECT_TRUE(untried.greylisted(intro(0)));
}

TEST(ResultClassifiers, AnAcceptedResultIsFatalOnlyByItsMember) {
    TestSlot slot;
    Success success(State::message, Type::accepted, &slot, "mx", 250, "ok", 2, false);
    EXPECT_FALSE(success.fatal(Capacity::Flags()));
    EXPECT_TRUE(success.individual());
    success.set("fatal", Value(true));
    EXPECT_TRUE(success.fatal(Capacity::Flags()));
}

TEST(ResultClassifiers, AnUntriedResultKeepsItsOwnFlag) {
    // a bind failure that the capacity lets retry is built as not final; asked through
    // the common base it stays so, although the classifier would call it final
    Untried bind(State::bind, NO_SOURCE_IP, when, false);
    Error const& error = bind;
    EXPECT_FALSE(error.fatal());
    EXPECT_TRUE(bind.fatal(Capacity::Flags()));
    Untried final(State::process, REWRITE_DELAYED, when, true);
    EXPECT_TRUE(static_cast<Error const&>(final).fatal());
}

// A result that is not final says so in its status as well, wherever it is written: a
// permanent status of the table is given in its temporary class; a final one keeps it.
TEST(ResultClassifiers, AnUntriedResultThatIsNotFinalCarriesATemporaryStatus) {
    struct Case {
        Internal code;
        bool fatal;
        char const* status;
    } const cases[] = {
        {NO_SOURCE_IP, false, "4.0.0"},         {NO_SOURCE_IP, true, "5.0.0"},
        {NO_POOL, false, "4.0.0"},              {LOOKUP_VERSION_MISMATCH, false, "4.4.4"},
        {LOOKUP_VERSION_MISMATCH, true, "5.4.4"}, {REWRITE_DELAYED, false, "4.0.0"},
        {LIMITS_REACHED, true, "4.4.0"},
    };
    for (auto const& c : cases) {
        Untried result(State::bind, c.code, when, c.fatal);
        EXPECT_EQ(result.get("status").str(), c.status) << internals[c.code].description << " " << c.fatal;
        EXPECT_EQ(result.get("description").str(), internals[c.code].description);
        EXPECT_EQ(result.fatal(), c.fatal);
    }
}

} // namespace
