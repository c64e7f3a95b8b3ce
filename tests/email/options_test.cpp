// The options of a message read over configured defaults, the retry delays, the attempt
// pairs and the trace.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "base/json/value.h"
#include "config/values/values.h"
#include "email/message/address.h"
#include "email/message/options.h"
#include "email/message/results.h"
#include "mime/object.h"
#include "keys.h"
#include "emailsettings.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

// Keeps each table row in JSON notation, so the options reach the constructors as parsed values;
// the text "null" becomes a JSON null, which stands for options that were not given.
Value json(char const* text) { return Parsed(text).value(); }

// A null pointer becomes "(null)", so that a table row can expect it as plain text and a null word
// can be streamed into a failure message. A real value spelled "(null)" would look the same, so no
// row may use one.
char const* orEmpty(char const* text) { return text ? text : "(null)"; }

// A key that is left out falls back to the configured queue, while an explicit null switches that
// queue off: {"results": null} yields no results queue although "all-results" is configured, and
// the DSN queue stays "out". The number 5 is read as the name "5", and an array counts as no
// options at all.
TEST(Options, Queues) {
    EmailTest::Settings settings({{"rabbitmq-results", "all-results"}, {"rabbitmq-outbox", "out"}});
    struct {
        char const* queues;
        char const* results;
        char const* failure;
        char const* dsn;  // JSON text of the DSN queue value
    } const cases[] = {
        {"null", "all-results", "(null)", "out"},
        {R"({"results": null})", "(null)", "(null)", "out"},
        {R"({"results": "mine", "failure": "f"})", "mine", "f", "out"},
        {R"({"results": 5})", "5", "(null)", "out"},
        {R"({"dsn": null})", "all-results", "(null)", "null"},
        {R"({"dsn": "notes"})", "all-results", "(null)", "notes"},
        {R"(["results"])", "all-results", "(null)", "out"},
    };
    for (auto const& c : cases) {
        // The rows share the same checks, so the row's input has to be named in the failure
        // output.
        SCOPED_TRACE(c.queues);
        Email::Queues queues(json(c.queues), settings.rabbit());
        EXPECT_STREQ(orEmpty(queues.results()), c.results);
        EXPECT_STREQ(orEmpty(queues.failure()), c.failure);
        // No row sets a success queue and none is configured, so this also shows that a failure
        // queue is not used for successes.
        EXPECT_EQ(queues.success(), nullptr);
        // The DSN queue is a JSON value, not a string, so its type is checked before its text is
        // read. The switched-off case is written "null" here, unlike the "(null)" of the pointers.
        EXPECT_STREQ(queues.dsn().type() == fjson_type_null ? "null" : queues.dsn().c_str(), c.dsn);
    }
}

