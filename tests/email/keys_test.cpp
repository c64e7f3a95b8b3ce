// The DKIM and ARC key entries of a message document, read from keys made with the
// openssl command: PEM and bare bodies, every option rule, and entries that are skipped.
#include <gtest/gtest.h>
#include <ctime>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "email/message/dkimkeys.h"
#include "mail/message.h"
#include "keys.h"


using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

// an entry with the 2048-bit key and the given members (a JSON object text)
Value entry(std::string const& members = "{}", std::string const& key = EmailTest::keys().rsa2048) {
    // Defaults fill in only members that are absent, so a case can pass a null or a wrong type
    // through to the reader: {"selector": null} stays null and does not become "s1". For the same
    // reason a "key" among the members wins over the key argument.
    Value value = Parsed(members).value();
    if (!value.contains("key")) value.set("key", Value(key));
    if (!value.contains("domain")) value.set("domain", Value("example.com"));
    if (!value.contains("selector")) value.set("selector", Value("s1"));
    return value;
}

TEST(DkimEntry, Defaults) {
    // The entry has nothing but key, domain and selector, so every other value checked here is a
    // default. The tables below repeat these defaults for the members a row does not touch.
    DKIM::FromJson key(entry());
    EXPECT_TRUE(key.dkim());
    EXPECT_FALSE(key.arc());
    EXPECT_STREQ(key.canonicalization().text(), "relaxed/simple");
    EXPECT_EQ(key.key().algorithm(), "rsa-sha256");
    EXPECT_FALSE(key.key().report());
    EXPECT_EQ(key.expire(), 0);
    EXPECT_EQ(key.priority(), 0);
    EXPECT_FALSE(key.oversign());
    EXPECT_TRUE(key.headers().empty());
    EXPECT_STREQ(key.key().domain().ascii(), "example.com");
    EXPECT_EQ(key.key().selector(), "s1");
}

TEST(DkimEntry, KeyForms) {
    // a bare body with line breaks and blanks is re-wrapped
    EXPECT_NO_THROW(DKIM::FromJson(entry("{}", EmailTest::keys().bare1024)));
    // Blanks around the body, here two spaces before it and a newline, tab and space after it,
    // must not spoil the key.
    EXPECT_NO_THROW(DKIM::FromJson(entry("{}", "  " + EmailTest::keys().bare1024 + "\n\t ")));
    EXPECT_NO_THROW(DKIM::FromJson(entry("{}", EmailTest::keys().rsa1024)));
}

TEST(DkimEntry, MemberRules) {
    // Each row gives the members and then the full expected result, so a member that disturbs an
    // unrelated option shows up as well.
    struct {
        char const* members;
        // Only an array selects protocols: the string "arc" is ignored and leaves plain DKIM.
        // Inside an array, names match in any case and other types are passed over. An empty array
        // falls back to DKIM.
        bool dkim, arc;
        // Just the exact lower-case "sha1" and "rsa-sha1" rows give SHA-1. "SHA1" and "rsa-sha512"
        // end at rsa-sha256 without an error.
        char const* algorithm;
        // A string switches reporting on whatever it says, even "false" or "". A number counts by
        // its whole part, so 0.7 becomes 0 and is off.
        bool report;
        // The part before the slash is for headers, the part after it for the body, and a missing
        // body part means simple: "relaxed" gives relaxed/simple. A member that is empty or null
        // gives simple/simple, which differs from the relaxed/simple of an absent member.
        char const* canonicalization;
        // Other types are converted to an integer: "10" gives 10, true gives 1, and -2.9 is cut
        // toward zero to -2.
        int priority;
        // Follows the same truth rule as report, so the string "no" means true, while an empty
        // array is false.
        bool oversign;
    } const cases[] = {
        {R"({"protocols": "arc"})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"protocols": ["ARC"]})", false, true, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"protocols": ["dkim", null, 5, "Arc"]})", true, true, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"protocols": []})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"algorithm": "rsa-sha512"})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"algorithm": "sha256"})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"algorithm": "SHA1"})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"algorithm": "sha1"})", true, false, "rsa-sha1", false, "relaxed/simple", 0, false},
        {R"({"algorithm": "rsa-sha1"})", true, false, "rsa-sha1", false, "relaxed/simple", 0, false},
        {R"({"report": "false"})", true, false, "rsa-sha256", true, "relaxed/simple", 0, false},
        {R"({"report": ""})", true, false, "rsa-sha256", true, "relaxed/simple", 0, false},
        {R"({"report": 0})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"report": 0.7})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"canonicalization": "Relaxed/Relaxed"})", true, false, "rsa-sha256", false, "relaxed/relaxed", 0, false},
        {R"({"canonicalization": "relaxed"})", true, false, "rsa-sha256", false, "relaxed/simple", 0, false},
        {R"({"canonicalization": "simple"})", true, false, "rsa-sha256", false, "simple/simple", 0, false},
        {R"({"canonicalization": "simple/relaxed"})", true, false, "rsa-sha256", false, "simple/relaxed", 0, false},
        {R"({"canonicalization": ""})", true, false, "rsa-sha256", false, "simple/simple", 0, false},
        {R"({"canonicalization": null})", true, false, "rsa-sha256", false, "simple/simple", 0, false},
        {R"({"priority": "10", "oversign": "no"})", true, false, "rsa-sha256", false, "relaxed/simple", 10, true},
        {R"({"priority": true, "oversign": 1})", true, false, "rsa-sha256", false, "relaxed/simple", 1, true},
        {R"({"priority": -2.9, "oversign": []})", true, false, "rsa-sha256", false, "relaxed/simple", -2, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.members);
        DKIM::FromJson key(entry(c.members));
        EXPECT_EQ(key.dkim(), c.dkim);
        EXPECT_EQ(key.arc(), c.arc);
        EXPECT_EQ(key.key().algorithm(), c.algorithm);
        EXPECT_EQ(key.key().report(), c.report);
        EXPECT_STREQ(key.canonicalization().text(), c.canonicalization);
        EXPECT_EQ(key.priority(), c.priority);
        EXPECT_EQ(key.oversign(), c.oversign);
    }
}

