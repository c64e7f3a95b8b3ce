// The final object of an editable message: which DKIM signatures and ARC sets it makes,
// keeps and renews, by signing state and key, and fix for a hop's capabilities. Our
// signatures are checked by our verifier with the key record given in memory; the
// independent verifier checks them in message_dns_test.cpp.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "keyrecords.h"
#include "mail/dkim/arc.h"
#include "mime/signature.h"
#include "mail/message.h"
#include "mime/header.h"
#include "responsive/html/dom.h"

using namespace Tavolen;
using Mail::ArcKey;
using Mail::ExtDkimKey;
using Mail::Message;

namespace {

OpenSSL::PrivateKey const& rsa() {
    static OpenSSL::PrivateKey const* key = new OpenSSL::PrivateKey(1024);
    return *key;
}

Dns::DkimRecords const& records() {
    static Dns::DkimRecords const* given = new Dns::DkimRecords(Testing::keyRecords({Testing::keyRecord(rsa())}));
    return *given;
}

Mime::DkimKey dkimKey(char const* selector, char const* domain = "example.test") {
    return Mime::DkimKey(Dns::Hostname(domain, false), selector, rsa().pem().c_str(), nullptr, false);
}

ExtDkimKey key(char const* selector, int priority = 0, Mime::Canonicalization canonicalization = {}) {
    return ExtDkimKey(dkimKey(selector), {}, 0, priority, false, canonicalization);
}

std::string const plain =
    "From: Joe <joe@example.test>\r\n"
    "To: ann@example.test\r\n"
    "Subject: hello\r\n"
    "Message-ID: <1@example.test>\r\n"
    "\r\n"
    "Hello there\r\n";

std::string const foreign = "DKIM-Signature: v=1; a=rsa-sha256; d=other.test; s=sel; h=From; bh=AAAA; b=BBBB\r\n";

// a parsed message that outlives the editable message over it
struct Wrapped {
    explicit Wrapped(std::string source) : text(std::move(source)), object(text.data(), text.size()) {}
    std::string text;
    Mime::Object object;
};

// "selector:c=" of every DKIM signature, top first
std::vector<std::string> signatures(Mime::Object const& object) {
    std::vector<std::string> out;
    Mime::DkimSignatures all(object);
    for (std::size_t i = 0; i < all.size(); ++i) out.push_back(all[i].selector() + ":" + all[i].canonicalization());
    return out;
}

// our verifier's verdict on each signature of our own domain, the object written for a
// 7-bit hop and read again
std::vector<bool> verdicts(Mime::Object const& object) {
    std::string text = object.str(false);
    Mime::Object reread(text.data(), text.size());
    Mime::DkimSignatures all(reread);
    std::vector<bool> out;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].domain() == "example.test") out.push_back(all[i].valid(reread, records()));
    return out;
}

std::size_t arcSets(Mime::Object const& object) {
    return Mime::ArcSealOrder(object.header()).size();
}


// a blocking context for sealing whose server never answers (the chain's keys then fail)
std::string deadConf;
std::unique_ptr<Dns::Context> deadContext() {
    return std::make_unique<Dns::Context>(deadConf.c_str(), nullptr);
}

} // namespace

TEST(MessageObject, WithoutKeysTheObjectStaysAsItIs) {
    Wrapped source(foreign + plain);
    Message message(&source.object);
    std::string before = source.object.str(true);
    EXPECT_EQ(message.object(), &source.object);
    EXPECT_EQ(message.object(), &source.object);
    EXPECT_EQ(source.object.str(true), before);
    // a walk over the HTML of a message without keys changes no signing state either
    EXPECT_EQ(message.signing(), 0);
}