TEST(Options, Dsn) {
    EmailTest::Settings settings;
    Email::JsonAddress sender(Value("sender@example.com"), true);
    Email::JsonAddress none(Value(), true);
    Email::Queues queues(Value(), settings.rabbit());
    // Only the explicit null takes the DSN queue away. The line above leaves the key out and still
    // has a queue, which the rows with nonzero bits depend on.
    Email::Queues noDsnQueue(json(R"({"dsn": null})"), settings.rabbit());
    struct {
        char const* dsn;
        int bits;
        char const* notify;
        char const* orcpt;
        char const* ret;
        bool headersOnly;
    } const cases[] = {
        {"null", 0, "NEVER", "(null)", "HDRS", true},
        {R"({"notify": "SUCCESS, FAILURE"})", 3, "SUCCESS, FAILURE", "(null)", "HDRS", true},
        {R"({"notify": "SUCCESS ,FAILURE"})", 2, "SUCCESS ,FAILURE", "(null)", "HDRS", true},
        {R"({"notify": "success,delay,NEVER,bogus"})", 5, "success,delay,NEVER,bogus", "(null)", "HDRS", true},
        {R"({"orcpt": "rfc822;a@example.com", "ret": "hdrs"})", 0, "NEVER", "rfc822;a@example.com", "hdrs", false},
        {R"({"orcpt": "a@example.com", "ret": "FULL", "envid": 7})", 0, "NEVER", "a@example.com", "FULL", false},
        // only what can be written as a valid parameter: no control character, no byte
        // that is no UTF-8, nothing too long once encoded
        {R"({"orcpt": "a@b.example\r"})", 0, "NEVER", "(null)", "HDRS", true},
        {R"({"orcpt": "rfc822;a@b.example\u0007"})", 0, "NEVER", "(null)", "HDRS", true},
        {R"({"orcpt": "a\u0085b@b.example"})", 0, "NEVER", "(null)", "HDRS", true},
        {R"({"orcpt": "caf\u00e9@b.example"})", 0, "NEVER", "caf\xc3\xa9@b.example", "HDRS", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dsn);
        Email::Dsn dsn(sender, json(c.dsn), queues, settings.email().dsn());
        // SUCCESS counts 1, FAILURE 2 and DELAY 4, in either case of letters, so
        // "success,delay,NEVER,bogus" gives 1 + 4 = 5: NEVER clears nothing and unknown words add
        // nothing. A space after a comma is skipped, but one before it stays part of the word, so
        // "SUCCESS ,FAILURE" leaves just 2.
        EXPECT_EQ(dsn.bits(), c.bits);
        // The text comes back as it was given, unknown words included, and is "NEVER" when the
        // option is absent. It therefore can't be used to tell which bits are set.
        EXPECT_STREQ(dsn.notify(), c.notify);
        EXPECT_STREQ(orEmpty(dsn.orcpt()), c.orcpt);
        EXPECT_STREQ(dsn.ret(), c.ret);
        EXPECT_EQ(dsn.headersOnly(), c.headersOnly);
        // no sender, or no DSN queue: never any bits
        EXPECT_EQ(Email::Dsn(none, json(c.dsn), queues, settings.email().dsn()).bits(), 0);
        EXPECT_EQ(Email::Dsn(sender, json(c.dsn), noDsnQueue, settings.email().dsn()).bits(), 0);
    }
    // A number is accepted as the envelope id and read as text. The null pointer stands for no
    // configured DSN defaults, which the constructor accepts.
    EXPECT_STREQ(Email::Dsn(sender, json(R"({"envid": 7})"), queues, nullptr).envid(), "7");
    // bytes that are no UTF-8 (a JSON reader lets them through in a document's string)
    Value invalid(fjson_type_object);
    invalid.set("orcpt", Value(std::string("caf\xe9@b.example")));
    EXPECT_EQ(Email::Dsn(sender, invalid, queues, nullptr).orcpt(), nullptr);
    // a plain address that its encoding would take past 500 characters
    for (auto const& [local, kept] : std::vector<std::pair<std::string, bool>>{
             {std::string(200, 'a'), true}, {std::string(160, '+'), false}, {[] {
                  // Built in a loop because the letter takes two bytes and the string constructor
                  // used for the other rows repeats a single char.
                  std::string text;
                  for (int i = 0; i < 100; ++i) text += "\xc3\xa9";
                  return text;
              }(), false}}) {
        Value long_(fjson_type_object);
        long_.set("orcpt", Value(local + "@b.example"));
        // The encoded length decides, not the raw one. 160 plus signs are shorter than the 200
        // letters that are kept, but each has to be written as "+2B". The 100 accented letters
        // also take 200 bytes, yet written as \x{E9} they would need 600 characters.
        EXPECT_EQ(Email::Dsn(sender, long_, queues, nullptr).orcpt() != nullptr, kept) << local.size();
    }
}

