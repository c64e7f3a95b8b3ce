// The web-push values without a network: the body of the example in RFC 8291, body
// sizes and limits, the signature form, tokens, subjects, subscriptions, the VAPID key
// and the notifications part read from the tables.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "tools.h"
#include "base/json/value.h"
#include "database/tables.h"
#include "fixture.h"
#include "loglines.h"
#include "openssl/crypto/base64.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "support.h"
#include "webpush/notifications.h"
#include "webpush/webpush.h"

namespace {

namespace WebPush = Tavolen::WebPush;
using Tavolen::OpenSSL::UrlSafeBase64;

// Wraps the text in a std::string for the URL-safe decoder, so the keys, secrets and salts below
// can stand as unpadded literals and reach the code as raw bytes.
std::string decode(char const* text) { return UrlSafeBase64::decode(std::string(text)); }

// Runs the function and returns the text of the std::exception it throws, or an empty string when
// it returns normally. Comparing with "" therefore asserts that nothing was thrown. An exception
// of another type passes through and fails the test.
std::string errorOf(std::function<void()> const& function) {
    try {
        function();
    } catch (std::exception const& error) {
        return error.what();
    }
    return "";
}

TEST(WebPushEncryption, TheExampleOfTheStandard) {
    // RFC 8291, appendix A: fixed sender key and salt give one exact body
    Tavolen::OpenSSL::Ecdh sender(decode(PushTesting::examplePublic), decode(PushTesting::examplePrivate));
    // Built from the public point alone: encrypting needs the receiver's public key and the
    // sender's private one, so the subscriber's private key has no place here.
    Tavolen::OpenSSL::Ecdh receiver(
        decode("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"));
    // The arguments are sender, receiver, auth secret, message and salt. Auth secret and salt are
    // both 16 bytes, so swapping them would pass the size checks and show only as a different
    // body. The salt can be recognised in the result, as the expected text begins with it.
    WebPush::Encrypted body(sender, receiver, decode("BTBZMqHH6r4Tts7J_aSIgg"),
                            "When I grow up, I want to be a watermelon", decode("DGv6ra1nlYgDCS1FRnbzlw"));
    EXPECT_EQ(UrlSafeBase64::encode(body.str()),
              "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEq"
              "KK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");
}

TEST(WebPushEncryption, SizesAndRefusals) {
    Tavolen::OpenSSL::Ecdh sender, receiver;
    std::string auth(16, 'a'), salt(16, 's');
    // The empty message, the smallest and the largest. 3993 is what remains of a 4096 byte body
    // after the 86 byte header, one delimiter byte and the 16 byte tag: 86 + 3993 + 1 + 16 = 4096.
    for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(3993)}) {
        WebPush::Encrypted body(sender, receiver, auth, std::string(length, 'm'), salt);
        EXPECT_EQ(body.size(), 86 + length + 1 + 16) << length;
        // The header is the 16 byte salt, a four byte big-endian record size (0x1000 = 4096), one
        // byte for the key length (0x41 = 65) and the 65 byte sender key, 86 bytes in all. The
        // explicit length 5 is needed because the literal starts with a zero byte, which would
        // otherwise end the string at once.
        EXPECT_EQ(body.str().substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
        EXPECT_EQ(body.str().substr(21, 65), sender.publicKey());
    }
    EXPECT_EQ(errorOf([&] { WebPush::Encrypted(sender, receiver, auth, std::string(3994, 'm'), salt); }),
              "payload too large, maximum is 3993");
    // Zero, one below and one above the required 16, so neither an empty nor an overlong salt is
    // padded or cut to fit.
    for (std::size_t length : {std::size_t(0), std::size_t(15), std::size_t(17)})
        EXPECT_EQ(errorOf([&] { WebPush::Encrypted(sender, receiver, auth, "x", std::string(length, 's')); }),
                  "incorrect salt size, should be 16 bytes");
}

