// ARC with the key records of the dkimdns fixture (dnsmasq on loopback): the blocking key
// fetch and its error table, and chains judged both ways with the distribution's ARC
// signer and verifier (tests/mail/arc_sign.pl, arc_verify.pl), their resolver pointed
// at the fixture. Sealing with an authentication service id is tested once with the
// system's own resolver settings, in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "mail/dkim/arc.h"
#include "mime/header.h"
#include "mime/object.h"

using namespace Tavolen;
using namespace Tavolen::Mime;

namespace {

std::string fixture() { return Testing::fixtureDir("dkimdns"); }
std::string keyFile(int bits) { return fixture() + "/k" + std::to_string(bits) + ".pem"; }

std::string const message =
    "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=joe@example.test\r\n"
    "From: Joe <joe@example.test>\r\n"
    "To: ann@example.test\r\n"
    "Subject: hello\r\n"
    "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
    "\r\n"
    "Hello  there \r\n"
    "second line\r\n";

// the resolver file of the current test, for the context that sealing makes
std::string currentConf;

class ArcDns : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixture().empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        address_ = Testing::readFile(fixture() + "/address");
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
        write("resolv.conf", "nameserver " + address_ + "\noptions timeout:2 attempts:1\n");
        write("dead.conf", "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n");
        context_ = std::make_unique<Dns::Context>(dir_.file("resolv.conf").c_str(), nullptr);
        currentConf = dir_.file("resolv.conf");
        previous_ = arcContextFactory([] { return std::make_unique<Dns::Context>(currentConf.c_str(), nullptr); });
    }
    void TearDown() override {
        if (!fixture().empty()) arcContextFactory(previous_);
    }

    void write(std::string const& name, std::string const& text) { std::ofstream(dir_.file(name)) << text; }

    DkimKey key(int bits, char const* selector = nullptr) {
        std::string pem = Testing::readFile(keyFile(bits));
        std::string name = selector ? selector : "k" + std::to_string(bits);
        return DkimKey(Dns::Hostname("example.test", false), name.c_str(), pem.c_str(), nullptr, false);
    }

    // our seal with the Authentication-Results field of the id (keys through the fixture)
    std::string sealOurs(std::string const& text, int bits, char const* servid = "mx.example.test") {
        Object object(text.data(), text.size());
        EXPECT_TRUE(object.resign(Capabilities::standard(), key(bits), servid, 0, false));
        return object.str(true);
    }

    // the distribution's seal; chain: none, pass or fail
    std::string sealTheirs(std::string const& text, int bits, char const* chain, char const* servid = "mx.example.test") {
        std::string file = dir_.file("in.eml");
        std::ofstream(file, std::ios::binary) << text;
        std::string command = "perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/arc_sign.pl " + keyFile(bits) +
                              " example.test k" + std::to_string(bits) + " " + servid + " " + chain + " < " + file;
        int status = 0;
        std::string out = Testing::capture(command, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    // the distribution's verdict on a chain: "pass(...)", "fail(...)", "none(...)"
    std::string theirVerdict(std::string const& text) {
        std::string file = dir_.file("check.eml");
        std::ofstream(file, std::ios::binary) << text;
        std::string out = Testing::capture("perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/arc_verify.pl " +
                                           address_ + " " + file);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // our verdict through the fixture: "result: reason"
    std::string ourVerdict(std::string const& text, Dns::Context* context = nullptr) {
        Object object(text.data(), text.size());
        ArcSignatures chain(object);
        ArcPublicKeys keys(context ? *context : *context_, chain);
        ArcStatus status(object, chain, keys);
        return std::string(status.result()) + ": " + status.reason();
    }

    static std::string word(std::string const& verdict) { return verdict.substr(0, verdict.find_first_of("(:")); }

    // a field on top, as the next receiving server adds it
    static std::string received(std::string const& text, char const* servid) {
        return "Authentication-Results: " + std::string(servid) + "; arc=pass\r\n" + text;
    }

    Testing::TempDir dir_;
    std::string address_;
    std::unique_ptr<Dns::Context> context_;
    ArcContextFactory previous_ = nullptr;
};

} // namespace

TEST_F(ArcDns, KeyFetch) {
    // seals of four pairs: two known keys, a name without record, and one pair twice
    auto seal = [](int i, char const* selector) {
        return "ARC-Seal: i=" + std::to_string(i) + "; a=rsa-sha256; cv=" + (i == 1 ? "none" : "pass") +
               "; d=example.test; s=" + selector + "; t=1; b=AAAA\r\n";
    };
    auto set = [&](int i, char const* selector) {
        return seal(i, selector) + "ARC-Message-Signature: i=" + std::to_string(i) +
               "; a=rsa-sha256; d=example.test; s=k2048; h=From; bh=AAAA; b=AAAA\r\n"
               "ARC-Authentication-Results: i=" + std::to_string(i) + "; mx.example.test; spf=pass\r\n";
    };
    std::string text = set(4, "k1024") + set(3, "missing") + set(2, "k2048") + set(1, "k1024") + message;
    Object object(text.data(), text.size());
    ArcSignatures chain(object);
    ASSERT_EQ(chain.error(), "");
    ArcPublicKeys keys(*context_, chain);
    EXPECT_TRUE(keys.pending.empty());
    ASSERT_EQ(keys.records.size(), 2u);
    EXPECT_EQ(keys.records.begin()->first.selector, "k1024");
    EXPECT_EQ(keys.records.rbegin()->first.selector, "k2048");
    ASSERT_EQ(keys.errors.size(), 1u);
    EXPECT_EQ(keys.errors.begin()->first.selector, "missing");
    EXPECT_EQ(keys.errors.begin()->second.message, "Permanent error fetching DNS");
    EXPECT_FALSE(keys.errors.begin()->second.temporary);
    // the message signature's key fetched: the seals are judged (and fail on their b=)
    EXPECT_EQ(word(ourVerdict(text)), "fail");

    // a server that never answers: every pair a temporary error; the message signature's
    // error comes without a hop
    Dns::Context dead(dir_.file("dead.conf").c_str(), nullptr);
    std::string one = set(1, "k2048") + message;
    EXPECT_EQ(ourVerdict(one, &dead), "fail: Temporary exception fetching DNS");
    Object single(one.data(), one.size());
    ArcSignatures shortChain(single);
    ArcPublicKeys timedOut(dead, shortChain);
    ArcStatus status(single, shortChain, timedOut);
    EXPECT_TRUE(status.temporary());

    // the message signature's key is missing in DNS (NXDOMAIN): permanent, no hop
    std::string nx = "ARC-Seal: i=1; a=rsa-sha256; cv=none; d=example.test; s=k2048; t=1; b=AAAA\r\n"
                     "ARC-Message-Signature: i=1; a=rsa-sha256; d=example.test; s=nothere; h=From; bh=AAAA; b=AAAA\r\n"
                     "ARC-Authentication-Results: i=1; mx.example.test; spf=pass\r\n" +
                     message;
    EXPECT_EQ(ourVerdict(nx), "fail: Permanent error fetching DNS");
}

TEST_F(ArcDns, OurSealsInTheirVerifier) {
    std::string hop1 = sealOurs(message, 2048);
    EXPECT_EQ(word(theirVerdict(hop1)), "pass") << theirVerdict(hop1);
    EXPECT_EQ(ourVerdict(hop1), "pass: ");
    std::string hop2 = sealOurs(received(hop1, "relay.example.test"), 1024, "relay.example.test");
    EXPECT_NE(hop2.find("cv=pass"), std::string::npos);
    EXPECT_EQ(word(theirVerdict(hop2)), "pass") << theirVerdict(hop2);
    EXPECT_EQ(ourVerdict(hop2), "pass: ");
    // a third hop whose key is set up for SHA-1 seals with rsa-sha256 all the same
    std::string pem = Testing::readFile(keyFile(2048));
    DkimKey sha1(Dns::Hostname("example.test", false), "k2048", pem.c_str(), "sha1", false);
    std::string thirdText = received(hop2, "third.example.test");
    Object hop3object(thirdText.data(), thirdText.size());
    ASSERT_TRUE(hop3object.resign(Capabilities::standard(), sha1, "third.example.test", 0, false));
    std::string hop3 = hop3object.str(true);
    EXPECT_EQ(hop3.find("a=rsa-sha1"), std::string::npos);
    EXPECT_NE(hop3.find("ARC-Seal: i=3; a=rsa-sha256; s=k2048; d=example.test; cv=pass"), std::string::npos);
    EXPECT_EQ(word(theirVerdict(hop3)), "pass") << theirVerdict(hop3);
    EXPECT_EQ(ourVerdict(hop3), "pass: ");

    // a body changed after the first hop: our next seal says cv=fail, and so do they
    std::string changed = hop1 + "added by a list\r\n";
    EXPECT_EQ(ourVerdict(changed), "fail: Top AMS invalid: Body hash does not match");
    std::string resealed = sealOurs(received(changed, "list.example.test"), 1024, "list.example.test");
    EXPECT_NE(resealed.find("cv=fail"), std::string::npos);
    EXPECT_EQ(word(theirVerdict(resealed)), "fail") << theirVerdict(resealed);
    EXPECT_EQ(word(ourVerdict(resealed)), "fail");
    // a failed chain gets no further set
    std::string next = received(resealed, "next.example.test");
    Object ended(next.data(), next.size());
    EXPECT_FALSE(ended.resign(Capabilities::standard(), key(2048), "next.example.test", 0, false));
    EXPECT_EQ(ended.str(true), next);
}

TEST_F(ArcDns, TheirSealsInOurValidation) {
    std::string hop1 = sealTheirs(message, 2048, "none");
    ASSERT_NE(hop1.find("ARC-Seal"), std::string::npos) << hop1;
    EXPECT_EQ(ourVerdict(hop1), "pass: ");
    EXPECT_EQ(word(theirVerdict(hop1)), "pass");

    std::string hop2 = sealTheirs(received(hop1, "relay.example.test"), 1024, "pass", "relay.example.test");
    EXPECT_EQ(ourVerdict(hop2), "pass: ");
    EXPECT_EQ(word(theirVerdict(hop2)), "pass");

    // their second hop found the chain broken
    std::string failed = sealTheirs(received(hop1, "relay.example.test"), 1024, "fail", "relay.example.test");
    EXPECT_EQ(ourVerdict(failed), "fail: Invalid arc-seal hop[2]: invalid cv");
    EXPECT_EQ(word(theirVerdict(failed)), "fail");

    // a body changed after their seal
    std::string changed = hop1 + "added\r\n";
    EXPECT_EQ(ourVerdict(changed), "fail: Top AMS invalid: Body hash does not match");
    EXPECT_EQ(word(theirVerdict(changed)), "fail");

    // their first hop, our second: they accept the chain
    std::string mixed = sealOurs(received(hop1, "relay.example.test"), 1024, "relay.example.test");
    EXPECT_NE(mixed.find("cv=pass"), std::string::npos);
    EXPECT_EQ(word(theirVerdict(mixed)), "pass") << theirVerdict(mixed);
}

// The default context of sealing with an id: the system's resolver configuration, here
// a file bind-mounted over it in a private mount namespace that names only the fixture.
TEST_F(ArcDns, SealingWithTheSystemResolver) {
    std::string hop1 = sealOurs(message, 2048);
    std::string next = received(hop1, "relay.example.test");
    std::string conf = dir_.file("system.conf");
    std::ofstream(conf) << "nameserver " << address_ << "\noptions timeout:2 attempts:1\n";
    pid_t child = Global::log.fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(77);
        arcContextFactory(nullptr);
        Object object(next.data(), next.size());
        if (!object.resign(Capabilities::standard(), key(1024), "relay.example.test", 0, false)) _exit(1);
        // cv=pass: the keys of the first set were fetched through the system's settings
        if (object.str(true).find("cv=pass") == std::string::npos) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