TEST(DkimEntry, ExpiryAndHeaders) {
    EXPECT_EQ(DKIM::FromJson(entry(R"({"expire": 1700000000})")).expire(), 1700000000);
    // The text is read as UTC, whatever the local zone: 2024-01-02 starts at 1704153600, and
    // 03:04:05 adds 11045 seconds, which gives 1704164645.
    EXPECT_EQ(DKIM::FromJson(entry(R"({"expire": "2024-01-02 03:04:05"})")).expire(), 1704164645);
    // Null gives the same 0 as an absent member, not the current time that an unreadable date
    // gives.
    EXPECT_EQ(DKIM::FromJson(entry(R"({"expire": null})")).expire(), 0);
    // a text that is no date is the current time
    for (char const* members : {R"({"expire": "1700000000"})", R"({"expire": 1.5})"}) {
        // The clock is read before and after the call, and the result must lie between the two
        // readings with a second to spare on either side. Digits in a string are not taken as a
        // timestamp, and 1.5 is not cut to 1.
        std::int64_t before = std::time(nullptr);
        std::int64_t expire = DKIM::FromJson(entry(members)).expire();
        EXPECT_GE(expire, before - 1) << members;
        EXPECT_LE(expire, std::int64_t(std::time(nullptr)) + 1) << members;
    }
    DKIM::FromJson key(entry(R"({"headers": ["List-Id", null, 5, {"a": 1}]})"));
    std::vector<std::string> names(key.headers().begin(), key.headers().end());
    // Null is dropped, while the number and the object are kept as their JSON text, so four
    // elements give three names.
    EXPECT_EQ(names, (std::vector<std::string>{"List-Id", "5", "{ \"a\": 1 }"}));
    // A single string is not promoted to a list of one; it yields no names at all.
    EXPECT_TRUE(DKIM::FromJson(entry(R"({"headers": "List-Id"})")).headers().empty());
}