TEST(WebPushToken, SignatureForm) {
    // Builds a DER signature by hand: a sequence (0x30) of two integers (0x02), each with a one
    // byte length. That short length form holds only below 128, which is enough here: two 32 byte
    // integers make a body of 2 + 32 + 2 + 32 = 68 bytes and a signature of 70.
    auto der = [](std::string r, std::string s) {
        std::string body = "\x02" + std::string(1, char(r.size())) + r + "\x02" + std::string(1, char(s.size())) + s;
        return "\x30" + std::string(1, char(body.size())) + body;
    };
    // Both fill bytes are below 0x80, so as DER integers they are positive without an extra
    // leading zero, and the plain case converts to exactly these 64 bytes.
    std::string r32(32, '\x11'), s32(32, '\x22');
    struct Case {
        char const* name;
        std::string der;
        std::string result;  // empty: the error
        char const* error;
    };
    // The converted form is r and s side by side, 32 bytes each, with no lengths. Shorter integers
    // are filled with zeros on the left: 30 bytes of r get two and 31 bytes of s get one, so s
    // still starts at offset 32. The "too long" case appends 10 bytes to a valid signature of 70,
    // and the last one changes only the leading tag.
    for (Case const& c : std::vector<Case>{
             {"plain", der(r32, s32), r32 + s32, ""},
             {"r with its sign byte", der("\x00" + std::string(32, '\x91'), s32), std::string(32, '\x91') + s32, ""},
             {"short r and s", der(std::string(30, '\x05'), std::string(31, '\x06')),
              std::string(2, '\0') + std::string(30, '\x05') + std::string(1, '\0') + std::string(31, '\x06'), ""},
             {"too long", der(r32, s32) + std::string(10, '\0'), "", "unexpected signature size from openssl library"},
             {"no sequence", "\x31" + der(r32, s32).substr(1), "", "expected ASN1 sequence in signature"},
         }) {
        if (c.result.empty())
            EXPECT_EQ(errorOf([&] { WebPush::JsonWebSignature::convert(c.der); }), c.error) << c.name;
        else
            EXPECT_EQ(WebPush::JsonWebSignature::convert(c.der), c.result) << c.name;
    }
}

// Takes the header value apart again to check each piece, then looks at the claims text directly
// for the order of its members.
TEST(WebPushToken, ClaimsAndAuthorization) {
    WebPush::Vapid key(PushTesting::examplePublic, PushTesting::examplePrivate);
    // Port, path, query and fragment are all present so that the audience check below shows which
    // of them stay: scheme, host and port do, the rest is dropped.
    Tavolen::Browse::Url endpoint("https://push.example.test:8443/p/abc?x=1#frag");
    WebPush::Authorization authorization(endpoint, 1700000000, key);
    std::string value = authorization.str();
    ASSERT_EQ(value.rfind("vapid t=", 0), 0u) << value;
    std::size_t k = value.find(", k=");
    ASSERT_NE(k, std::string::npos);
    EXPECT_EQ(value.substr(k + 4), PushTesting::examplePublic);
    // 8 is the length of "vapid t=", so the token runs from there up to the ", k=" separator,
    // itself 4 characters long.
    std::string token = value.substr(8, k - 8);
    // A token is header, claims and signature joined by dots. The URL-safe alphabet has no dot, so
    // the first and the last one found are the two separators.
    std::size_t dot = token.find('.'), dot2 = token.rfind('.');
    EXPECT_EQ(UrlSafeBase64::decode(token.substr(0, dot)), "{\"typ\":\"JWT\",\"alg\":\"ES256\"}");
    // 64 bytes is the bare r and s pair that ES256 asks for. A DER signature put in unconverted
    // would have another size.
    EXPECT_EQ(UrlSafeBase64::decode(token.substr(dot2 + 1)).size(), 64u);
    EXPECT_EQ(token.find('='), std::string::npos);
    Tavolen::JSON::Value claims = Tavolen::JSON::parse(UrlSafeBase64::decode(token.substr(dot + 1, dot2 - dot - 1)).c_str(), 0);
    EXPECT_EQ(claims.get("aud").str(), "https://push.example.test:8443");
    EXPECT_EQ(claims.get("exp").numeric(), 1700000000);
    // This key was made without a subject, and then the claim is left out altogether instead of
    // being written empty.
    EXPECT_FALSE(claims.contains("sub"));

    // without a path the audience is the whole URL; a subject adds "sub" last
    WebPush::Vapid subjected(PushTesting::examplePublic, PushTesting::examplePrivate,
                             WebPush::Subject("mailto:ops@example.com"));
    std::string text =
        WebPush::Authorization::claims(Tavolen::Browse::Url("https://push.example.test"), 5, subjected.subject());
    // Positions are compared in the raw text to pin the order of the members. A missing member
    // would be found at npos, the largest position, so it is the parsed values below that prove
    // "sub" is present.
    EXPECT_LT(text.find("\"aud\""), text.find("\"exp\"")) << text;
    EXPECT_LT(text.find("\"exp\""), text.find("\"sub\"")) << text;
    Tavolen::JSON::Value withSubject = Tavolen::JSON::parse(text.c_str(), 0);
    EXPECT_EQ(withSubject.get("aud").str(), "https://push.example.test");
    EXPECT_EQ(withSubject.get("sub").str(), "mailto:ops@example.com");
}