TEST(MessageObject, SigningKeepsForeignAndKnownSignatures) {
    {
        Wrapped source(foreign + plain);
        Message message(&source.object);
        message.addDkimKey(key("sel"));
        message.object();
        EXPECT_EQ(signatures(source.object), (std::vector<std::string>{"sel:relaxed/simple", "sel:"}));
        EXPECT_EQ(verdicts(source.object), (std::vector<bool>{true}));
        EXPECT_EQ(message.signing(), 0);
        message.object();
        EXPECT_EQ(signatures(source.object).size(), 2u);
    }
    {
        // a signature of the key's domain and selector in other letter case counts
        Wrapped source("DKIM-Signature: v=1; a=rsa-sha256; d=EXAMPLE.test; s=SEL; h=From; bh=AAAA; b=BBBB\r\n" + plain);
        Message message(&source.object);
        message.addDkimKey(key("sel"));
        ASSERT_EQ(message.signing(), 2);
        message.object();
        EXPECT_EQ(signatures(source.object), (std::vector<std::string>{"SEL:"}));
    }
    {
        // one that names the key but lacks h= (or another required tag) verifies nowhere:
        // the key still signs, and the broken one stays as it came
        std::string const broken = "DKIM-Signature: v=1; a=rsa-sha256; d=example.test; s=sel; bh=AAAA; b=BBBB\r\n";
        Wrapped source(broken + plain);
        Message message(&source.object);
        message.addDkimKey(key("sel"));
        message.object();
        EXPECT_EQ(signatures(source.object), (std::vector<std::string>{"sel:relaxed/simple", "sel:"}));
        EXPECT_EQ(verdicts(source.object), (std::vector<bool>{true, false}));
        EXPECT_NE(source.object.str(true).find(broken), std::string::npos);
    }
}

TEST(MessageObject, AChangeRenewsOnlyTheOwnSignature) {
    Message message;
    message.mime()->header().set("From", "joe@example.test");
    message.text(std::string("first text"));
    message.mime()->header().prepend("DKIM-Signature",
                                     "v=1; a=rsa-sha256; d=example.test; s=other; h=From; bh=AAAA; b=BBBB");
    message.addDkimKey(key("sel"));
    message.object();
    auto first = signatures(*message.mime());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "sel:relaxed/simple");
    std::string firstSignature = Mime::DkimSignatures(*message.mime())[0].signature();

    message.text(std::string("second text"));
    ASSERT_EQ(message.signing(), 1);
    message.object();
    Mime::DkimSignatures now(*message.mime());
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].selector(), "sel");
    EXPECT_NE(now[0].signature(), firstSignature);
    EXPECT_EQ(now[1].selector(), "other");
    EXPECT_TRUE(now[0].valid(*message.mime(), records()));
}

TEST(MessageObject, KeysSignFromTheHighestPriority) {
    Wrapped source(plain);
    Message message(&source.object);
    message.addDkimKey(key("five", 5));
    message.addDkimKey(key("ten", 10));
    message.addDkimKey(key("zeroA", 0));
    message.addDkimKey(key("zeroB", 0));
    // two keys of one domain and selector: both sign, the one signing later stays
    message.addDkimKey(key("same", -1, Mime::Canonicalization(true, true)));
    message.addDkimKey(key("same", -1, Mime::Canonicalization(false, false)));
    message.object();
    // every signature goes on top: the last to sign stands first
    EXPECT_EQ(signatures(source.object),
              (std::vector<std::string>{"same:simple/simple", "zeroA:relaxed/simple", "zeroB:relaxed/simple",
                                        "five:relaxed/simple", "ten:relaxed/simple"}));
    for (bool verdict : verdicts(source.object)) EXPECT_TRUE(verdict);
}