TEST(DkimEntry, RefusedEntries) {
    struct {
        // Building an entry checks nothing, so the bad values can sit in this table; the refusal
        // comes from the DKIM::FromJson constructor in the loop.
        Value entry;
        char const* error;  // null: any error
    } const cases[] = {
        {entry(R"({"selector": null})"), "invalid dkim key in json"},
        {entry(R"({"domain": 5})"), "invalid dkim key in json"},
        {entry(R"({"key": ["x"]})"), "invalid dkim key in json"},
        {entry(R"({"canonicalization": "rel/simple"})"), "unsupported canonicalization algorithm"},
        {entry(R"({"canonicalization": "relaxed/strict"})"), "unsupported canonicalization algorithm"},
        {entry(R"({"canonicalization": 5})"), "unsupported canonicalization algorithm"},
        {entry("{}", EmailTest::keys().rsa512), nullptr},
        {entry("{}", EmailTest::keys().ec), nullptr},
        {entry("{}", "not a key at all"), nullptr},
        {entry("{}", EmailTest::keys().bare1024.substr(0, 200)), nullptr},
        {entry("{}", ""), nullptr},
    };
    for (auto const& c : cases) {
        try {
            DKIM::FromJson key(c.entry);
            ADD_FAILURE() << "accepted " << c.entry.str().substr(0, 120);
        } catch (std::exception const& error) {
            if (c.error) {
                EXPECT_STREQ(error.what(), c.error);
            }
            // no text of the key in the error
            EXPECT_EQ(std::string(error.what()).find("MII"), std::string::npos) << error.what();
        }
    }
}

TEST(DkimKeys, SkippedEntriesNeverStopTheNext) {
    // The keeper must exist before the entries are read, because it gathers messages only while it
    // lives.
    EmailTest::LogKeeper log;
    std::vector<std::string> selectors;
    auto collect = [&](DKIM::FromJson const& key) { selectors.push_back(key.key().selector()); };
    Value list(fjson_type_array);
    list.append(entry(R"({"selector": "weak\nline"})", EmailTest::keys().rsa512));
    list.append(entry(R"({"selector": null})"));
    list.append(entry(R"({"selector": "ec"})", EmailTest::keys().ec));
    list.append(Value("just a string"));
    list.append(entry(R"({"selector": "good"})"));
    Email::DkimKeys keys(list);
    // Five entries go in and one comes out: the 512-bit key, the null selector, the EC key and the
    // plain string are each passed over, and the callback still runs for the last entry.
    EXPECT_EQ(keys.each(collect), 1u);
    EXPECT_EQ(selectors, std::vector<std::string>{"good"});
    // the weak key is named in a warning, without its text; the others pass quietly
    auto lines = log.lines();
    // An assertion rather than an expectation, since lines[0] is read next and would be out of
    // range on an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning: "), std::string::npos);
    EXPECT_NE(lines[0].find("example.com"), std::string::npos);
    // The newline in the selector is logged as "?", so a value from the document cannot split the
    // warning into two lines.
    EXPECT_NE(lines[0].find("weak?line"), std::string::npos);
    EXPECT_EQ(lines[0].find("MII"), std::string::npos);

    // one object is one entry, a string or a number none
    selectors.clear();
    EXPECT_EQ(Email::DkimKeys(entry(R"({"selector": "single"})")).each(collect), 1u);
    EXPECT_EQ(Email::DkimKeys(Value("x")).each(collect), 0u);
    EXPECT_EQ(Email::DkimKeys(Value(5)).each(collect), 0u);
    EXPECT_EQ(Email::DkimKeys(Value()).each(collect), 0u);
    // The vector was cleared above, so this also shows that the three calls that returned 0 never
    // ran the callback.
    EXPECT_EQ(selectors, std::vector<std::string>{"single"});
}

} // namespace