TEST(WebPushToken, Subjects) {
    // The empty subject is accepted and stands for none. Schemes are matched without regard to
    // case.
    for (char const* good : {"", "mailto:ops@example.com", "MAILTO:ops@example.com", "https://example.com/contact",
                             "HTTPS://example.com"})
        EXPECT_EQ(errorOf([&] { WebPush::Subject subject(good); }), "") << good;
    // Every refusal has the same text, also for a malformed mailto address. A mailto needs one
    // address and nothing after it, and a bare address without a scheme is refused too.
    for (char const* bad : {"http://example.com", "mailto:", "mailto:not an address", "mailto:a@b.example trailing",
                            "ops@example.com"})
        EXPECT_EQ(errorOf([&] { WebPush::Subject subject(bad); }), "VAPID subject URL must be an HTTPS url.") << bad;
}

// Keys travel as text in the tables and in the header, so this checks that the text form loads
// back to the same key, for pairs made here and for pairs made elsewhere.
TEST(WebPushKey, EncodingsRoundTripAndForeignKeysLoad) {
    WebPush::Vapid made;
    std::string pub = made.publickey(), priv = made.privatekey();
    // Unpadded Base64 takes the bits divided by 6, rounded up: the 65 byte point is 520 bits and
    // gives 87 characters, the 32 byte scalar is 256 bits and gives 43.
    EXPECT_EQ(pub.size(), 87u);
    EXPECT_EQ(priv.size(), 43u);
    WebPush::Vapid again(pub, priv);
    EXPECT_EQ(again.key().publicKey(), made.key().publicKey());

    // a pair as a browser push library hands it out, also written with padding and "+/"
    if (!PushTesting::serviceAvailable()) POSTVANE_TOOL_MISSING("needs python3-cryptography");
    std::string pair = Testing::capture("/usr/bin/python3 " PUSHSERVICE " --vapid");
    Tavolen::JSON::Value keys = Tavolen::JSON::parse(pair.c_str(), 0);
    std::string foreignPublic = keys.get("public").str(), foreignPrivate = keys.get("private").str();
    ASSERT_EQ(foreignPublic.size(), 87u) << pair;
    WebPush::Vapid foreign(foreignPublic, foreignPrivate);
    EXPECT_EQ(foreign.publickey(), foreignPublic);
    // Encodes the same 32 bytes in the standard alphabet. Reading the key back must give the
    // URL-safe form, so what was stored does not decide how the key is written out.
    std::string standard = Tavolen::OpenSSL::Base64::encode(UrlSafeBase64::decode(foreignPrivate));
    EXPECT_EQ(WebPush::Vapid(foreignPublic, standard).privatekey(), foreignPrivate);

    // a point and a scalar that do not belong together
    EXPECT_NE(errorOf([&] { WebPush::Vapid(foreignPublic, priv); }), "");
}

