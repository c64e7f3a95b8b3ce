// ARC chains without a name server: the instance prefix, the ordering and collection
// with every error text, sealing and validating with keys given in memory, the key
// errors, removal of the system's own sets, and the limit on the chain length.
#include <gtest/gtest.h>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "keyrecords.h"
#include "mail/dkim/arc.h"
#include "mail/dkim/signing.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/signature.h"

using namespace Tavolen;
using namespace Tavolen::Mime;

namespace {

std::string const body =
    "From: Joe <joe@example.test>\r\n"
    "To: ann@example.test\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Hello  there \r\n";

std::string const results = "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=joe@example.test\r\n";

std::string aar(int i, std::string const& servid = "mx.example.test") {
    return "ARC-Authentication-Results: i=" + std::to_string(i) + "; " + servid + "; spf=pass smtp.mailfrom=a@b.test\r\n";
}
std::string ams(int i, std::string const& extra = "") {
    return "ARC-Message-Signature: i=" + std::to_string(i) +
           "; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=k; h=From:To; bh=AAAA; b=BBBB" + extra + "\r\n";
}
std::string as(int i, std::string const& cv = "", std::string const& tags = "d=example.test; s=k; t=1") {
    std::string value = cv.empty() ? (i == 1 ? "none" : "pass") : cv;
    return "ARC-Seal: i=" + std::to_string(i) + "; a=rsa-sha256; cv=" + value + "; " + tags + "; b=CCCC\r\n";
}
// sets 1 to n, the newest on top
std::string sets(int n) {
    std::string text;
    for (int i = n; i >= 1; --i) text += as(i) + ams(i) + aar(i);
    return text;
}

// one RSA key for the file, and its record given to validation in memory (kept to the
// very end: the crypto library's binding goes with the static objects)
OpenSSL::PrivateKey const& privateKey() {
    static OpenSSL::PrivateKey const* key = new OpenSSL::PrivateKey(1024);
    return *key;
}
DkimKey signingKey(char const* selector) {
    return DkimKey(Dns::Hostname("example.test", false), selector, privateKey().pem().c_str(), nullptr, false);
}
// records for every pair of the chain except the listed selectors
ArcPublicKeys givenKeys(ArcSignatures const& chain, std::vector<std::string> const& without = {}) {
    ArcPublicKeys keys;
    keys.require(chain);
    for (auto const& pair : keys.pending) {
        if (pair.domain.empty() || std::find(without.begin(), without.end(), pair.selector) != without.end()) continue;
        keys.records.emplace(pair, Testing::keyRecords({Testing::keyRecord(privateKey())}));
    }
    keys.pending.clear();
    return keys;
}

// seals with the object's Authentication-Results field of the id and keys given in memory
bool seal(Object& object, char const* selector, std::string const& servid = "mx.example.test", long expiry = 0,
          bool oversign = false) {
    AuthenticationResultsList found(object.header(), servid, true);
    if (found.size() == 0) return false;
    ArcSignatures chain(object);
    ArcPublicKeys keys = givenKeys(chain);
    return object.resign(Capabilities::standard(), chain, keys, signingKey(selector), found[0], expiry, oversign);
}

struct Judged {
    std::string result, reason;
    bool temporary = false;
};
Judged judge(Object const& object, std::vector<std::string> const& without = {},
             std::function<void(ArcPublicKeys&)> const& change = nullptr) {
    ArcSignatures chain(object);
    ArcPublicKeys keys = givenKeys(chain, without);
    if (change) change(keys);
    ArcStatus status(object, chain, keys);
    return {status.result(), status.reason(), status.temporary()};
}

// a message kept with its text; every change goes through text()
class Message {
public:
    explicit Message(std::string text) : text_(std::move(text)) { parse(); }
    Object& object() { return *object_; }
    // the object written and read again, as the next hop would see it
    void reread() {
        text_ = object_->str(true);
        parse();
    }
    // a field put on top of the written message, as a receiving server adds one
    void receive(std::string const& field) {
        text_ = field + object_->str(true);
        parse();
    }
    std::string const& text() const { return text_; }

private:
    void parse() { object_ = std::make_unique<Object>(text_.data(), text_.size()); }