namespace {

// Keeps the order in which the message holds its keys, which the merge test relies on.
std::vector<std::string> selectors(Tavolen::Mail::Message const& message) {
    std::vector<std::string> out;
    for (auto const& key : message.dkimKeys()) out.push_back(key.selector());
    return out;
}

char const mail[] = "From: a@example.com\r\nTo: b@example.org\r\nSubject: hi\r\nMessage-ID: <x@y>\r\n\r\nbody\r\n";

TEST(DkimKeys, AppliedKeysMergeWithConfiguredOnes) {
    // The mail message works on a pointer to this object, so the object is declared first and
    // destroyed last.
    Tavolen::Mime::Object object(mail);
    Tavolen::Mail::Message message(&object);
    // a key the configuration gave, added first
    message.addDkimKey(Tavolen::Mail::ExtDkimKey(
        Tavolen::Mime::DkimKey(Tavolen::Dns::Hostname("example.com", false), "configured",
                               EmailTest::keys().rsa1024.c_str(), nullptr, false),
        {}, 0, 5, false, Tavolen::Mime::Canonicalization()));
    Value list(fjson_type_array);
    list.append(entry(R"({"selector": "ten", "priority": 10, "headers": ["List-Id"], "expire": 1900000000,
                          "oversign": true, "canonicalization": "simple/relaxed"})"));
    list.append(entry(R"({"selector": "five-a", "priority": 5})"));
    list.append(entry(R"({"selector": "zero"})"));
    list.append(entry(R"({"selector": "broken", "canonicalization": "rel/simple"})"));
    list.append(entry(R"({"selector": "five-b", "priority": "5", "protocols": ["dkim", "arc"]})"));
    list.append(entry(R"({"selector": "seal", "priority": 99, "protocols": ["arc"], "expire": 1900000000})"));
    // True although the "broken" entry is refused: one bad entry does not fail the whole list.
    EXPECT_TRUE(Email::DkimKeys(list).applyto(&message, "mx.example.net"));
    // equal priorities end in reverse order of adding, the configured key included
    EXPECT_EQ(selectors(message), (std::vector<std::string>{"ten", "five-b", "five-a", "configured", "zero"}));
    auto const& ten = message.dkimKeys().front();
    EXPECT_EQ(ten.headers(), std::vector<std::string>{"List-Id"});
    EXPECT_EQ(ten.expiry(), 1900000000);
    EXPECT_TRUE(ten.oversign());
    EXPECT_STREQ(ten.canonicalization().text(), "simple/relaxed");
    // the seals: the sending host as authserv-id, priority 0, default canonicalization
    ASSERT_EQ(message.arcKeys().size(), 2u);
    // This entry names both protocols and so appears in both lists. It stays ahead of "seal"
    // although that entry asked for 99, because seals do not take over the priority.
    EXPECT_EQ(message.arcKeys()[0].selector(), "five-b");
    EXPECT_EQ(message.arcKeys()[1].selector(), "seal");
    EXPECT_EQ(message.arcKeys()[1].authservId(), "mx.example.net");
    EXPECT_EQ(message.arcKeys()[1].priority(), 0);
    // Unlike the priority, the expiry of the entry is carried over to the seal.
    EXPECT_EQ(message.arcKeys()[1].expiry(), 1900000000);
    EXPECT_STREQ(message.arcKeys()[1].canonicalization().text(), "relaxed/simple");
    EXPECT_EQ(message.signing(), 2);
}

TEST(DkimKeys, SigningMode) {
    // sealing alone leaves a message unchanged; signing asks for signatures
    Tavolen::Mime::Object object(mail);
    Tavolen::Mail::Message message(&object);
    // The later checks compare with this starting mode, so the test stops here if a fresh message
    // is not at 0.
    ASSERT_EQ(message.signing(), 0);
    EXPECT_TRUE(Email::DkimKeys(entry(R"({"protocols": ["arc"]})")).applyto(&message, "mx.example.net"));
    EXPECT_EQ(message.signing(), 0);
    EXPECT_EQ(message.arcKeys().size(), 1u);
    EXPECT_TRUE(message.dkimKeys().empty());
    // Applied to the same message: the default protocol adds a signing key beside the seal, and
    // the mode goes from 0 to 2.
    EXPECT_TRUE(Email::DkimKeys(entry()).applyto(&message, "mx.example.net"));
    EXPECT_EQ(message.signing(), 2);
    // a changed message (mode 1) stays in that mode
    Tavolen::Mime::Object second(mail);
    Tavolen::Mail::Message changed(&second);
    // The second argument is the length of the text, 8 characters, and must follow it if the text
    // changes. This edit puts the message in mode 1.
    changed.text("new text", 8, true);
    ASSERT_EQ(changed.signing(), 1);
    EXPECT_TRUE(Email::DkimKeys(entry()).applyto(&changed, "mx.example.net"));
    EXPECT_EQ(changed.signing(), 1);
    // nothing usable: false and nothing added
    Tavolen::Mime::Object third(mail);
    Tavolen::Mail::Message untouched(&third);
    // A message of its own, so keys added earlier cannot hide that the refused 512-bit key left
    // nothing behind.
    EXPECT_FALSE(Email::DkimKeys(entry("{}", EmailTest::keys().rsa512)).applyto(&untouched, "h"));
    EXPECT_TRUE(untouched.dkimKeys().empty());
    EXPECT_EQ(untouched.signing(), 0);
}

} // namespace
