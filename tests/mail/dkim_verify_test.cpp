// DKIM verification against the key records of the dkimdns fixture (dnsmasq on
// loopback), through a blocking context whose resolver file names only that server.
// Fixture messages are signed by the distribution's DKIM module and by our signer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "mime/authresults.h"
#include "mail/dkim/dmarc.h"
#include "mail/dkim/signing.h"
#include "mail/dkim/verify.h"
#include "mime/limits.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/keys.h"

using namespace Tavolen::Mime;
using Tavolen::Dns::Hostname;

namespace {

// Looked up anew on each call. An empty result means there is no fixture, and SetUp skips on it
// before any test asks keyFile for a path.
std::string fixture() { return Testing::fixtureDir("dkimdns"); }
std::string keyFile(int bits) { return fixture() + "/k" + std::to_string(bits) + ".pem"; }

// The doubled blank, the trailing blank and the empty last line make the two canonicalizations
// differ: relaxed turns the first body line into "Hello there", simple keeps it as it is, and both
// drop the empty line at the end. Tests search this text for "hello" and "second", so the
// lower-case "hello" has to stay in the subject alone.
std::string const message =
    "From: Joe <joe@example.test>\r\n"
    "To: ann@example.test\r\n"
    "Subject: hello\r\n"
    "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
    "\r\n"
    "Hello  there \r\n"
    "second line\r\n\r\n";

// Each test gets its own directory and its own resolver context. A test signs a text with one of
// the two signers, may edit the result as a string, and compares what verify() returns with the
// exact list of expected results.
class DkimVerify : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here, so without the fixture context_ stays null and the test body
    // does not run.
    void SetUp() override {
        if (fixture().empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        // The address is pasted into a resolver line, so the line end of the file has to go first.
        std::string address = Testing::readFile(fixture() + "/address");
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
        write("resolv.conf", "nameserver " + address + "\noptions timeout:2 attempts:1\n");
        // nothing answers there: every query times out
        write("dead.conf", "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n");
        // The context is given the path of the file, so the file has to be written before this
        // line.
        context_ = std::make_unique<Tavolen::Dns::Context>(dir_.file("resolv.conf").c_str(), nullptr);
    }

    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete when the caller goes on. Writing to the same name again replaces the file.
    void write(std::string const& name, std::string const& text) { std::ofstream(dir_.file(name)) << text; }

    // the results of every signature of the text, top first, as "result: reason"
    std::vector<std::string> verify(std::string const& text, Tavolen::Dns::Context* context = nullptr) {
        Object object(text.data(), text.size());
        DkimSignatures signatures(object);
        std::vector<std::string> results;
        // A text without signatures gives an empty list, which callers can tell from a list
        // holding a failure.
        for (std::size_t i = 0; i < signatures.size(); ++i) {
            DkimStatus status(&signatures[i]);
            status.initialize(context ? *context : *context_, object, signatures[i]);
            // The reason can be null, and a std::string must not be built from a null pointer. A
            // signature that holds without a reason therefore reads "pass: ", with the blank at
            // the end.
            results.push_back(std::string(status.result()) + ": " + (status.reason() ? status.reason() : ""));
        }
        return results;
    }

    // Selector and key size are chosen separately, so a test can sign with one key and point at
    // the record of another: "k1024" with 2048 bits gives a signature that its published key does
    // not confirm. A null algorithm leaves the choice to DkimKey.
    std::string signOurs(std::string const& text, char const* selector, int bits, char const* algorithm = nullptr,
                         char const* c = "relaxed/relaxed") {
        std::string pem = Testing::readFile(keyFile(bits));
        DkimKey key(Hostname("example.test", false), selector, pem.c_str(), algorithm, false);
        Object object(text.data(), text.size());
        EXPECT_TRUE(object.sign(Capabilities::standard(), key, 0, false, Canonicalization(c)));
        return object.str(true);
    }

    // Signs with the 2048-bit key under selector k2048, whatever the arguments. The input file is
    // overwritten on each call, and the signed message is what the script prints.
    std::string signTheirs(std::string const& text, char const* c, std::string const& length = "", bool over = false,
                           std::string const& extra = "") {
        std::string file = dir_.file("in.eml");
        // Binary mode keeps the CRLF line ends as they are, and the temporary stream is closed
        // before the command reads the file.
        std::ofstream(file, std::ios::binary) << text;
        // The quotes keep an empty length as an argument of its own and stop the shell from ending
        // the command at the semicolons in extra. Neither value may contain a single quote.
        std::string command = "perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/dkim_sign.pl " + keyFile(2048) +
                              " k2048 " + c + " '" + length + "' " + (over ? "1" : "0") + " '" + extra + "' < " + file;
        // Starts at a value that is not success, so the check below fails unless capture stores a
        // zero status.
        int status = -1;
        std::string out = Testing::capture(command, &status);
        EXPECT_EQ(status, 0);
        return out;
    }

    // Declared before context_, so the directory is removed only after the context made from its
    // files is gone.
    Testing::TempDir dir_;
    std::unique_ptr<Tavolen::Dns::Context> context_;
};

TEST_F(DkimVerify, SignaturesOfTheIndependentSigner) {
    for (char const* c : {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}) {
        EXPECT_EQ(verify(signTheirs(message, c)), std::vector<std::string>{"pass: "}) << c;
        EXPECT_EQ(verify(signTheirs(message, c, "", true)), std::vector<std::string>{"pass: "}) << c << " over-signed";
    }
    // l= covers the first bytes only: what follows may change
    std::string limited = signTheirs(message, "relaxed/simple", "7");
    // The seven bytes are "Hello" and its two blanks, so the hash ends before "there". Without the
    // tag the appended line would count as a changed body.
    EXPECT_NE(limited.find("l=7"), std::string::npos);
    EXPECT_EQ(verify(limited + "appended\r\n"), std::vector<std::string>{"pass: "});
    // l=0 signs no byte: an empty relaxed body is signed so, and a footer added by a
    // list keeps it valid (that signer hashes the whole body for l=0 on a longer body,
    // which then no longer matches what l= says)
    std::string empty = "From: Joe <joe@example.test>\r\nTo: ann@example.test\r\nSubject: hello\r\n\r\n";
    std::string zero = signTheirs(empty, "relaxed/relaxed", "0");
    EXPECT_NE(zero.find("l=0"), std::string::npos);
    EXPECT_EQ(verify(zero), std::vector<std::string>{"pass: "});
    EXPECT_EQ(verify(zero + "--\r\nthe list footer\r\n"), std::vector<std::string>{"pass: "});
    EXPECT_EQ(verify(signTheirs(message, "simple/simple", "0")), std::vector<std::string>{"fail: Body hash does not match"});
    // one changed body byte
    std::string changed = signTheirs(message, "simple/simple");
    // One letter replaces another, so the length stays the same and only the content differs.
    changed.replace(changed.find("second"), 1, "S");
    EXPECT_EQ(verify(changed), std::vector<std::string>{"fail: Body hash does not match"});
    // a signed header changed
    changed = signTheirs(message, "relaxed/relaxed");
    // The first "hello" is the one in the subject, since the body spells it with a capital. The
    // body hash still matches and the failure has to come from the header.
    changed.replace(changed.find("hello"), 1, "j");
    EXPECT_EQ(verify(changed), std::vector<std::string>{"fail: Header hash does not match"});
}

// the results of the distribution's verifier for the text, as it prints them
std::string independent(Testing::TempDir& dir, std::string const& text) {
    // The script receives the address as an argument. A line end left on it would end the shell
    // command there and cut off the file name.
    std::string server = Testing::readFile(Testing::fixtureDir("dkimdns") + "/address");
    while (!server.empty() && (server.back() == '\n' || server.back() == ' ')) server.pop_back();
    std::string file = dir.file("check.eml");
    std::ofstream(file, std::ios::binary) << text;
    int status = -1;
    std::string out = Testing::capture(
        "perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/dkim_verify.pl " + server + " " + file, &status);
    EXPECT_EQ(status, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Received signatures with tags this reader does not know, and malformed ones: unknown
// tags are ignored (the signature passes, as with the independent verifier); a signature
// that does not parse is a permerror with its reason, never absent.
TEST_F(DkimVerify, UnknownTagsAndMalformedSignatures) {
    std::string atps = signTheirs(message, "relaxed/relaxed", "", false, "atps=example.net;atpsh=sha256;zz_private=1");
    // Stops the test if the extra tags did not reach the message, as the passes below would then
    // say nothing about unknown tags.
    ASSERT_NE(atps.find("atps=example.net"), std::string::npos);
    EXPECT_EQ(independent(dir_, atps), "pass(pass)");
    EXPECT_EQ(verify(atps), std::vector<std::string>{"pass: "});

    std::string valid = signTheirs(message, "relaxed/relaxed");
    // The cases below edit the text "v=1; ", so it has to stand directly behind the field name; 21
    // is the length of the compared prefix.
    ASSERT_EQ(valid.compare(0, 21, "DKIM-Signature: v=1; "), 0);
    // Each call starts from a fresh copy of the valid message, so edits do not add up. The first
    // occurrence is replaced, and an empty replacement removes the tag. If the text is not found,
    // the check fails and the message comes back unchanged.
    auto edited = [&](std::string const& from, std::string const& to) {
        std::string text = valid;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // Each case changes one thing in a signature that otherwise passes, so the reason can be
    // traced to that edit. Renaming bh= to xbh= makes the tag count as missing, and so does an
    // empty h= list. The l= value is ten times 2^64 and fits no 64-bit integer.
    struct {
        std::string text;
        char const* expected;
    } cases[] = {
        {edited("v=1; ", ""), "permerror: Not all parameters set in signature"},
        {edited("a=rsa-sha256; ", ""), "permerror: Not all parameters set in signature"},
        {edited("s=k2048; ", ""), "permerror: Not all parameters set in signature"},
        {edited("h=from:to:subject:date; ", ""), "permerror: Not all parameters set in signature"},
        {edited("h=from:to:subject:date; ", "h=; "), "permerror: Not all parameters set in signature"},
        {edited("h=from:to:subject:date; ", "h=to:subject:date; "), "permerror: From field not signed"},
        {edited(" bh=", " xbh="), "permerror: Not all parameters set in signature"},
        {edited("v=1; ", "v=1; v=1; "), "permerror: Duplicated tag in signature"},
        {edited("v=1; ", "v=1; l=184467440737095516160; "), "permerror: Signature does not parse"},
        {edited("v=1; ", "v=1; t=12345678901; "), "permerror: Signature does not parse"},
        {edited("v=1; ", "v=2; "), "permerror: Unsupported signature version"},
        {edited("v=1; ", "v=1; q=dns/other; "), "permerror: Unsupported query method"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        EXPECT_EQ(verify(c.text), std::vector<std::string>{c.expected});
        // the independent verifier does not pass any of them either (it calls some "fail")
        EXPECT_NE(independent(dir_, c.text).rfind("pass", 0), 0u);
    }
    // q= naming the DNS method among others is fine (the signature no longer matches b=)
    EXPECT_EQ(verify(edited("v=1; ", "v=1; q=dns/txt:other; ")),
              std::vector<std::string>{"fail: Header hash does not match"});
}

// Hostile sizes: one signature naming 10,000 header lines of a 300 KB header, and ten
// signatures over a 10 MB body. Each took seconds when every h= entry scanned the
// whole header and every signature canonicalized and hashed the body again.
TEST_F(DkimVerify, TimeLinearInHeaderAndBody) {
    using Clock = std::chrono::steady_clock;
    // The public key is derived from the private one here, so the first measurement involves no
    // DNS query.
    Tavolen::OpenSSL::PrivateKey privateKey(Testing::readFile(keyFile(2048)));
    Tavolen::OpenSSL::PublicKey key(privateKey);

    // a header far past the usual bound on its fields: what verification costs is measured
    struct Widened {
        // This member is initialized before the constructor body runs, so it holds the limits as
        // they were before the change.
        Tavolen::Mime::Limits usual = Tavolen::Mime::limits();
        Widened() {
            Tavolen::Mime::Limits wide = usual;
            wide.fields = 100000;
            Tavolen::Mime::setLimits(wide);
        }
        // Restores the limits on each way out of the test, including the early return of a failed
        // ASSERT, so that later tests do not run with the wide ones.
        ~Widened() { Tavolen::Mime::setLimits(usual); }
    } widened;
    std::string header = "From: Joe <joe@example.test>\r\n";
    // 40,000 lines of 8 bytes make 320,000 bytes, and h= names a quarter of these lines. The field
    // count stays below the widened limit of 100,000.
    for (int i = 0; i < 40000; ++i) header += "X-A: 1\r\n";
    std::string names = "from";
    for (int i = 0; i < 10000; ++i) names += ":x-a";
    // The message has an empty body, and bh= has to match it: a body mismatch is reported ahead of
    // a header mismatch, as the second half of this test shows, and the header work would then not
    // be what is judged.
    std::string value = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=k2048; h=" + names +
                        "; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=YWJj";
    std::string text = "DKIM-Signature: " + value + "\r\n" + header + "\r\n";
    Object big(text.data(), text.size());
    DkimSignatures one(big);
    ASSERT_EQ(one.size(), 1u);
    // The clock starts after parsing, so only the verification is measured.
    auto start = Clock::now();
    DkimStatus status(&one[0]);
    status.initialize(big, one[0], key, false);
    EXPECT_EQ(std::string(status.result()) + ": " + (status.reason() ? status.reason() : ""),
              "fail: Header hash does not match");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // Each line has a tab, doubled blanks and trailing blanks, so relaxed canonicalization has to
    // rewrite every one. At 32 bytes a line the loop runs 312,500 times.
    std::string body;
    while (body.size() < 10'000'000) body += "a line  of\ttext with  blanks  \r\n";
    std::string signatures;
    // The ten signatures differ only in b=. They share canonicalization and hash algorithm and
    // have no l=, so one pass over the body can serve them all.
    for (int i = 0; i < 10; ++i)
        signatures += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=k2048; h=from; "
                      "bh=YWJj; b=" + std::to_string(i) + "\r\n";
    std::string large = signatures + "From: Joe <joe@example.test>\r\n\r\n" + body;
    Object object(large.data(), large.size());
    DkimSignatures ten(object);
    ASSERT_EQ(ten.size(), 10u);
    start = Clock::now();
    AuthenticationResults field("mx.example.test", 15, false);
    // Judges all ten signatures in one call, and the key lookups through the context count towards
    // the time limit.
    field.add(*context_, object, ten);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(field.results().size(), 10u);
    for (auto const& result : field.results()) {
        EXPECT_EQ(result.result(), "fail");
        EXPECT_EQ(result.reason(), "Body hash does not match");
    }
}

// A line without a colon at the top or the bottom of a signed header: readers that end
// the header there see no header or a body with that line, so the signature must not
// hold for the message as it stands.
TEST_F(DkimVerify, LineWithoutColonInTheHeader) {
    std::string signed_ = signTheirs(message, "relaxed/relaxed");
    ASSERT_EQ(verify(signed_), std::vector<std::string>{"pass: "});
    std::string top = "this line has no colon\r\n" + signed_;
    std::string bottom = signed_;
    // The search finds the end of the last header line, and adding 2 steps over its CRLF. The new
    // line thus lands between that line and the empty one that ends the header.
    bottom.insert(bottom.find("\r\n\r\n") + 2, "this line has no colon\r\n");
    for (auto const& text : {top, bottom}) {
        std::vector<std::string> results = verify(text);
        // with the header ended at the line there is no signature left to judge
        if (results.empty()) continue;
        ASSERT_EQ(results.size(), 1u);
        // Only the prefix is compared, so the reason may differ between the two positions.
        EXPECT_EQ(results[0].rfind("fail: ", 0), 0u) << results[0];
    }
    // a folded continuation line is no such line
    std::string folded = signed_;
    // X-Note is not among the names in h=, so adding it leaves the signed fields as they were.
    folded.insert(folded.find("\r\n\r\n") + 2, "X-Note: a\r\n continued\r\n");
    EXPECT_EQ(verify(folded), std::vector<std::string>{"pass: "});
}

TEST_F(DkimVerify, KeyRecords) {
    // The selector decides which DNS record is read, and bits decides which private key signs.
    // Selector "two" passes with either key, so a record that does not fit must not end the
    // search. "k1024" with the 2048-bit key reads a usable record that belongs to another key, so
    // it is a failed signature and not a permerror.
    struct {
        char const* selector;
        int bits;
        char const* algorithm;
        char const* expected;
    } cases[] = {
        {"k2048", 2048, nullptr, "pass: "},
        {"k1024", 1024, "sha1", "pass: "},
        {"k4096", 4096, nullptr, "pass: "},
        {"hsha1", 2048, nullptr, "permerror: Algorithm key does not match signature"},
        {"hsha1", 2048, "sha1", "pass: "},
        {"hboth", 2048, nullptr, "pass: "},
        {"svc", 2048, nullptr, "pass: "},
        {"svcno", 2048, nullptr, "permerror: DNS record does not support email"},
        {"strict", 2048, nullptr, "pass: "},
        {"empty", 2048, nullptr, "permerror: DNS public key is empty"},
        {"ed", 2048, nullptr, "permerror: Only RSA keys are supported"},
        {"two", 2048, nullptr, "pass: "},
        {"two", 1024, nullptr, "pass: "},
        {"k512", 2048, nullptr, "permerror: Public key shorter than 1024 bits"},
        {"k1024", 2048, nullptr, "fail: Header hash does not match"},
        {"absent", 2048, nullptr, "permerror: Permanent error fetching DNS"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.bits));
        EXPECT_EQ(verify(signOurs(message, c.selector, c.bits, c.algorithm)), std::vector<std::string>{c.expected});
    }
    // A server that stays silent must give a temperror, whereas the "absent" case above gets an
    // answer and is permanent. One attempt of one second keeps the wait short.
    Tavolen::Dns::Context dead(dir_.file("dead.conf").c_str(), nullptr);
    EXPECT_EQ(verify(signOurs(message, "k2048", 2048), &dead),
              std::vector<std::string>{"temperror: Temporary exception fetching DNS"});
}

TEST_F(DkimVerify, ReasonsBeforeAndAfterHashing) {
    Tavolen::OpenSSL::PrivateKey privateKey(Testing::readFile(keyFile(2048)));
    Tavolen::OpenSSL::PublicKey key(privateKey);
    std::string ours = signOurs(message, "k2048", 2048);
    Object object(ours.data(), ours.size());
    // The signer puts its field at the top, so the first header line is the signature.
    DkimSignature real(object.header()[0].value().data(), object.header()[0].value().size(), true, false);
    // Takes hash, signature, algorithm and canonicalization from the real signature, so the body
    // hash matches and each case is judged by the tags it appends.
    std::string tags = "v=1; a=" + real.algorithm() + "; c=" + real.canonicalization() + "; d=example.test; s=k2048; bh=" +
                       real.hash() + "; b=" + real.signature();
    // A signature parsed from a loose string is no field of the message, so the cases that get
    // past the other checks end with "Could not find original signature in mime". In i=,
    // mail.example.test is accepted as a subdomain of d= unless strict is set. badexample.test
    // merely ends in the same letters and is refused in either mode. x=1000 lies a thousand
    // seconds after the start of 1970.
    struct {
        std::string value;
        bool strict;
        char const* expected;
    } cases[] = {
        {tags + "; h=from:to", false, "fail: Could not find original signature in mime"},
        {tags + "; h=to", false, "permerror: From field not signed"},
        {tags + "; h=from; x=1000", false, "permerror: Signature expired"},
        {tags + "; h=from; i=joe@mail.example.test", false, "fail: Could not find original signature in mime"},
        {tags + "; h=from; i=joe@mail.example.test", true, "permerror: Invalid AUID"},
        {tags + "; h=from; i=joe@badexample.test", false, "permerror: Invalid AUID"},
        {tags + "; h=from; i=joe@", false, "permerror: Invalid AUID"},
        {tags + "; h=from; l=100000", false, "fail: Body hash does not match"},
        {"v=1; a=rsa-md5; c=simple; d=example.test; s=k2048; bh=YQ==; b=Yg==; h=from", false,
         "permerror: Unknown, caught exception"},
        {"v=1; a=rsa-sha256; c=simple; d=example.test; s=k2048; bh=YQ==; h=from", false,
         "permerror: Not all parameters set in signature"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        DkimSignature signature(c.value.data(), c.value.size(), false, false);
        DkimStatus status(&signature);
        // This overload takes the key directly, so the cases depend on no DNS record.
        status.initialize(object, signature, key, c.strict);
        EXPECT_EQ(std::string(status.result()) + ": " + (status.reason() ? status.reason() : ""), c.expected);
    }
    // 19 is the length of the literal without its terminating zero.
    DkimSignature noSelector("v=1; d=example.test", 19, false, false);
    DkimStatus status(&noSelector);
    EXPECT_EQ(status.initialize(*context_, object, noSelector), Status::permerror);
    EXPECT_STREQ(status.reason(), "Domain or selector not set in signature");
    // The same signature read from the message's own header is found and holds, so the failures
    // above come from the altered tags and the loose string.
    EXPECT_TRUE(real.valid(object, key, false));
    EXPECT_TRUE(verify(ours) == std::vector<std::string>{"pass: "});
}

TEST(DkimVerifyParts, NakedSignatureAndShrinkingHeader) {
    std::string value = "v=1; bh=YQ==; b=abc\r\n def ;h=from; ba=x; b =y";
    // Only the value of the tag named exactly b is cut, up to the next semicolon and across the
    // folded line. bh= and ba= keep their values, and so does the later "b =y".
    EXPECT_EQ(NakedSignature(value.data(), value.size()).str(), "v=1; bh=YQ==; b=;h=from; ba=x; b =y");
    Object object("From: a@x.test\r\nTo: 1\r\nFROM: b@x.test\r\nto: 2\r\n\r\n");
    // Fields are handed out from the bottom up, without regard to case, and each one once. The
    // second "from" request therefore gets the upper field and the third gets null, as does a name
    // that never occurs.
    ShrinkingHeader lines(&object.header());
    EXPECT_EQ(lines.next("from")->value().str(), "b@x.test");
    EXPECT_EQ(lines.next("To")->value().str(), "2");
    EXPECT_EQ(lines.next("From")->value().str(), "a@x.test");
    EXPECT_EQ(lines.next("from"), nullptr);
    EXPECT_EQ(lines.next("subject"), nullptr);
}

} // namespace

namespace {

// A name server on 127.53.14.4:53 that answers every query with an error code: SERVFAIL
// for names that contain "servfail", REFUSED for the others. Stops with the object.
class ErrorServer {
public:
    // When the bind fails the constructor returns early with bound_ still false and no thread
    // running. The caller has to ask bound() before relying on answers.
    ErrorServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, "127.53.14.4", &address.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        bound_ = true;
        // Started last, when the socket is bound and the members that serve() reads are set.
        thread_ = std::thread([this] { serve(); });
    }
    ~ErrorServer() {
        // The order matters: the flag ends the loop, join waits for the current round, and only
        // then is the descriptor closed, so the thread never polls a closed one. After a failed
        // bind there is no thread to join.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    void serve() {
        // bounded: at most 30 s even when nobody asks
        for (int round = 0; round < 300 && !stop_; ++round) {
            pollfd poll{fd_, POLLIN, 0};
            // Each wait lasts at most 100 ms, so the stop flag is seen soon after it is set. An
            // answered query uses up a round too.
            if (::poll(&poll, 1, 100) <= 0) continue;
            unsigned char buffer[512];
            sockaddr_storage from{};
            // Passed in as the room available and set by recvfrom to the size of the sender's
            // address, which the reply needs.
            socklen_t length = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A DNS header is 12 bytes long. Anything shorter is no query, and the subtraction
            // below would wrap around.
            if (got < 12) continue;
            // Names travel as labels with a length byte in front, but the letters of one label
            // stand together, so a plain search finds "servfail" without parsing.
            std::string question(reinterpret_cast<char*>(buffer) + 12, std::size_t(got) - 12);
            int rcode = question.find("servfail") != std::string::npos ? 2 : 5;
            // The query is turned into its own answer in place, so the id and the question match
            // what the resolver sent. 0x80 marks a response, and the mask 0x79 keeps the opcode
            // and the recursion-desired bit while clearing the authoritative and truncated bits:
            // 0x01 becomes 0x81.
            buffer[2] = static_cast<unsigned char>(0x80 | (buffer[2] & 0x79));
            // The high bit says that recursion is available and the low four bits carry the code,
            // giving 0x82 for SERVFAIL and 0x85 for REFUSED.
            buffer[3] = static_cast<unsigned char>(0x80 | rcode);
            ::sendto(fd_, buffer, std::size_t(got), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    // Atomic because the destructor sets it in one thread while serve() reads it in another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(DkimVerify, ResponseCodes) {
    ErrorServer server;
    if (!server.bound()) GTEST_SKIP() << "cannot bind 127.53.14.4:53 (needs root)";
    write("errors.conf", "nameserver 127.53.14.4\noptions timeout:2 attempts:1\n");
    Tavolen::Dns::Context errors(dir_.file("errors.conf").c_str(), nullptr);
    // Signing needs no DNS, so the selector can name a record that exists nowhere; its text only
    // tells the server which code to send.
    EXPECT_EQ(verify(signOurs(message, "servfail", 2048), &errors),
              std::vector<std::string>{"temperror: Temporary exception fetching DNS"});
    // a name server that refuses is a temporary state, as one that fails
    EXPECT_EQ(verify(signOurs(message, "refused", 2048), &errors),
              std::vector<std::string>{"temperror: Temporary exception fetching DNS"});

    // The status is complete once constructed. The server searches the whole question, so labels
    // placed in front of the domain do not change which code it sends.
    DmarcStatus servfail(errors, Hostname("servfail.example.net", false));
    EXPECT_EQ(servfail.result(), Status::temperror);
    EXPECT_STREQ(servfail.message(), "Temporary exception fetching DNS");
    DmarcStatus refused(errors, Hostname("refused.example.net", false));
    EXPECT_EQ(refused.result(), Status::temperror);
    EXPECT_STREQ(refused.message(), "Temporary exception fetching DNS");
}

} // namespace