TEST(WebPushSubscription, MembersAndRefusals) {
    std::string point = PushTesting::examplePublic;
    // Parsing happens inside the lambda, so a text that is not JSON counts as a refusal in the
    // same way as a bad member does.
    auto make = [](std::string const& json) { WebPush::Subscription(Tavolen::JSON::parse(json.data(), json.size())); };
    auto json = [](std::string const& endpoint, std::string const& p256dh, std::string const& auth) {
        // The endpoint is inserted as it comes, with its quotes supplied by the caller, so that a
        // case can pass a bare number such as 17 instead of a string.
        return "{\"endpoint\":" + endpoint + ",\"keys\":{\"p256dh\":\"" + p256dh + "\",\"auth\":\"" + auth + "\"}}";
    };
    std::string good = json("\"https://push.example.test/a#x\"", point, "BTBZMqHH6r4Tts7J_aSIgg");
    WebPush::Subscription subscription(Tavolen::JSON::parse(good.data(), good.size()));
    // The fragment is removed from the stored endpoint.
    EXPECT_EQ(subscription.endpoint().text(), "https://push.example.test/a");
    EXPECT_EQ(subscription.auth().size(), 16u);
    EXPECT_EQ(subscription.receiver().publicKey(), decode(PushTesting::examplePublic));
    // the standard alphabet is read as well
    std::string slashed = point;
    // The example point contains "_" but no "-", so replacing this one character is enough to turn
    // it into the standard alphabet.
    std::replace(slashed.begin(), slashed.end(), '_', '/');
    std::string standard = json("\"https://push.example.test/a\"", slashed, "BTBZMqHH6r4Tts7J/aSIgg");
    EXPECT_EQ(WebPush::Subscription(Tavolen::JSON::parse(standard.data(), standard.size())).auth(),
              subscription.auth());
    struct Case {
        std::string json;
        char const* error;  // null: the library's error, any text
    };
    // The second secret has 20 characters, which is 15 bytes and one short of the limit. The 87
    // letters have the length of a real key, so that case fails on the point itself and not on its
    // size, while one added "=" already fails the size check.
    for (Case const& c : std::vector<Case>{
             {json("\"https://p.test/\"", point, "c2hvcnQ"), "shared secret should be at least 16 bytes"},
             {json("\"https://p.test/\"", point, "BTBZMqHH6r4Tts7J_aSI"), "shared secret should be at least 16 bytes"},
             {json("\"https://p.test/\"", point + "=", "BTBZMqHH6r4Tts7J_aSIgg"), "incorrect public key size"},
             {json("\"https://p.test/\"", point.substr(0, 80), "BTBZMqHH6r4Tts7J_aSIgg"), nullptr},
             {json("\"https://p.test/\"", std::string(87, 'A'), "BTBZMqHH6r4Tts7J_aSIgg"), nullptr},
             {json("17", point, "BTBZMqHH6r4Tts7J_aSIgg"), "Invalid URL 17"},
             {json("\"https://p.test/" + std::string(5000, 'a') + "\"", point, "BTBZMqHH6r4Tts7J_aSIgg"),
              "endpoint too long"},
             {"not json", nullptr},
         }) {
        std::string error = errorOf([&] { make(c.json); });
        if (c.error)
            EXPECT_EQ(error, c.error) << c.json.substr(0, 120);
        else
            EXPECT_NE(error, "") << c.json.substr(0, 120);
    }
}

TEST(WebPushLog, FailureTextsAreCappedAndEscaped) {
    // Control characters become a visible \x and two hex digits, so a text from a push service can
    // neither start a new log line nor send an escape sequence to a terminal. Printable characters
    // stay as they are.
    EXPECT_EQ(Notifications::Context::printable("gone\r\n\x1b[31m\x7f"), "gone\\x0d\\x0a\\x1b[31m\\x7f");
    EXPECT_EQ(Notifications::Context::printable(std::string(2000, 'a').c_str()).size(), 512u);
}

// The rows of the two tables on SQLite.
class NotificationRows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Database::Tables(dsn_).create()); }
    // A failed ASSERT leaves only this helper, not the test that called it: the test goes on,
    // already marked as failed.
    void run(std::string const& text) { ASSERT_TRUE(db_.query(text)) << text; }
    // The JSON is pasted between single quotes, so it must not contain one itself.
    void subscription(int id, std::string const& json) {
        run("insert into notification_subscriptions (id, name, subscription, created) values (" + std::to_string(id) +
            ", 'n', '" + json + "', 0)");
    }

    // The order of these members matters: the DSN is built from the directory's path and the
    // connection from the DSN. Destruction runs the other way, so the connection goes before the
    // directory.
    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_{"sqlite://" + dir_.path() + "/config.db"};
    Tavolen::Sql::Connection db_{dsn_};
};