TEST(MessageObject, ArcKeysSealOnlyWhereTheyHaveNot) {
    Testing::TempDir dir;
    deadConf = dir.file("dead.conf");
    std::ofstream(deadConf) << "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n";
    auto previous = Mime::arcContextFactory(&deadContext);
    std::string const results = "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=joe@example.test\r\n";
    auto set = [](char const* messageSignature) {
        return std::string("ARC-Seal: i=1; a=rsa-sha256; cv=none; d=example.test; s=arc; t=1; b=CCCC\r\n") +
               "ARC-Message-Signature: i=1; a=rsa-sha256; d=example.test; " + messageSignature +
               "; h=From:To; b=BBBB\r\n"
               "ARC-Authentication-Results: i=1; mx.example.test; spf=pass\r\n";
    };
    {
        // only an ARC key: delivered unchanged
        Wrapped source(results + plain);
        Message message(&source.object);
        message.addArcKey(ArcKey(dkimKey("arc"), "mx.example.test", 0, false));
        message.object();
        EXPECT_EQ(arcSets(source.object), 0u);
    }
    struct Case {
        char const* name;
        char const* messageSignature;
        std::size_t sets;
    };
    Case const cases[] = {
        {"sealed before", "s=arc; bh=AAAA", 1},
        // the selector of an ARC set is compared exactly
        {"selector in other case", "s=ARC; bh=AAAA", 2},
        // a message signature without bh= makes the chain unreadable: nothing is sealed
        {"message signature without bh", "s=arc", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Wrapped source(results + set(c.messageSignature) + plain);
        Message message(&source.object);
        message.addArcKey(ArcKey(dkimKey("arc"), "mx.example.test", 0, false));
        message.addDkimKey(key("sel"));
        message.object();
        std::size_t seals = 0;
        for (auto const& line : source.object.header().lines()) seals += line.key().equals("arc-seal", 8);
        EXPECT_EQ(seals, c.sets);
        EXPECT_EQ(message.signing(), 0);
    }
    Mime::arcContextFactory(previous);
}

TEST(MessageObject, FixReencodesUnlessAForeignSignatureForbidsIt) {
    std::string const eightBit =
        "From: Joe <joe@example.test>\r\nMessage-ID: <2@example.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f"
        "e\r\n";
    auto const& standard = Mime::Capabilities::standard();
    {
        Wrapped source(eightBit);
        Message message(&source.object);
        EXPECT_TRUE(message.fix(standard));
        EXPECT_EQ(message.signing(), 1);
        EXPECT_TRUE(source.object.encodable(standard));
    }
    {
        Wrapped source(foreign + eightBit);
        Message message(&source.object);
        EXPECT_FALSE(message.fix(standard));
        EXPECT_EQ(message.signing(), 1);
        EXPECT_FALSE(source.object.encodable(standard));
    }
    {
        // a 7-bit body under a foreign signature, but 8-bit text in its header: the header
        // writer would encode it again, so it is refused as well
        Wrapped source(foreign + "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\nFrom: Joe <joe@example.test>\r\n\r\nHello\r\n");
        Message message(&source.object);
        EXPECT_TRUE(source.object.encodable(standard));
        EXPECT_FALSE(message.fix(standard));
        EXPECT_TRUE(message.fix(Mime::Capabilities::utf8()));
    }
    {
        // signed by its own key before: that signature goes, and object() signs again
        Wrapped source(eightBit);
        Message message(&source.object);
        message.addDkimKey(key("sel"));
        message.object();
        ASSERT_EQ(signatures(source.object).size(), 1u);
        EXPECT_TRUE(message.fix(standard));
        EXPECT_TRUE(source.object.encodable(standard));
        EXPECT_TRUE(signatures(source.object).empty());
        message.object();
        EXPECT_EQ(verdicts(source.object), (std::vector<bool>{true}));
    }
}

TEST(MessageObject, ATreeWrittenBackIsSignedAgain) {
    std::string const html =
        "From: Joe <joe@example.test>\r\nMessage-ID: <3@example.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n<p><a href=\"https://old.example/\">link</a></p>\r\n";
    auto relink = [](Html::Dom::Node& node) { node.attribute("href", "https://new.example/"); };
    for (bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "HTML read before the object" : "object only");
        Wrapped source(html);
        Message message(&source.object);
        message.addDkimKey(key("sel"));
        message.object();
        ASSERT_EQ(verdicts(source.object), (std::vector<bool>{true}));
        ASSERT_TRUE(message.hyperlinks(relink));
        EXPECT_EQ(message.signing(), 0);
        if (readFirst) {
            EXPECT_NE(std::string(message.html()).find("new.example"), std::string::npos);
        }
        message.object();
        EXPECT_EQ(signatures(source.object).size(), 1u);
        EXPECT_NE(source.object.str(true).find("new.example"), std::string::npos);
        EXPECT_EQ(verdicts(source.object), (std::vector<bool>{true}));
    }
    // without keys the changed tree is written back and nothing else happens
    Wrapped source(html);
    Message message(&source.object);
    ASSERT_TRUE(message.hyperlinks(relink));
    message.object();
    EXPECT_EQ(message.signing(), 0);
    EXPECT_NE(source.object.str(true).find("new.example"), std::string::npos);
    EXPECT_TRUE(signatures(source.object).empty());
}