// An ORCPT value as SMTP carries it, decoded; anything else read as a plain address.
TEST(Options, OriginalRecipient) {
    // The type ends at the first semicolon, so "x400;rfc822;last" has the address "rfc822;last".
    // The escape depends on the type: "+2B" for rfc822 and others, "\x{2B}" for utf-8, where "+2B"
    // is refused. Hex digits after a plus must be upper case.
    struct {
        char const* value;
        bool encoded;
        char const* type;
        char const* address;
    } const cases[] = {
        {"rfc822;a+2Bb@example.org", true, "rfc822", "a+b@example.org"},
        {"rfc822;a+3Bb@example.org", true, "rfc822", "a;b@example.org"},
        {R"(rfc822;"a;b"@example.org)", true, "rfc822", R"("a;b"@example.org)"},
        {"x400;rfc822;last", true, "x400", "rfc822;last"},
        {"x+2Dlocal;a@example.org", true, "x+2Dlocal", "a@example.org"},
        {"utf8;a+41", true, "utf8", "aA"},
        {"UTF-8;a\\x{41}b", true, "UTF-8", "aAb"},
        {"utf-8;m\\x{FC}ller@example.org", true, "utf-8", "m\xc3\xbcller@example.org"},
        {"utf-8;a\\x{2B}j\xc3\xb6rg@example.org", true, "utf-8", "a+j\xc3\xb6rg@example.org"},
        {"utf-8;\\x{1F600}", true, "utf-8", "\xf0\x9f\x98\x80"},
        // not the form SMTP carries: the text after the type as it stands
        {"utf-8;a+2Bb", false, "utf-8", "a+2Bb"},
        {"utf-8;open\\x{4142", false, "utf-8", "open\\x{4142"},
        {"utf-8;a\\x{85}b", false, "utf-8", "a\\x{85}b"},
        {"utf-8;a\xc2\x85" "b", false, "utf-8", "a\xc2\x85" "b"},
        {"utf-8;m\xfcller@example.org", false, "utf-8", "m\xfcller@example.org"},
        {"rfc822;a+00b", false, "rfc822", "a+00b"},
        {"rfc822;a+2bb@example.org", false, "rfc822", "a+2bb@example.org"},
        {"rfc822;a b@example.org", false, "rfc822", "a b@example.org"},
        {"rfc822;", false, "rfc822", ""},
        {"a+2Bb@example.org", false, "", "a+2Bb@example.org"},
        {R"("a;b"@example.org)", false, "", R"("a;b"@example.org)"},
        {"j\xc3\xb6rg@example.org", false, "", "j\xc3\xb6rg@example.org"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        Email::OriginalRecipient original(c.value);
        // Decoding is all or nothing: one bad escape, a space, a control character, broken UTF-8
        // or an empty address makes this false, and the address is then returned undecoded.
        EXPECT_EQ(original.encoded(), c.encoded);
        // The type is reported even where decoding was refused, and is itself left undecoded, as
        // "x+2Dlocal" shows. It is empty when the text before the semicolon can't be a type, as in
        // a quoted local part containing one.
        EXPECT_EQ(original.type(), c.type);
        EXPECT_EQ(original.address(), c.address);
    }
    // at most 500 characters
    std::string const longest = "rfc822;" + std::string(493, 'a');
    // The limit covers the type as well: "rfc822;" is 7 characters, and 7 + 493 = 500 just fits.
    EXPECT_TRUE(Email::OriginalRecipient(longest).encoded());
    EXPECT_FALSE(Email::OriginalRecipient(longest + "a").encoded());
}

TEST(Options, SecurityAndPreferences) {
    struct {
        char const* word;
        int value;
    } const words[] = {{nullptr, 1}, {"never", 0}, {"optional", 1}, {"OPPORTUNISTIC", 1}, {"REQUIRED", 2},
                       {"always", 2}, {"Verified", 3}, {"strict", 1}, {"", 1}};
    // Words are matched without regard to case. A missing, empty or unknown word gives 1, the
    // level of "optional", so "strict" does not raise the level.
    for (auto const& w : words) EXPECT_EQ(Email::Security(w.word).value(), w.value) << orEmpty(w.word);

    Email::Preferences set(json(R"({"from": "192.0.2.1", "to": "2001:db8::1", "time": "2023-11-14 22:13:20"})"));
    EXPECT_EQ(set.from(), DNS::Ip("192.0.2.1"));
    EXPECT_EQ(set.to(), DNS::Ip("2001:db8::1"));
    // The time is read as UTC; 22:13:20 on that day is 1700000000 seconds since the epoch.
    EXPECT_EQ(set.time(), 1700000000);
    // Unusable values do not throw but give the same result as absent ones. The number 5 is taken
    // neither as an address nor as seconds since the epoch.
    Email::Preferences bad(json(R"({"from": "nonsense", "to": 5, "time": 5})"));
    EXPECT_EQ(bad.from(), DNS::Ip("0.0.0.0"));
    EXPECT_EQ(bad.to(), DNS::Ip("0.0.0.0"));
    EXPECT_EQ(bad.time(), 0);
    EXPECT_EQ(Email::Preferences(Value("x")).time(), 0);
}

// With null the configured relay applies as a whole. A message that names its own host gets
// nothing from the configuration, so the configured user name and password are not paired with
// another host, and the port is 25 rather than 587. A port is read as a number, true giving 1, and
// zero or a string means 25.
TEST(Options, Smarthost) {
    EmailTest::Settings configured({{"smarthost", "relay.example.com"},
                                    {"smarthost-port", "587"},
                                    {"smarthost-username", "u"},
                                    {"smarthost-password", "p"}});
    EmailTest::Settings plain;
    struct {
        char const* smarthost;
        EmailTest::Settings const* settings;
        char const* hostname;
        int port;
        char const* username;
        char const* password;
    } const cases[] = {
        {"null", &configured, "relay.example.com", 587, "u", "p"},
        {"null", &plain, "(null)", 25, "(null)", "(null)"},
        {R"({"hostname": "mx.example.org"})", &configured, "mx.example.org", 25, "(null)", "(null)"},
        {R"({"hostname": "mx.example.org", "port": true})", &configured, "mx.example.org", 1, "(null)", "(null)"},
        {R"({"hostname": "mx.example.org", "port": false})", &configured, "mx.example.org", 25, "(null)", "(null)"},
        {R"({"hostname": "mx.example.org", "port": 0})", &configured, "mx.example.org", 25, "(null)", "(null)"},
        {R"({"hostname": "mx.example.org", "port": 2525, "username": "x", "password": "y"})", &configured,
         "mx.example.org", 2525, "x", "y"},
        {R"({"hostname": 5, "port": "587"})", &configured, "(null)", 25, "(null)", "(null)"},
        // a value that is not null but no object with members: configured user name
        {R"({})", &configured, "(null)", 25, "u", "(null)"},
        {R"("relay")", &configured, "(null)", 25, "u", "(null)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.smarthost);
        Email::Smarthost smarthost(json(c.smarthost), c.settings->email().smarthost());
        EXPECT_STREQ(orEmpty(smarthost.hostname().ascii()), c.hostname);
        EXPECT_EQ(smarthost.port(), c.port);
        EXPECT_STREQ(orEmpty(smarthost.username()), c.username);
        EXPECT_STREQ(orEmpty(smarthost.password()), c.password);
    }
    // The first label has 71 characters, beyond the 63 that DNS allows even before the non-ASCII
    // letter is encoded. Such a name makes the constructor throw instead of falling back to the
    // configuration.
    std::string tooLong = R"({"hostname": "\u00fc)" + std::string(70, 'a') + R"(.example"})";
    EXPECT_ANY_THROW(Email::Smarthost(json(tooLong.c_str()), plain.email().smarthost()));
}

// Writes the fields in header order, so that comparing the result checks their positions along
// with their values.
std::string lines(Tavolen::Mime::Header const& header) {
    std::string out;
    for (auto const& line : header.lines()) out += line.key().str() + ": " + line.value().str() + "\n";
    return out;
}

TEST(Options, HeaderOperations) {
    Tavolen::Mime::Object object(
        "Subject: old\r\nX-Drop: 1\r\nx-drop: 2\r\nReply-To: r@example.com\r\nSubject: older\r\n\r\nbody\r\n");
    EmailTest::LogKeeper log;
    Email::Headers(json(R"({
        "append": {"X-Last": "z"},
        "add": {"X-Added": ["a", 5, "b"], "Bad Name": "v", "X-Inject": "v\r\nBcc: evil@example.com"},
        "update": {"Reply-To": "new@example.com", "In-Reply-To": "<none@example.com>"},
        "replace": {"Subject": ["first", "second"], "X-New": "n"},
        "prepend": {"X-Top": "t", "X-Folded": "a\r\n b"},
        "remove": ["x-DROP", 7]
    })")).apply(object.header());
    // The operations do not run in the order of the JSON: X-New from "replace" stands before the
    // added and appended fields. Replacing keeps the first Subject's place, drops the other, and
    // the last value wins. Each prepended field goes on top, so the later one comes first.
    // "update" changes existing fields only, hence no In-Reply-To. The line break in X-Inject
    // would start a new field, so it is refused, while the one in X-Folded is followed by a space
    // and is unfolded.
    EXPECT_EQ(lines(object.header()),
              "X-Folded: a b\nX-Top: t\nSubject: second\nReply-To: new@example.com\nX-New: n\n"
              "X-Added: a\nX-Added: b\nX-Last: z\n");
    auto warnings = log.lines();
    // Four entries had no effect above, the numbers 5 and 7 and the two refused fields, but
    // exactly two messages are expected.
    EXPECT_EQ(warnings.size(), 2u);
    // a single name for remove, and a value that is no object
    Email::Headers(json(R"({"remove": "subject", "add": "X-Not: applied"})")).apply(object.header());
    // Names are compared without regard to case, here and for "x-DROP" above.
    EXPECT_FALSE(object.header().contains("subject"));
    EXPECT_FALSE(object.header().contains("x-not"));
}

// The attempt number is the index into the list, and the last delay repeats beyond its end: the
// seven configured delays give 7200 for attempt 6 and again for 7. An empty list or a bare string
// falls back to the configuration, although strings inside a list are converted, "90" to 90.
// Fractions are cut off, 2.5 to 2.
TEST(Results, RetryDelays) {
    Config::Interval configured("600,600,1800,1800,3600,3600,7200");
    Config::Interval single("60");
    struct {
        char const* retries;
        Config::Interval const* list;
        std::int64_t delays[8];  // attempts 0..7
    } const cases[] = {
        {"null", &configured, {600, 600, 1800, 1800, 3600, 3600, 7200, 7200}},
        {"300", &configured, {300, 300, 300, 300, 300, 300, 300, 300}},
        {"[60, 120]", &configured, {60, 120, 120, 120, 120, 120, 120, 120}},
        {"[]", &configured, {600, 600, 1800, 1800, 3600, 3600, 7200, 7200}},
        {R"(["90", 2.5, true])", &configured, {90, 2, 1, 1, 1, 1, 1, 1}},
        {R"("300")", &single, {60, 60, 60, 60, 60, 60, 60, 60}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.retries);
        Email::Interval interval(json(c.retries), *c.list);
        for (unsigned long attempt = 0; attempt < 8; ++attempt) EXPECT_EQ(interval.delay(attempt), c.delays[attempt]);
    }
}

TEST(Results, AttemptPairsAndRecording) {
    Value document = json(R"({"results": [
        {"attempt": 2, "time": "2023-11-14 22:13:20", "from": "192.0.2.1", "to": "198.51.100.1"},
        {"attempt": 3, "time": "2023-11-14 22:13:19", "from": "192.0.2.9", "to": "198.51.100.9"},
        {"attempt": 3, "time": "2023-11-14 22:13:20", "from": "2001:db8::1", "to": "198.51.100.2"},
        {"attempt": 3, "time": "2023-11-14 22:13:21", "from": "192.0.2.1", "to": "198.51.100.2"},
        {"attempt": 3, "time": "2023-11-14 22:13:22", "from": "192.0.2.1", "to": "not an ip"},
        {"attempt": 3, "from": "192.0.2.5", "to": "198.51.100.5"},
        {"attempt": "3", "time": "2023-11-14 22:13:25", "from": "192.0.2.1", "to": "198.51.100.2"}
    ]})");
    Email::Results results(document, "results");
    EXPECT_EQ(results.attempt(), 3u);
    // 1700000000 is 22:13:20, and an entry at exactly that time counts. Attempt 2, the entry one
    // second too early, the bad address and the entry without a time drop out; the last entry
    // repeats a pair already there, which leaves two.
    results.update(1700000000, 1700000030);
    EXPECT_EQ(results.attempt(), 3u);
    ASSERT_EQ(results.attempts().size(), 2u);
    // sorted by local address, IPv4 first
    EXPECT_EQ(results.attempts().pairs()[0].local, DNS::Ip("192.0.2.1"));
    EXPECT_EQ(results.attempts().pairs()[1].local, DNS::Ip("2001:db8::1"));
    EXPECT_TRUE(results.attempts().contains(Tavolen::Dns::IpAddress("192.0.2.1"),
                                             Tavolen::Dns::IpAddress("198.51.100.2")));
    // the hash follows the pairs in order, local then remote
    Email::Hash hash;
    // The IPv6 pair comes first in the document but is hashed last, so the pairs must be sorted
    // before hashing. The shared remote address goes in once per pair.
    for (char const* ip : {"192.0.2.1", "198.51.100.2", "2001:db8::1", "198.51.100.2"}) hash.add(DNS::Ip(ip));
    EXPECT_EQ(results.attempts().hash(), hash.value());

    // recording: a copy with the attempt number, counted
    Value result = json(R"({"result": "ok", "attempt": 99})");
    // Set beforehand so that the check after add() proves that add() clears the flag.
    results.succeeded(true);
    results.add(result);
    EXPECT_FALSE(results.succeeded());
    EXPECT_EQ(results.appended(), 1u);
    // The caller's value keeps its 99; only the stored copy is given the current attempt, 3.
    EXPECT_EQ(result.get("attempt").numeric(), 99);
    // Results writes into the document it was built on, so the seven entries become eight, while
    // appended() counts just the new one.
    EXPECT_EQ(document.get("results").size(), 8u);
    EXPECT_EQ(document.get("results").get(7).get("attempt").numeric(), 3);

    // no pair from the time on: the next attempt number
    Email::Results later(document, "results");
    // 1700000100 is 22:15:00, after the last stored time, so attempt 3 is over and 4 begins. The
    // update from 22:13:20 still found pairs and stayed at 3.
    later.update(1700000100, 1700000100);
    EXPECT_EQ(later.attempt(), 4u);
    // "results" that is no array becomes an empty one
    Value odd = json(R"({"results": {"attempt": 5}})");
    Email::Results fresh(odd, "results");
    // The object is replaced without being read, so its attempt 5 does not count.
    EXPECT_EQ(fresh.attempt(), 0u);
    EXPECT_EQ(odd.get("results").str(), "[ ]");
}

