/*
 * Builds DKIM keys from document JSON and checks which inputs give a usable key and what the
 * getters return for the rest. The key texts come from one shared object, filled by the openssl
 * command on first use, and a helper wraps one of them into a complete JSON object that each test
 * varies. An unusable key shows as an empty key() with its other values at 0, so the tables carry
 * a usable flag. The expiry test changes the TZ variable of the process and puts it back at its
 * end.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>
#include "mail/dkim/canonical.h"
#include "openssl/crypto/keys.h"
#include "responsive/document/dkim.h"
#include "fixture.h"

using namespace Tavolen;
using Responsive::DkimKey;

namespace {

// Keys made by the openssl command once for all tests.
class Keys {
public:
    // The -traditional option asks for PKCS#1 PEM, and p8.pem is made without it to cover PKCS#8.
    // A command that fails throws out of the constructor, so no half-filled object is ever handed
    // out.
    Keys() {
        run("openssl genrsa -traditional -out k2048.pem 2048");
        run("openssl genrsa -traditional -out k1024.pem 1024");
        run("openssl genrsa -traditional -out k512.pem 512");
        run("openssl genrsa -out p8.pem 2048");
        pem2048 = Testing::readFile(dir.file("k2048.pem"));
        pem1024 = Testing::readFile(dir.file("k1024.pem"));
        pem512 = Testing::readFile(dir.file("k512.pem"));
        pkcs8 = Testing::readFile(dir.file("p8.pem"));
        // the Base64 body: wrapped as in the file, and on one line
        wrapped = pem2048.substr(pem2048.find('\n') + 1);
        // Cuts in front of the closing PEM line, so the text keeps its line breaks, the last one
        // included.
        wrapped = wrapped.substr(0, wrapped.find("-----"));
        for (char c : wrapped)
            if (c != '\n') oneLine.push_back(c);
    }
    void run(std::string const& command) {
        int status = 0;
        // The cd puts the key files into the temporary directory, and && makes a failed cd count
        // as a failure of the command.
        Testing::capture("cd " + dir.path() + " && " + command + " 2>/dev/null", &status);
        if (status != 0) throw std::runtime_error("failed: " + command);
    }
    Testing::TempDir dir;
    std::string pem2048, pem1024, pem512, pkcs8, wrapped, oneLine;
};

// The function-local static runs the slow key generation on the first call only. If the
// constructor throws, the object does not count as made and the next call tries again.
Keys& keys() {
    static Keys instance;
    return instance;
}

// Domain and selector are filled in only where extra lacks them, so a case such as {"selector":5}
// or {"domain":null} reaches the key reader with its bad value. The key member is always
// overwritten.
JSON::Value keyJson(std::string const& key, char const* extra = nullptr) {
    JSON::Value json = extra ? JSON::Parsed(extra).value() : JSON::Value(fjson_type_object);
    if (!json.contains("domain")) json.set("domain", JSON::Value("example.com"));
    if (!json.contains("selector")) json.set("selector", JSON::Value("sel"));
    json.set("key", JSON::Value(key));
    return json;
}

TEST(DocumentDkimKey, KeyForms) {
    auto& k = keys();
    struct Case {
        char const* what;
        std::string key;
        bool usable;
    };
    // The body forms are the 2048-bit key without its PEM lines: bare Base64 has to work with line
    // breaks, without them, and with blanks at the start, inside and at the end.
    Case const cases[] = {
        {"PEM 2048", k.pem2048, true},
        {"PEM 1024", k.pem1024, true},
        {"PKCS#8 PEM", k.pkcs8, true},
        {"body wrapped", k.wrapped, true},
        {"body on one line", k.oneLine, true},
        {"body with blanks", "  " + k.oneLine.substr(0, 100) + " \t" + k.oneLine.substr(100) + "\n", true},
        {"512 bits", k.pem512, false},
        {"no key", "this is not a key", false},
        {"empty", "", false},
    };
    for (auto const& c : cases) {
        DkimKey key(keyJson(c.key, R"({"expire":1700000000,"priority":3,"headers":["From"]})"));
        EXPECT_EQ(bool(key.key()), c.usable) << c.what;
        // a broken key leaves expiry, priority and headers at their defaults
        EXPECT_EQ(key.expire(), c.usable ? 1700000000 : 0) << c.what;
        EXPECT_EQ(key.priority(), c.usable ? 3 : 0) << c.what;
        EXPECT_EQ(key.headerNames().size(), c.usable ? 1u : 0u) << c.what;
    }
}

TEST(DocumentDkimKey, MembersAndAlgorithm) {
    auto& k = keys();
    struct Case {
        char const* json;
        bool usable;
        char const* algorithm;
    };
    // Algorithm names match by exact case: "sha1" selects rsa-sha1, but "SHA1", an unknown name or
    // a number falls back to rsa-sha256 and leaves the key usable. A bad selector or domain does
    // not.
    Case const cases[] = {
        {R"({})", true, "rsa-sha256"},
        {R"({"algorithm":"sha1"})", true, "rsa-sha1"},
        {R"({"algorithm":"rsa-sha1"})", true, "rsa-sha1"},
        {R"({"algorithm":"SHA1"})", true, "rsa-sha256"},
        {R"({"algorithm":"rsa-sha512"})", true, "rsa-sha256"},
        {R"({"algorithm":1})", true, "rsa-sha256"},
        {R"({"selector":5})", false, nullptr},
        {R"({"domain":null})", false, nullptr},
        // a label over 63 characters has no ASCII form
        {R"({"domain":"\u00fcaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example"})", false, nullptr},
    };
    for (auto const& c : cases) {
        DkimKey key(keyJson(k.pem1024, c.json));
        // An assertion, since the lines below dereference key() and a null one would crash the
        // test program.
        ASSERT_EQ(bool(key.key()), c.usable) << c.json;
        if (!c.usable) continue;
        EXPECT_EQ(key.key()->algorithm(), c.algorithm) << c.json;
        EXPECT_FALSE(key.key()->report());
        EXPECT_EQ(key.key()->selector(), "sel");
    }
    // without "key" nothing else is read
    JSON::Value noKey = JSON::Parsed(R"({"domain":"example.com","selector":"s","priority":4})").value();
    DkimKey missing(noKey);
    EXPECT_FALSE(missing.key());
    EXPECT_EQ(missing.priority(), 0);

    // The string "7" is read as a number. In the header list null is skipped and 5 becomes text,
    // which leaves three names, while headers() still holds the four entries as given.
    DkimKey full(keyJson(k.pem1024, R"({"priority":"7","headers":["From",5,null,"To"]})"));
    EXPECT_EQ(full.priority(), 7);
    EXPECT_EQ(full.headerNames(), (std::vector<std::string>{"From", "5", "To"}));
    EXPECT_EQ(full.headers().size(), 4u);
    EXPECT_EQ(DkimKey(keyJson(k.pem1024, R"({"priority":2.9})")).priority(), 2);
    // 4294967297 is 2^32 + 1, so only its low 32 bits, the value 1, remain.
    EXPECT_EQ(DkimKey(keyJson(k.pem1024, R"({"priority":4294967297})")).priority(), 1);
}

TEST(DocumentDkimKey, CopiesShareTheRsaKey) {
    DkimKey key(keyJson(keys().pem1024));
    ASSERT_TRUE(key.key());
    DkimKey copy = key;
    EXPECT_EQ(copy.key().get(), key.key().get());
    // The copy made from the mail-level key must hold the same RSA handle too, not a second key
    // parsed from the same text.
    Mime::DkimKey second(*key.key());
    EXPECT_EQ(OpenSSL::Rsa(second).handle(), OpenSSL::Rsa(*key.key()).handle());
    EXPECT_EQ(second.algorithm(), key.key()->algorithm());
    EXPECT_EQ(std::string(second.domain().ascii()), "example.com");
}

// The same results whatever the local time zone.
TEST(DocumentDkimKey, ExpireForms) {
    struct Case {
        char const* json;
        bool usable;
        long long expire;
    };
    // Times without a zone are read as UTC: 12:00:00 on 31 January 2024 is 1706702400 in each
    // zone. Fractions are cut off, so half a second before the epoch gives 0, not -1. A fractional
    // number, unlike a fractional time text, makes the key unusable.
    Case const cases[] = {
        {R"({"expire":1700000000})", true, 1700000000},
        {R"({"expire":"2024-01-31 12:00:00"})", true, 1706702400},
        {R"({"expire":"2024-01-31 12:00:00.75"})", true, 1706702400},
        {R"({"expire":"2024-07-01 00:00:00"})", true, 1719792000},
        {R"({"expire":"Wed, 31 Jan 2024 12:00:00 GMT"})", true, 1706702400},
        {R"({"expire":"Wednesday, 31-Jan-24 12:00:00 GMT"})", true, 1706702400},
        {R"({"expire":"Wed Jan 31 12:00:00 2024"})", true, 1706702400},
        {R"({"expire":"1969-12-31 23:59:59.5"})", true, 0},
        {R"({"expire":""})", true, 0},
        {R"({"expire":null})", true, 0},
        {R"({})", true, 0},
        // text that names no time makes the key unusable
        {R"({"expire":"2024-01-31 12:00:00."})", false, 0},
        {R"({"expire":"2024-01-31 12:00:00.5x"})", false, 0},
        {R"({"expire":"Wed, 31 Jan 2024 12:00:00 GMT.5"})", false, 0},
        {R"({"expire":"tomorrow"})", false, 0},
        {R"({"expire":1700000000.5})", false, 0},
        {R"({"expire":true})", false, 0},
    };
    char const* saved = std::getenv("TZ");
    // Copied before the first setenv, which may invalidate the memory that getenv returned;
    // afterwards saved serves only as a flag for whether TZ was set.
    std::string old = saved ? saved : "";
    // New York has daylight saving time in the July case but not in the January ones, and Kolkata
    // is off by a half hour, so a local-time conversion would show.
    for (char const* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (auto const& c : cases) {
            DkimKey key(keyJson(keys().pem1024, c.json));
            EXPECT_EQ(bool(key.key()), c.usable) << c.json << " in " << zone;
            EXPECT_EQ(key.expire(), c.expire) << c.json << " in " << zone;
        }
    }
    if (saved) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// An array keeps one entry for each element, even for one that is no object, so positions match
// the JSON. A single object counts as a list of one, and other values give an empty list.
TEST(DocumentDkimKeys, FromObjectOrArray) {
    auto& k = keys();
    JSON::Value one = keyJson(k.pem1024);
    EXPECT_EQ(Responsive::DkimKeys(one).size(), 1u);
    JSON::Value list(fjson_type_array);
    list.append(keyJson(k.pem1024, R"({"selector":"a"})"));
    list.append(JSON::Value("not an object"));
    list.append(keyJson(k.pem1024, R"({"selector":"b"})"));
    Responsive::DkimKeys keysOfList(list);
    ASSERT_EQ(keysOfList.size(), 3u);
    EXPECT_EQ(keysOfList.keys()[0].key()->selector(), "a");
    EXPECT_FALSE(keysOfList.keys()[1].key());
    EXPECT_EQ(keysOfList.keys()[2].key()->selector(), "b");
    EXPECT_TRUE(Responsive::DkimKeys(JSON::Value("text")).empty());
    EXPECT_TRUE(Responsive::DkimKeys(JSON::Value()).empty());
}

} // namespace