    std::string text_;
    std::unique_ptr<Object> object_;
};

// the first line of a header of that name with its folds undone, empty when none
std::string valueOf(Object const& object, char const* name) {
    std::string value = object.header().get(name).str();
    for (std::size_t fold; (fold = value.find("\r\n")) != std::string::npos;) value.erase(fold, 2);
    return value;
}

// the first field of that name, parsed
template <typename T>
T parsed(Object const& object, char const* name) {
    std::string value = valueOf(object, name);
    return T(value.data(), value.size());
}

std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find("\r\n", start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 2;
    }
}

// a blocking context whose server never answers
class DeadResolver {
public:
    DeadResolver() {
        std::ofstream(dir_.file("dead.conf")) << "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n";
        context_ = std::make_unique<Dns::Context>(dir_.file("dead.conf").c_str(), nullptr);
    }
    Dns::Context& context() { return *context_; }

private:
    Testing::TempDir dir_;
    std::unique_ptr<Dns::Context> context_;
};

} // namespace

TEST(ArcInstance, Prefixes) {
    struct Case {
        char const* value;
        int instance;
        std::size_t consumed;
        char const* error;
    };
    Case const cases[] = {
        {"i=1; mx.example.test; spf=pass", 1, 4, nullptr},
        {" i (c) = 7 ;mx", 7, 12, nullptr},
        {"i=3x; mx", 3, 5, nullptr},
        {"i=-1;", -1, 5, nullptr},
        {"x=1; mx", 0, 0, "Arc-Authentication-Results header does not start with i"},
        {"I=1; mx", 0, 0, "Arc-Authentication-Results header does not start with i"},
        {"i 1; mx", 0, 0, "missing ="},
        {"i=1 mx; spf=pass", 0, 0, "missing ;"},
        {"i=1", 0, 0, "missing ;"},
        {"i=abc;", 0, 0, "stoi"},
        {"i=99999999999;", 0, 0, "stoi"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        try {
            ArcAuthenticationInstance prefix(c.value, std::strlen(c.value));
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(prefix.instance(), c.instance);
            EXPECT_EQ(prefix.consumed(), c.consumed);
        } catch (std::exception const& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(ArcCollection, PositionsFollowTheInstanceNotTheHeaderOrder) {
    // set 2 on top as sealing puts it, the set-1 lines shuffled, names in other cases
    std::string header = as(2) + ams(2) + aar(2) + "Received: x\r\n" + aar(1) + as(1) +
                         "Arc-Message-Signature" + ams(1).substr(21);
    Message message(header + body);
    ArcSignatures chain(message.object());
    EXPECT_EQ(chain.error(), "");
    ASSERT_NE(chain.order(), nullptr);
    EXPECT_EQ(chain.order()->results(), (std::vector<int>{4, 2}));
    EXPECT_EQ(chain.order()->messages(), (std::vector<int>{6, 1}));
    EXPECT_EQ(chain.order()->seals(), (std::vector<int>{5, 0}));
    EXPECT_EQ(chain.message().instance(), 2);
    ASSERT_EQ(chain.seals().size(), 2u);
    EXPECT_EQ(chain.seals()[0].instance(), 1);

    Message plain(body);
    ArcSignatures none(plain.object());
    EXPECT_EQ(none.error(), "");
    ASSERT_NE(none.order(), nullptr);
    EXPECT_EQ(none.order()->size(), 0u);
    EXPECT_TRUE(none.seals().empty());
    EXPECT_EQ(none.message().instance(), 0);
    EXPECT_TRUE(none.message().tags().empty());
}

TEST(ArcCollection, Errors) {
    std::string const order = "Could not determine ordering: ";
    struct Case {
        char const* name;
        std::string header;
        std::string error;
    };
    Case const cases[] = {
        {"gap", as(3) + ams(3) + aar(3) + as(1) + ams(1) + aar(1), order + "we miss a header in the arc header set"},
        {"seal alone", as(1), order + "we miss a header in the arc header set"},
        {"not an arc name", "ARC-Seals: i=1; a=rsa-sha256\r\n" + ams(1) + aar(1),
         order + "we miss a header in the arc header set"},
        {"same instance", as(1) + as(1) + ams(1) + aar(1), order + "two arc headers have the same istance identifier"},
        {"instance 0", as(0) + ams(1) + aar(1), order + "arc header contains invalid instance identifier"},
        {"instance 1025", as(1025), order + "arc header contains invalid instance identifier"},
        {"results instance -1", aar(-1), order + "arc header contains invalid instance identifier"},
        {"instance 1024 is in range", as(1024) + ams(1024) + aar(1024), order + "we miss a header in the arc header set"},
        // t= is optional, unknown tags are ignored
        {"seal without t", as(1, "none", "d=example.test; s=k") + ams(1) + aar(1), ""},
        {"unknown tags", as(1, "none", "d=example.test; s=k; t=1; foo=bar") + ams(1, "; zz=1") + aar(1), ""},
        // rsa-sha256 only, and no message signature over a seal
        {"message signature with rsa-sha1",
         as(1) + "ARC-Message-Signature: i=1; a=rsa-sha1; d=example.test; s=k; h=From; bh=AAAA; b=BBBB\r\n" + aar(1),
         "Message signature invalid: algorithm rsa-sha1 not allowed"},
        {"seal with rsa-sha1", "ARC-Seal: i=1; a=rsa-sha1; cv=none; d=example.test; s=k; t=1; b=CCCC\r\n" + ams(1) + aar(1),
         "Invalid arc-seal hop[1]: algorithm rsa-sha1 not allowed"},
        {"message signature over a seal",
         as(1) + "ARC-Message-Signature: i=1; a=rsa-sha256; d=example.test; s=k; h=From:ARC-Seal; bh=AAAA; b=BBBB\r\n" +
             aar(1),
         "Message signature invalid: it signs ARC-Seal"},
        {"message signature without h",
         as(1) + "ARC-Message-Signature: i=1; a=rsa-sha256; d=example.test; s=k; bh=AAAA; b=BBBB\r\n" + aar(1),
         order + "header is incomplete"},
        {"bad results", as(1) + ams(1) + "ARC-Authentication-Results: i=1; mx; spf\r\n",
         order + "error in authentication result"},
        {"results not opened by i", as(1) + ams(1) + "ARC-Authentication-Results: x=1; mx; spf=pass\r\n",
         order + "Arc-Authentication-Results header does not start with i"},
        {"cv none above 1", as(2, "none") + ams(2) + aar(2) + as(1) + ams(1) + aar(1),
         "Invalid arc-seal hop[2]: invalid cv"},
        {"cv pass at 1", as(1, "pass") + ams(1) + aar(1), "Invalid arc-seal hop[1]: invalid cv"},
        {"cv fail", as(2, "fail") + ams(2) + aar(2) + as(1) + ams(1) + aar(1), "Invalid arc-seal hop[2]: invalid cv"},
        {"cv in capitals", as(2, "Pass") + ams(2) + aar(2) + as(1, "NONE") + ams(1) + aar(1), ""},
        {"seal without d", as(2) + ams(2) + aar(2) + as(1, "none", "s=k; t=1") + ams(1) + aar(1),
         "Invalid arc-seal hop[1]: Domain or selector not set in signature"},
        // the newest seal is checked first
        {"newest first", as(2, "none") + ams(2) + aar(2) + as(1, "none", "s=k; t=1") + ams(1) + aar(1),
         "Invalid arc-seal hop[2]: invalid cv"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message message(c.header + body);
        ArcSignatures chain(message.object());
        EXPECT_EQ(chain.error(), c.error);
        EXPECT_EQ(chain.order() == nullptr, c.error.rfind(order, 0) == 0);
        if (c.error.empty()) continue;
        // a chain with an error fails validation with that reason, whatever the keys
        ArcPublicKeys keys;
        ArcStatus status(message.object(), chain, keys);
        EXPECT_STREQ(status.result(), cvfail);
        EXPECT_EQ(status.reason(), c.error);
    }
}

TEST(ArcCollection, MessageSignatureFindsItsOwnLine) {
    // the older set on top: its message signature comes first
    Message message(as(1) + ams(1, "; x=1234") + aar(1) + as(2) + ams(2) + aar(2) + body);
    ArcSignatures chain(message.object());
    ASSERT_EQ(chain.error(), "");
    Value const& own = chain.message().original(message.object().header());
    EXPECT_EQ(own.data(), message.object().header()[4].value().data());
    char const* unknown = "i=9; a=rsa-sha256; d=example.test; s=k; h=From; bh=A; b=B";
    ArcMessageSignature other(unknown, std::strlen(unknown));
    EXPECT_EQ(other.original(message.object().header()).size(), 0u);
}

TEST(ArcLimit, LongChainsFailBeforeAnySignatureIsRead) {
    DeadResolver dead;
    for (int n : {51, 1024}) {
        SCOPED_TRACE(n);
        Message message(sets(n) + results + body);
        ArcSignatures chain(message.object());
        EXPECT_EQ(chain.error(), "Chain has more than 50 arc sets");
        EXPECT_EQ(chain.order(), nullptr);
        EXPECT_TRUE(chain.seals().empty());
        EXPECT_TRUE(chain.message().tags().empty());
        // no lookup at all: a query to the silent server would leave an error entry
        ArcPublicKeys keys(dead.context(), chain);
        EXPECT_TRUE(keys.records.empty());
        EXPECT_TRUE(keys.errors.empty());
        ArcStatus status(message.object(), chain, keys);
        EXPECT_STREQ(status.result(), cvfail);
        EXPECT_EQ(status.reason(), "Chain has more than 50 arc sets");
        std::size_t before = message.object().header().size();
        AuthenticationResultsList found(message.object().header(), "mx.example.test", true);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(message.object().resign(dead.context(), Capabilities::standard(), signingKey("k"), found[0], 0,
                                             false));
        EXPECT_EQ(message.object().header().size(), before);
    }
}

TEST(ArcLimit, AChainOfFiftySetsTakesNoMore) {
    DeadResolver dead;
    Message full(sets(50) + results + body);
    ArcSignatures chain(full.object());
    EXPECT_EQ(chain.error(), "");
    AuthenticationResultsList found(full.object().header(), "mx.example.test", true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(full.object().resign(dead.context(), Capabilities::standard(), signingKey("k"), found[0], 0, false));
    EXPECT_EQ(ArcSignatures(full.object()).order()->size(), 50u);

    // one set fewer: the key lookup times out, the chain fails and the new set says so
    Message below(sets(49) + results + body);
    ASSERT_TRUE(below.object().resign(dead.context(), Capabilities::standard(), signingKey("k"), found[0], 0, false));
    auto top = parsed<ArcSealSignature>(below.object(), "arc-seal");
    EXPECT_EQ(top.instance(), 50);
    EXPECT_EQ(top.tag("cv"), "fail");
}

TEST(ArcSeal, NewSetOnTopWithItsTagsAndSignedData) {
    long const now = 1765000000;
    auto clock = dkimClock([] { return 1765000000L; });
    Message message(
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=a; h=From; bh=AAAA; b=BBBB\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=b; h=From; bh=AAAA; b=BBBB\r\n"
        "Received: from somewhere\r\n" +
        results + body.substr(0, body.find("\r\n\r\n") + 2) + "List-Subscribe: <mailto:s@example.test>\r\n\r\nHi\r\n");
    ASSERT_TRUE(seal(message.object(), "k", "mx.example.test", 1900000000));
    dkimClock(clock);
    Header const& header = message.object().header();
    EXPECT_TRUE(header[0].key().equals("ARC-Seal", 8));
    EXPECT_TRUE(header[1].key().equals("ARC-Message-Signature", 21));
    EXPECT_TRUE(header[2].key().equals("ARC-Authentication-Results", 26));
    EXPECT_EQ(valueOf(message.object(), "arc-authentication-results"),
              "i=1;mx.example.test; spf=pass smtp.mailfrom=joe@example.test");

    ArcMessageSignature amsig(header[1].value().data(), header[1].value().size());
    EXPECT_EQ(amsig.order(), (std::vector<std::string>{"i", "a", "q", "c", "t", "s", "d", "h", "x", "bh", "b"}));
    EXPECT_EQ(amsig.tag("t"), std::to_string(now));
    EXPECT_EQ(amsig.tag("x"), "1900000000");
    EXPECT_EQ(amsig.tag("c"), "relaxed/relaxed");
    EXPECT_EQ(amsig.headers(), (std::vector<std::string>{"List-Subscribe", "Subject", "To", "From", "DKIM-Signature",
                                                         "DKIM-Signature"}));
    ArcSealSignature sealsig(header[0].value().data(), header[0].value().size());
    EXPECT_EQ(sealsig.order(), (std::vector<std::string>{"i", "a", "s", "d", "cv", "t", "b"}));
    EXPECT_EQ(sealsig.tag("cv"), "none");

    // the data of the seal: the new results, the new message signature with its b=,
    // and the seal up to "b=", relaxed, no line end after the last
    ArcSignatures chain(message.object());
    ASSERT_EQ(chain.error(), "");
    std::string data = ArcSealStatus::data(*chain.order(), chain.seals()[0]);
    auto parts = lines(data);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "arc-authentication-results:i=1;mx.example.test; spf=pass smtp.mailfrom=joe@example.test");
    EXPECT_EQ(parts[1].rfind("arc-message-signature:i=1; a=rsa-sha256; q=dns/txt; c=relaxed/relaxed; t=", 0), 0u);
    EXPECT_NE(parts[1].find("; b=" + amsig.signature().substr(0, 20)), std::string::npos);
    EXPECT_EQ(parts[2], "arc-seal:i=1; a=rsa-sha256; s=k; d=example.test; cv=none; t=" + std::to_string(now) + "; b=");
    // that is what the seal signed: checked with the library directly
    std::string b;
    for (char c : sealsig.signature())
        if (c != ' ') b.push_back(c);
    std::string raw = OpenSSL::Base64::decode(b);
    OpenSSL::PublicKey publicKey(privateKey());
    EXPECT_TRUE(OpenSSL::Signature(publicKey, raw.data(), raw.size(), "sha256").verify(data));

    // without expiry no x=; over-signing adds one entry after the last of each name
    Message second(results + body);
    ASSERT_TRUE(seal(second.object(), "k", "mx.example.test", 0, true));
    auto over = parsed<ArcMessageSignature>(second.object(), "arc-message-signature");
    EXPECT_EQ(over.tag("x"), "");
    EXPECT_EQ(over.headers(), (std::vector<std::string>{"Subject", "Subject", "To", "To", "From", "From"}));
}

// A chain that fails: the new seal says cv=fail and signs its own set only; nothing is
// added on top of a failed chain. The results of every field of our id go into the new
// set, and a key set up for SHA-1 seals with rsa-sha256.
TEST(ArcSeal, FailedChainsMergedResultsAndTheAlgorithm) {
    Message message(results + body);
    ASSERT_TRUE(seal(message.object(), "one"));
    message.reread();
    // a list changes the body, and the next hop's seal finds the chain broken
    Message changed(message.text() + "-- \r\nthe list footer\r\n");
    changed.receive("Authentication-Results: list.example.test; arc=fail\r\n");
    ASSERT_TRUE(seal(changed.object(), "two", "list.example.test"));
    Header const& header = changed.object().header();
    ArcSealSignature top(header[0].value().data(), header[0].value().size());
    EXPECT_EQ(top.tag("cv"), "fail");
    EXPECT_EQ(top.instance(), 2);
    // what the seal signed: its own results, message signature and seal up to "b="
    CanonicalizedHeader canonical(Capabilities::utf8(), false);
    canonical.add(header[2]);
    canonical.add(header[1]);
    NakedSignature naked(header[0].value().data(), header[0].value().size());
    std::string ownText = "ARC-Seal:" + naked.str() + "\r\n";
    Line own(ownText.c_str());
    canonical.add(own);
    std::string b;
    for (char c : top.signature())
        if (c != ' ' && c != '\r' && c != '\n') b.push_back(c);
    std::string raw = OpenSSL::Base64::decode(b);
    OpenSSL::PublicKey publicKey(privateKey());
    EXPECT_TRUE(OpenSSL::Signature(publicKey, raw.data(), raw.size(), "sha256").verify(canonical.text()));
    // no further set on a failed chain
    changed.reread();
    changed.receive("Authentication-Results: next.example.test; arc=fail\r\n");
    std::string before = changed.object().str(true);
    EXPECT_FALSE(seal(changed.object(), "three", "next.example.test"));
    EXPECT_EQ(changed.object().str(true), before);

    // two fields of our id (and one of another) make one set of results; a chain of none
    // needs no key, and a query would go to a silent address
    Testing::TempDir dir;
    static std::string conf;
    conf = dir.file("dead.conf");
    std::ofstream(conf) << "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n";
    Message merged("Authentication-Results: mx.example.test; dkim=pass (good) header.d=example.test "
                   "(2048-bit key)\r\n"
                   "Authentication-Results: other.example.test; spf=fail\r\n" +
                   results + body);
    AuthenticationResultsList found(merged.object().header(), "mx.example.test", true);
    ASSERT_EQ(found.size(), 2u);
    DkimKey sha1(Dns::Hostname("example.test", false), "k", privateKey().pem().c_str(), "sha1", false);
    EXPECT_EQ(sha1.algorithm(), "rsa-sha1");
    auto previous = arcContextFactory([] {
        return std::make_unique<Dns::Context>(conf.c_str(), nullptr);
    });
    EXPECT_TRUE(merged.object().resign(Capabilities::standard(), sha1, "mx.example.test", 0, false));
    arcContextFactory(previous);
    EXPECT_EQ(valueOf(merged.object(), "arc-authentication-results"),
              "i=1;mx.example.test; dkim=pass (good) header.d=example.test (2048-bit key); spf=pass "
              "smtp.mailfrom=joe@example.test");
    EXPECT_EQ(parsed<ArcSealSignature>(merged.object(), "arc-seal").algorithm(), "rsa-sha256");
    EXPECT_EQ(parsed<ArcMessageSignature>(merged.object(), "arc-message-signature").algorithm(), "rsa-sha256");
    merged.reread();
    Judged judged = judge(merged.object());
    EXPECT_EQ(judged.result, "pass") << judged.reason;
}

TEST(ArcSeal, EmptyingTheSignatureTag) {
    struct Case {
        char const* seal;
        char const* last;
    };
    Case const cases[] = {
        {"i=1; a=rsa-sha256; b=AAAA; cv=none; d=example.test; s=k; t=1",
         "arc-seal:i=1; a=rsa-sha256; b=; cv=none; d=example.test; s=k; t=1"},
        {"i=1; a=rsa-sha256; cv=none; d=example.test; s=k; t=1; bh=KEEP; b=AA\r\n BB",
         "arc-seal:i=1; a=rsa-sha256; cv=none; d=example.test; s=k; t=1; bh=KEEP; b="},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seal);
        Message message(std::string("ARC-Seal: ") + c.seal + "\r\n" + ams(1) + aar(1) + body);
        ArcSignatures chain(message.object());
        ASSERT_EQ(chain.error(), "");
        EXPECT_EQ(lines(ArcSealStatus::data(*chain.order(), chain.seals()[0])).back(), c.last);
    }
}

TEST(ArcValidation, SealedChains) {
    Message message(results + body);
    Judged none = judge(message.object());
    EXPECT_EQ(none.result, "none");
    EXPECT_EQ(none.reason, "");

    ASSERT_TRUE(seal(message.object(), "one"));
    message.reread();
    Judged first = judge(message.object());
    EXPECT_EQ(first.result, "pass") << first.reason;

    // a second hop with its own results: instance 2, cv=pass, over both sets
    message.receive("Authentication-Results: relay.example.test; arc=pass\r\n");
    ASSERT_TRUE(seal(message.object(), "two", "relay.example.test"));
    message.reread();
    EXPECT_EQ(parsed<ArcSealSignature>(message.object(), "arc-seal").tag("cv"),
              "pass");
    Judged second = judge(message.object());
    EXPECT_EQ(second.result, "pass") << second.reason;

    struct Case {
        char const* name;
        std::vector<std::string> without;
        std::function<void(ArcPublicKeys&)> change;
        char const* result;
        std::string reason;
        bool temporary;
    };
    auto failing = [](char const* selector, char const* message, bool temporary) {
        return [=](ArcPublicKeys& keys) {
            keys.records.erase({"example.test", selector});
            keys.error("example.test", selector, message, temporary);
        };
    };
    Case const cases[] = {
        {"seal 1 key timed out", {}, failing("one", "Temporary exception fetching DNS", true), "fail",
         "Invalid arc-seal hop[1]: Temporary exception fetching DNS", true},
        {"message signature key missing in DNS", {}, failing("two", "Permanent error fetching DNS", false), "fail",
         "Permanent error fetching DNS", false},
        {"an error does not replace a record", {}, [](ArcPublicKeys& keys) {
             keys.error("example.test", "one", "Permanent error fetching DNS", false);
         }, "pass", "", false},
        // the older seal fails: reported, although the newer pairs are not accounted for
        {"missing newer pair, older seal fails", {"two"}, failing("one", "Error fetching DNS records", false), "fail",
         "Invalid arc-seal hop[1]: Error fetching DNS records", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Judged judged = judge(message.object(), c.without, c.change);
        EXPECT_EQ(judged.result, c.result);
        EXPECT_EQ(judged.reason, c.reason);
        EXPECT_EQ(judged.temporary, c.temporary);
    }
    // a pair in neither map while everything else passes
    try {
        judge(message.object(), {"one"});
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "not enough public keys to determine validity");
    }
}

TEST(ArcValidation, BrokenChains) {
    Message message(results + body);
    ASSERT_TRUE(seal(message.object(), "one"));
    message.reread();

    // the body changed after sealing: the message signature fails, the next seal says so
    Message changed(message.text() + "appended\r\n");
    Judged judged = judge(changed.object());
    EXPECT_EQ(judged.result, "fail");
    EXPECT_EQ(judged.reason, "Top AMS invalid: Body hash does not match");
    EXPECT_FALSE(judged.temporary);
    ASSERT_TRUE(seal(changed.object(), "two"));
    auto top = parsed<ArcSealSignature>(changed.object(), "arc-seal");
    EXPECT_EQ(top.instance(), 2);
    EXPECT_EQ(top.tag("cv"), "fail");
    EXPECT_EQ(judge(changed.object()).reason, "Invalid arc-seal hop[2]: invalid cv");

    // a set-1 seal changed under a second set: the newest seal no longer holds
    ASSERT_TRUE(seal(message.object(), "two"));
    message.reread();
    std::string text = message.text();
    std::size_t oldSeal = text.find("ARC-Seal: i=1");
    ASSERT_NE(oldSeal, std::string::npos);
    // relaxed canonicalization keeps letter case in values; collection accepts it
    text.replace(text.find("cv=none", oldSeal), 7, "cv=None");
    Message tampered(text);
    Judged broken = judge(tampered.object());
    EXPECT_EQ(broken.reason, "Invalid arc-seal hop[2]: Header hash does not match");

    // a seal without t= (optional) is judged on its signature
    ArcSignatures chain(message.object());
    ASSERT_EQ(chain.error(), "");
    char const* partial = "i=1; a=rsa-sha256; cv=none; d=example.test; s=one; b=AAAA";
    ArcSealSignature withoutTime(partial, std::strlen(partial), false);
    ArcSealStatus status(withoutTime, *chain.order());
    OpenSSL::PublicKey publicKey(privateKey());
    EXPECT_EQ(status.initialize(message.object(), withoutTime, publicKey, false), Status::permerror);
    EXPECT_STREQ(status.reason(), "Header hash does not match");

    // a seal naming another algorithm than rsa-sha256
    text = message.text();
    std::size_t newest = text.find("ARC-Seal: i=2");
    text.replace(text.find("a=rsa-sha256", newest), 12, "a=rsa-sha384");
    Message unknown(text);
    EXPECT_EQ(judge(unknown.object()).reason, "Invalid arc-seal hop[2]: algorithm rsa-sha384 not allowed");
}

TEST(ArcValidation, AuthenticationResult) {
    Message message(results + body);
    auto written = [&](Object const& object) {
        ArcSignatures chain(object);
        ArcPublicKeys keys = givenKeys(chain);
        ArcStatus status(object, chain, keys);
        AuthenticationResults field("mx.example.test", 15, false);
        field.add(status);
        return field.str(true);
    };
    EXPECT_EQ(written(message.object()), "mx.example.test; arc=none");
    ASSERT_TRUE(seal(message.object(), "one"));
    EXPECT_EQ(written(message.object()), "mx.example.test; arc=pass");
    Message changed(message.object().str(true) + "x\r\n");
    EXPECT_EQ(written(changed.object()), "mx.example.test; arc=fail reason=\"Top AMS invalid: Body hash does not match\"");
}

TEST(ArcSeal, RefusalsLeaveTheHeaderAlone) {
    DeadResolver dead;
    // the id of no field (also in other letter case): false before any context is made
    static int made = 0;
    auto factory = arcContextFactory([]() -> std::unique_ptr<Dns::Context> {
        ++made;
        return std::make_unique<Dns::Context>("/dev/null", nullptr);
    });
    Message message(results + body);
    std::size_t before = message.object().header().size();
    EXPECT_FALSE(message.object().resign(Capabilities::standard(), signingKey("k"), "other.test", 0, false));
    EXPECT_FALSE(message.object().resign(Capabilities::standard(), signingKey("k"), "MX.example.test", 0, false));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(message.object().header().size(), before);

    // a message without chain needs no lookup: the context is made, nothing asked
    Message two("Authentication-Results: mx.example.test; dkim=pass header.d=example.test\r\n" + results + body);
    EXPECT_TRUE(two.object().resign(Capabilities::standard(), signingKey("k"), "mx.example.test", 0, false));
    EXPECT_EQ(made, 1);
    arcContextFactory(factory);
    // every field of the id is sealed, the topmost first
    EXPECT_EQ(valueOf(two.object(), "arc-authentication-results"),
              "i=1;mx.example.test; dkim=pass header.d=example.test; spf=pass smtp.mailfrom=joe@example.test");

    // a seal line without the rest of its set
    Message broken(as(1) + results + body);
    before = broken.object().header().size();
    AuthenticationResultsList found(broken.object().header(), "mx.example.test", true);
    EXPECT_FALSE(broken.object().resign(dead.context(), Capabilities::standard(), signingKey("k"), found[0], 0, false));
    EXPECT_EQ(broken.object().header().size(), before);

    // a caller's chain that lacks keys: the status throws, nothing is added
    Message twice(results + body);
    ASSERT_TRUE(seal(twice.object(), "k"));
    ArcSignatures sealed(twice.object());
    ArcPublicKeys nothing;
    before = twice.object().header().size();
    AuthenticationResultsList again(twice.object().header(), "mx.example.test", true);
    EXPECT_FALSE(twice.object().resign(Capabilities::standard(), sealed, nothing, signingKey("k"), again[0], 0, false));
    EXPECT_EQ(twice.object().header().size(), before);
}

TEST(ArcUnresign, OnlyTheNewestRunOfOwnSets) {
    auto chain = [](std::vector<std::string> const& servids) {
        std::string text;
        for (int i = int(servids.size()); i >= 1; --i) text += as(i) + ams(i) + aar(i, servids[std::size_t(i - 1)]);
        return text;
    };
    struct Case {
        char const* name;
        std::string header;
        std::vector<std::string> ids;
        std::size_t sets, left;
    };
    Case const cases[] = {
        {"B A A", chain({"B", "A", "A"}), {"A"}, 3, 1},
        {"A B A", chain({"A", "B", "A"}), {"A"}, 3, 2},
        {"A B", chain({"A", "B"}), {"A"}, 2, 2},
        {"no ids", chain({"A", "A"}), {}, 2, 2},
        {"case counts", chain({"A", "A"}), {"a"}, 2, 2},
        {"either id", chain({"C", "A", "B"}), {"A", "B"}, 3, 1},
        {"all", chain({"A", "A"}), {"A"}, 2, 0},
        // no ordering: nothing changes
        {"repeated seal", as(1) + chain({"A"}), {"A"}, 0, 0},
        {"results that do not parse", as(2) + ams(2) + "ARC-Authentication-Results: i=2; A; spf\r\n" + chain({"A"}),
         {"A"}, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Message message("Received: top\r\n" + c.header + body);
        std::size_t before = message.object().header().size();
        message.object().unresign(c.ids);
        Header const& header = message.object().header();
        EXPECT_EQ(header[0].value().str(), "top");
        EXPECT_EQ(header.size(), before - 3 * (c.sets - c.left));
        if (c.sets > 0) {
            EXPECT_EQ(ArcSealOrder(header).size(), c.left);
        }
    }
}

TEST(ArcHeader, FieldsFromTextAndTheirChecks) {
    Message message(body);
    Header& header = message.object().header();
    header.prepend("ARC-Authentication-Results", "i=2 ; mx.example.test;spf=pass");
    header.prepend("ARC-Seal", "i=1;a=rsa-sha256;cv=none;d=example.test;s=k;t=1;b=AAAA");
    header.prepend("ARC-Message-Signature", "i=1; a=rsa-sha256");
    // parsed and written in canonical form; what does not parse stays as text
    EXPECT_EQ(header[2].value().str(), "i=2;mx.example.test; spf=pass");
    EXPECT_EQ(header[1].value().str(), "i=1; a=rsa-sha256; cv=none; d=example.test; s=k; t=1; b=AAAA");
    EXPECT_EQ(header[0].value().str(), "i=1; a=rsa-sha256");
    EXPECT_TRUE(header[2].valid());
    EXPECT_TRUE(header[1].valid());
    EXPECT_FALSE(header[0].valid());
}