TEST_F(NotificationRows, TheLastKeyWinsAndBadSubscriptionsAreSkipped) {
    // The tables exist but are still empty, and settings without a key row are an error, unlike
    // settings with a bad subscription.
    EXPECT_EQ(errorOf([&] { Notifications::Settings settings(&db_); }), "no vapid key found");
    WebPush::Vapid other;
    run("insert into vapid (id, public, private, subject) values (1, '" + other.publickey() + "', '" +
        other.privatekey() + "', '')");
    run(std::string("insert into vapid (id, public, private, subject) values (2, '") + PushTesting::examplePublic +
        "', '" + PushTesting::examplePrivate + "', '')");
    std::string good = "{\"endpoint\":\"https://p.test/1\",\"keys\":{\"p256dh\":\"" +
                       std::string(PushTesting::examplePublic) + "\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}}";
    subscription(10, good);
    subscription(11, "not json");
    subscription(12, "{\"endpoint\":\"https://p.test/3\",\"keys\":{\"p256dh\":\"x\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}}");
    subscription(13, good);
    // Declared before the settings are read, because the warnings come out while they are
    // constructed.
    Testing::LogLines log;
    Notifications::Settings settings(&db_);
    EXPECT_EQ(settings.key().vapid().publickey(), PushTesting::examplePublic);
    // Rows 10 and 13 are kept. 13 comes after the two bad rows, which shows that a bad row does
    // not end the reading.
    EXPECT_EQ(settings.subscriptions().list().size(), 2u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[Notifications] skipping subscription 11: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[Notifications] skipping subscription 12: ", 0), 0u) << lines[1];
    // The private key was read in the same pass and must not turn up in the log.
    for (auto const& line : lines) EXPECT_EQ(line.find(PushTesting::examplePrivate), std::string::npos);

    // the bounds: a text too long is skipped, and so is every row past the most
    subscription(14, std::string(Notifications::Subscriptions::maxText + 1, ' ') + good);
    // Adds ids 100 to 10099, which is 10000 rows, in a single statement. With rows 10 and 13 that
    // makes 10002 good ones, two more than are kept.
    run("insert into notification_subscriptions (id, name, subscription, created) with recursive n(i) as "
        "(select 100 union all select i + 1 from n where i < 10099) select i, 'n', '" + good + "', 0 from n");
    Testing::LogLines bounded;
    auto start = std::chrono::steady_clock::now();
    Notifications::Subscriptions many(&db_);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(many.list().size(), Notifications::Subscriptions::maxCount);
    EXPECT_LT(seconds, 60.0);
    auto warnings = bounded.lines();
    // Rows 11 and 12 are still there and warn again, then comes the oversized row 14 and last one
    // line for everything past the limit. Skipped rows do not count towards it: 10, 13 and the
    // 9998 rows from 100 to 10097 make 10000, so 10098 is the first one left out.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[2], "[Notifications] skipping subscription 14: subscription too large");
    EXPECT_EQ(warnings[3], "[Notifications] more than 10000 subscriptions: skipping the rest from 10098 on");

    // a key row that is no key pair fails the part
    run("insert into vapid (id, public, private, subject) values (3, '" + other.publickey() + "', '" +
        std::string(PushTesting::examplePrivate) + "', '')");
    // Row 2 still holds a valid pair, but there is no falling back to it: the last row decides
    // even when it is broken.
    EXPECT_NE(errorOf([&] { Notifications::Settings broken(&db_); }), "");
}

} // namespace

namespace {

TEST(WebPushTargets, NonPublicRangesAreBlocked) {
    // Uses the list of the notifications part itself, so a change to it is measured against the
    // addresses below.
    std::string text = Notifications::Context::blocked;
    Tavolen::Browse::IpAddresses blocked(text.data(), text.size());
    for (char const* address : {"0.0.0.0", "10.1.2.3", "100.64.0.1", "127.0.0.1", "127.255.0.9", "169.254.1.1",
                                "172.31.0.1", "192.168.1.1", "224.0.0.1", "255.255.255.255", "::", "::1", "::ffff:127.0.0.1",
                                "fd00::1", "fe80::1", "ff02::1"})
        EXPECT_TRUE(blocked.contains(DNS::Ip(address), 443)) << address;
    // IPv6 forms that carry an IPv4 address are judged by it: NAT64, 6to4, IPv4-compatible
    for (char const* address : {"64:ff9b::127.0.0.1", "64:ff9b::a00:1", "2002:7f00:1::", "2002:c0a8:101::1",
                                "::127.0.0.1", "::10.0.0.1", "::169.254.169.254"})
        EXPECT_TRUE(blocked.contains(DNS::Ip(address), 443)) << address;
    for (char const* address : {"8.8.8.8", "172.32.0.1", "192.0.2.1", "2001:db8::1", "2a00:1450::1",
                                "64:ff9b::8.8.8.8", "2002:808:808::1", "::8.8.8.8"})
        EXPECT_FALSE(blocked.contains(DNS::Ip(address), 443)) << address;
}

} // namespace