TEST(Results, Trace) {
    Value document = json("{}");
    Email::Trace trace(document, "trace");
    // The fractions .25 and .75 are exact in binary, so the texts below can be compared literally.
    // The first event has no predecessor and gets a delay of 0; the second gets 1.75 - 0.25 = 1.5.
    trace.add(Email::Trace::Consumed(1700000000.25, "outbox"));
    trace.add(Email::Trace::Success(1700000001.75));
    Value events = document.get("trace");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.get(0).str(),
              R"({ "time": "2023-11-14 22:13:20.250", "type": "consumed", "queue": "outbox", "delay": 0.0, "total": 0.0 })");
    EXPECT_EQ(events.get(1).str(),
              R"({ "time": "2023-11-14 22:13:21.750", "type": "result", "result": "success", "delay": 1.5, "total": 1.5 })");
    // read back: continues from the last time and the whole seconds of the total
    Value stored = json(R"({"trace": [{"time": "2023-11-14 22:13:20.000", "type": "x", "total": 2.7}]})");
    Email::Trace again(stored, "trace");
    again.add(Email::Trace::Failure(1700000003));
    EXPECT_DOUBLE_EQ(stored.get("trace").get(1).get("delay").floating(), 3.0);
    // The stored total of 2.7 is cut to 2 before the delay of 3 is added, which gives 5.0 and not
    // 5.7.
    EXPECT_DOUBLE_EQ(stored.get("trace").get(1).get("total").floating(), 5.0);
    EXPECT_STREQ(stored.get("trace").get(1).get("result").c_str(), "failure");
    // no array: a new empty one
    Value odd = json(R"({"trace": "x"})");
    // The constructor alone replaces the string; no event has to be added first.
    Email::Trace fresh(odd, "trace");
    EXPECT_EQ(odd.get("trace").str(), "[ ]");
}

} // namespace