namespace {

// The independent peer in Node (http_ece, web-push and Node's crypto); skipped where its
// npm packages are not installed (scripts/test.sh installs them).
class NodePeer : public ::testing::Test {
protected:
    // The package counts as installed when its package.json reads as a text that is not empty.
    void SetUp() override {
        if (Testing::readFile(std::string(WEBPUSH_NODE_DIR) + "/node_modules/web-push/package.json").empty())
            POSTVANE_TOOL_MISSING("needs the npm packages of tests/webpush/package.json in " WEBPUSH_NODE_DIR);
    }
    // The arguments go into a shell command as they are, so a caller has to quote a value that
    // contains spaces. The timeout ends a hanging Node after 60 seconds, so it cannot hold up the
    // whole run.
    static Tavolen::JSON::Value run(std::string const& arguments) {
        std::string out = Testing::capture("NODE_PATH='" WEBPUSH_NODE_DIR "/node_modules' timeout 60 node '" NODEPEER
                                           "' " + arguments);
        return Tavolen::JSON::parse(out.data(), out.size());
    }
    // Like run, but for output that is plain text. The trailing newlines are removed so that it
    // can be compared directly.
    static std::string text(std::string const& arguments) {
        std::string out = Testing::capture("NODE_PATH='" WEBPUSH_NODE_DIR "/node_modules' timeout 60 node '" NODEPEER
                                           "' " + arguments);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    Testing::TempDir dir_;
};

// The subscriber's keys are made in Node and only its public point and secret enter the encryption
// here. A mistake made alike in our own encrypting and decrypting could not hide this way.
TEST_F(NodePeer, HttpEceDecryptsOurBodies) {
    Tavolen::JSON::Value subscriber = run("subscriber");
    std::string json = "{\"endpoint\":\"https://push.example.test/x\",\"keys\":{\"p256dh\":\"" +
                       subscriber.get("p256dh").str() + "\",\"auth\":\"" + subscriber.get("auth").str() + "\"}}";
    WebPush::Subscription subscription(Tavolen::JSON::parse(json.data(), json.size()));
    std::string longest(3993, 'z');
    // 0x02 is also the delimiter that follows the message in the last record. Placing one inside
    // the message shows that only the final one is taken as the end.
    longest[7] = '\x02';
    for (std::string const& message : {std::string(), std::string("x"), std::string("gr\xc3\xbc\xc3\x9f"), longest}) {
        // Salt and sender key are made anew for each message, as in real use: content key and
        // nonce derive from them, and a repeated pair would encrypt two messages with the same
        // ones.
        WebPush::Salt salt;
        Tavolen::OpenSSL::Ecdh ephemeral;
        WebPush::Encrypted body(ephemeral, subscription.receiver(), subscription.auth(), message, salt.str());
        // The stream is a temporary, closed at the end of this statement, so the whole body is in
        // the file before Node opens it.
        std::ofstream(dir_.file("body"), std::ios::binary) << body.str();
        // The message is compared in its encoded form, since raw bytes such as 0x02 or a final
        // newline would not come through the text output reliably.
        EXPECT_EQ(text("decrypt " + subscriber.get("private").str() + " " + subscriber.get("auth").str() + " " +
                       dir_.file("body")),
                  UrlSafeBase64::encode(message))
            << message.size();
    }
}

// The exchange in the other direction: a pair generated in Node signs here, and Node checks the
// signature and reads the claims.
TEST_F(NodePeer, KeysOfWebPushLoadAndTheirTokensVerify) {
    Tavolen::JSON::Value keys = run("vapid");
    WebPush::Vapid key(keys.get("publicKey").str(), keys.get("privateKey").str(),
                       WebPush::Subject("mailto:ops@example.com"));
    EXPECT_EQ(key.publickey(), keys.get("publicKey").str());
    WebPush::Authorization authorization(Tavolen::Browse::Url("https://push.example.test:8443/send/1"), 1900000000,
                                         key);
    // The header value contains spaces, hence the single quotes for the shell. Neither its Base64
    // parts nor its separators contain a quote.
    Tavolen::JSON::Value checked = run("verify '" + authorization.str() + "'");
    EXPECT_TRUE(checked.get("verified").boolean()) << authorization.str();
    EXPECT_EQ(checked.get("header").str(), "{\"typ\":\"JWT\",\"alg\":\"ES256\"}");
    EXPECT_EQ(checked.get("claims").get("aud").str(), "https://push.example.test:8443");
    EXPECT_EQ(checked.get("claims").get("exp").numeric(), 1900000000);
    EXPECT_EQ(checked.get("claims").get("sub").str(), "mailto:ops@example.com");
}

} // namespace
