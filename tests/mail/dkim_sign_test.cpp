// Canonicalization, keys and signing. Keys come from the dkimdns fixture (made with
// `openssl genpkey`); the independent verifier reads our signed messages with the key
// records that the fixture's name server on loopback serves.
#include <gtest/gtest.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "../mime/feed.h"
#include "fixture.h"
#include "mail/dkim/signing.h"
#include "mime/filter/sinks.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/exception.h"

using namespace Tavolen::Mime;
using Tavolen::Dns::Hostname;

namespace {

std::string keyText(int bits) { return Testing::readFile(Testing::fixtureDir("dkimdns") + "/k" + std::to_string(bits) + ".pem"); }

// The bit count picks both the key file and the selector, so selector k1024 means the 1024-bit
// key. Selector and key text are temporaries that end with the return statement, so the key must
// not hold on to these pointers.
DkimKey makeKey(int bits, char const* algorithm = nullptr, bool report = false, char const* domain = "example.test") {
    std::string pem = keyText(bits);
    return DkimKey(Hostname(domain, false), ("k" + std::to_string(bits)).c_str(), pem.c_str(), algorithm, report);
}

long fixedClock() { return 1700000000; }

// Fixes the time during a test and restores the former clock afterwards, even if the test has set
// another one meanwhile. TearDown also runs after a skip in SetUp; previous_ is then still null
// and nothing is restored.
class DkimTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Testing::fixtureDir("dkimdns").empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        previous_ = dkimClock(&fixedClock);
    }
    void TearDown() override {
        if (previous_) dkimClock(previous_);
    }
    DkimClock previous_ = nullptr;
};

std::string written(Object const& object) {
    std::string text;
    Tavolen::Filter::String sink(&text);
    object.encode(&sink, Capabilities::standard(), true);
    return text;
}

// the value of the first DKIM-Signature line, parsed
DkimSignature topSignature(Object const& object) {
    // Signing puts its line on top, so index 0 is the signature just made. The check is an EXPECT
    // because ASSERT needs a function that returns void.
    Line const& line = object.header()[0];
    EXPECT_TRUE(line.key().equals("dkim-signature", 14));
    SCOPED_TRACE(line.str());
    try {
        return DkimSignature(line.value().data(), line.value().size(), true, false);
    } catch (std::exception const& e) {
        ADD_FAILURE() << e.what() << ": " << line.str();
        return DkimSignature();
    }
}

std::string joined(std::vector<std::string> const& names) {
    std::string text;
    for (auto const& name : names) text += (text.empty() ? "" : ":") + name;
    return text;
}

TEST(Canonicalization, FromText) {
    // The two flags are true for simple. Null and empty text mean simple for both parts, a single
    // word sets the header and leaves the body simple, and case is ignored. A shortened word, or a
    // slash with nothing behind it, throws.
    struct {
        char const* text;
        bool header, body;
        bool throws;
    } cases[] = {
        {nullptr, true, true, false},        {"", true, true, false},
        {"relaxed", false, true, false},     {"RELAXED/Relaxed", false, false, false},
        {"simple/relaxed", true, false, false}, {"relaxed/simple", false, true, false},
        {"simple/", false, false, true},     {"simple/sim", false, false, true},
        {"sim", false, false, true},         {"sim/simple", false, false, true},
        {"simple/simple/", false, false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        if (c.throws) {
            EXPECT_THROW(Canonicalization{c.text}, std::runtime_error);
            continue;
        }
        Canonicalization canonicalization(c.text);
        EXPECT_EQ(canonicalization.headerSimple(), c.header);
        EXPECT_EQ(canonicalization.bodySimple(), c.body);
    }
    // Leaving out the argument is not the same as passing null: the default is relaxed/simple,
    // while null gives simple/simple.
    Canonicalization defaults;
    EXPECT_STREQ(defaults.text(), "relaxed/simple");
    EXPECT_STREQ(Algorithm("RSA-SHA512").digest(), "sha512");
    EXPECT_THROW(Algorithm(""), std::runtime_error);
    // Refused here, although DkimTagValue reads this same name from a field without an error.
    EXPECT_THROW(Algorithm("ed25519-sha256"), std::runtime_error);
}

TEST(Canonicalization, Bodies) {
    // Both forms turn a lone CR or LF into CR LF, end the last line and drop empty lines at the
    // end, but keep those at the start. Relaxed also squeezes runs of blanks and strips them at
    // line ends, so " \r\n\t\r\n" becomes two empty lines and then nothing. An empty body is CR LF
    // in simple and no bytes at all in relaxed.
    struct {
        std::string body, simple, relaxed;
    } cases[] = {
        {"", "\r\n", ""},
        {"a\nb", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\r\n\r\n\r\n", "a\r\n", "a\r\n"},
        {"a  \t b \r\n", "a  \t b \r\n", "a b\r\n"},
        {" \r\n\t\r\n", " \r\n\t\r\n", ""},
        {"\r\n\r\nx \r\n\n\r", "\r\n\r\nx \r\n", "\r\n\r\nx\r\n"},
        {"a\r\n\r\n b\t", "a\r\n\r\n b\t\r\n", "a\r\n\r\n b\r\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        std::string message = "From: a@example.test\r\n\r\n" + c.body;
        Object object(message.data(), message.size());
        EXPECT_EQ(CanonicalizedBody(Capabilities::standard(), object.body(), true).bytes(), c.simple);
        EXPECT_EQ(CanonicalizedBody(Capabilities::standard(), object.body(), false).bytes(), c.relaxed);
        // however the body arrives in pieces, and without a copy where a slice will do
        for (bool simple : {true, false}) {
            // The lambda builds a filter on the sink it is handed. Chunks are hard for this filter
            // because an empty line may be written only once later text shows that it was not at
            // the end, as in "a\r\n\r\n b\t", so it must remember such lines between calls.
            std::string out = FilterTest::splitInvariant(
                [simple](Tavolen::Filter::Result* sink) -> std::unique_ptr<Tavolen::Filter::Result> {
                    return std::make_unique<Tavolen::Filter::CanonicalizeBody>(sink, simple);
                },
                c.body, false);
            EXPECT_EQ(out, simple ? c.simple : c.relaxed);
        }
    }
    Object empty("From: a@example.test\r\n\r\n");
    // The two hashes differ because the simple form of an empty body is the 2 bytes CR LF, while
    // the relaxed form has none.
    EXPECT_EQ(BodyHash(CanonicalizedBody(Capabilities::standard(), empty.body(), true), Algorithm("rsa-sha256")).str(),
              "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=");
    EXPECT_EQ(BodyHash(CanonicalizedBody(Capabilities::standard(), empty.body(), false), Algorithm("rsa-sha256")).str(),
              "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    Object small("From: a@example.test\r\n\r\nabc");
    CanonicalizedBody body(Capabilities::standard(), small.body(), true);
    // Base64 writes 4 characters for 3 bytes, rounded up: the 20 bytes of SHA-1 give 28, the 64
    // bytes of SHA-512 give 88.
    EXPECT_EQ(BodyHash(body, Algorithm("rsa-sha1")).str().size(), 28u);
    EXPECT_EQ(BodyHash(body, Algorithm("rsa-sha512")).str().size(), 88u);
    // a length past the end hashes the body, never more
    EXPECT_EQ(BodyHash(body, Algorithm("rsa-sha256"), 1000).str(), BodyHash(body, Algorithm("rsa-sha256")).str());
    // The canonical body is "abc" and CR LF, 5 bytes; a length of 2 hashes just "ab".
    EXPECT_NE(BodyHash(body, Algorithm("rsa-sha256"), 2).str(), BodyHash(body, Algorithm("rsa-sha256")).str());
}

TEST(Canonicalization, HeaderLines) {
    std::string message = "Subject:  hello\r\n\tworld  \r\nFROM: a@example.test\r\nX-Bare: lf\n\r\nbody";
    Object object(message.c_str());
    CanonicalizedHeader relaxed(Capabilities::standard(), false);
    CanonicalizedHeader simple(Capabilities::standard(), true);
    for (auto const& line : object.header().lines()) {
        relaxed.add(line);
        simple.add(line);
    }
    // Relaxed lowers the names, joins the folded Subject into one line with one blank at the fold,
    // and strips the blanks at its end. Simple keeps all of these as they came.
    EXPECT_EQ(relaxed.text(), "subject:hello world\r\nfrom:a@example.test\r\nx-bare:lf");
    // lines joined by one CR LF each, none after the last: what the verifier expects
    EXPECT_EQ(simple.text(), "Subject:  hello\r\n\tworld  \r\nFROM: a@example.test\r\nX-Bare: lf");
    EXPECT_EQ(simple.count(), 3u);
    EXPECT_EQ(joined(simple.names().names()), "Subject:FROM:X-Bare");
}

TEST_F(DkimTest, Keys) {
    // Of the names tried, those with sha1 select rsa-sha1; the others, rsa-sha512 among them, end
    // up as rsa-sha256, although Algorithm itself accepts sha512.
    EXPECT_EQ(makeKey(1024, "rsa-sha512").algorithm(), "rsa-sha256");
    EXPECT_EQ(makeKey(1024, "sha256").algorithm(), "rsa-sha256");
    EXPECT_EQ(makeKey(1024, nullptr).algorithm(), "rsa-sha256");
    EXPECT_EQ(makeKey(1024, "sha1").algorithm(), "rsa-sha1");
    EXPECT_EQ(makeKey(1024, "rsa-sha1").algorithm(), "rsa-sha1");

    try {
        makeKey(512);
        FAIL() << "a 512-bit key was taken";
    } catch (Tavolen::OpenSSL::Exception const& e) {
        EXPECT_STREQ(e.what(), "RSA key shorter than 1024 bits");
    }

    // the bare base64 body of the key, without armour lines
    std::string pem = keyText(2048);
    std::string bare;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos) bare += line + "\n";
    DkimKey fromBare(Hostname("example.test", false), "k2048", bare.c_str(), nullptr, false);
    EXPECT_EQ(fromBare.selector(), "k2048");

    // a wrong key throws, and its text appears in no message
    std::string secret = "MIIQAnDPWFXZRJk83JufZtB15nsDESFNwDMF7Yrf6rWn6Wacr8n8JAcOLl0Ep2Xw";
    try {
        DkimKey bad(Hostname("example.test", false), "s", secret.c_str(), nullptr, false);
        FAIL() << "a wrong key was taken";
    } catch (std::exception const& e) {
        EXPECT_EQ(std::string(e.what()).find(secret.substr(0, 12)), std::string::npos);
    }

    // a 2048-bit signature: 344 characters, cut 72, 74, 74, 74, 50
    PartialSignature signature(makeKey(2048), "data", 72);
    std::vector<std::size_t> pieces;
    std::istringstream words(signature.str());
    for (std::string word; words >> word;) pieces.push_back(word.size());
    EXPECT_EQ(pieces, (std::vector<std::size_t>{72, 74, 74, 74, 50}));
    EXPECT_EQ(signature.str().find("  "), std::string::npos);
}

// Made to tell the cases apart: To appears twice in different case, X-Extra and Received are not
// signed unless asked for, and the body has a double blank, a blank at a line end and an empty
// last line, which simple and relaxed treat differently.
std::string const plain =
    "From: Joe <joe@example.test>\r\n"
    "To: ann@example.test\r\n"
    "Subject: hello\r\n"
    "X-Extra: one\r\n"
    "Received: by relay\r\n"
    "to: bob@example.test\r\n"
    "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n"
    "\r\n"
    "Hello  there \r\n\r\n";

TEST_F(DkimTest, SignedNamesAndTags) {
    DkimKey key = makeKey(1024, nullptr, true);
    // Names are listed from the bottom of the header upwards, spelled as in the message, so the
    // lower "to" comes before "To". With over-signing the extra To stands behind the last of the
    // two. An extra name is matched without case: "x-extra" adds X-Extra, while "TO" adds nothing,
    // as those lines are signed anyway.
    struct {
        std::vector<std::string> extra;
        bool oversign;
        long expiry;
        char const* h;
    } cases[] = {
        {{}, false, 0, "Date:to:Subject:To:From"},
        {{}, true, 0, "Date:Date:to:Subject:Subject:To:To:From:From"},
        {{"x-extra", "TO"}, false, 1800000000, "Date:to:X-Extra:Subject:To:From"},
    };
    for (auto const& c : cases) {
        Object object(plain.c_str());
        ASSERT_TRUE(object.sign(Capabilities::standard(), key, c.extra, c.expiry, c.oversign, Canonicalization()));
        DkimSignature signature = topSignature(object);
        EXPECT_EQ(joined(signature.headers()), c.h);
        // r is present because the key was made with report set, and x appears just for a non-zero
        // expiry. b comes last, behind all the tags that it signs.
        std::vector<std::string> order = {"v", "a", "q", "t", "c", "s", "bh", "d", "h", "r"};
        if (c.expiry) order.push_back("x");
        order.push_back("b");
        EXPECT_EQ(signature.order(), order);
        EXPECT_EQ(signature.timestamp(), "1700000000");
        EXPECT_EQ(signature.expiration(), c.expiry ? "1800000000" : "");
        EXPECT_EQ(signature.canonicalization(), "relaxed/simple");
        EXPECT_EQ(signature.querymethods(), "dns/txt");
        EXPECT_EQ(signature.algorithm(), "rsa-sha256");
        // the writer folds at blanks: no line over 78 characters, the signature in pieces
        std::string line = object.header()[0].str();
        for (std::size_t start = 0, end; (end = line.find("\r\n", start)) != std::string::npos; start = end + 2)
            EXPECT_LE(end - start, 78u) << line;
    }
    Object noReport(plain.c_str());
    ASSERT_TRUE(noReport.sign(Capabilities::standard(), makeKey(1024, "sha1"), 0, false, Canonicalization()));
    EXPECT_FALSE(topSignature(noReport).report());
    EXPECT_EQ(topSignature(noReport).algorithm(), "rsa-sha1");
}

TEST_F(DkimTest, SignFailsWithoutChange) {
    DkimKey key = makeKey(1024);
    // One message has no From and the other an empty one. Either way sign returns false instead of
    // throwing, and it must not leave a half-made signature line in the header.
    for (char const* message : {"To: ann@example.test\r\n\r\nbody\r\n", "From:\r\nTo: ann@example.test\r\n\r\nbody\r\n"}) {
        Object object(message);
        std::size_t lines = object.header().size();
        EXPECT_FALSE(object.sign(Capabilities::standard(), key, 0, false, Canonicalization()));
        EXPECT_EQ(object.header().size(), lines);
    }
}

TEST_F(DkimTest, SigningAgainReplacesTheKeysSignature) {
    DkimKey key = makeKey(1024);
    DkimKey other = makeKey(2048);
    Object object(plain.c_str());
    ASSERT_TRUE(object.sign(Capabilities::standard(), key, 0, false, Canonicalization()));
    ASSERT_TRUE(object.sign(Capabilities::standard(), other, 0, false, Canonicalization()));
    // Moving the clock by 100 seconds tells the new signature from the old one. The third signing
    // removes the line made with the same key and puts its own on top, so two remain and k2048
    // moves below. Both keys share a domain, which leaves the selector to tell them apart.
    dkimClock([]() -> long { return 1700000100; });
    ASSERT_TRUE(object.sign(Capabilities::standard(), key, 0, false, Canonicalization()));
    DkimSignatures all(object);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].selector(), "k1024");
    EXPECT_EQ(all[0].timestamp(), "1700000100");
    EXPECT_EQ(all[1].selector(), "k2048");
}

TEST_F(DkimTest, UnsignAndSort) {
    auto line = [](char const* domain, char const* selector) {
        return std::string("DKIM-Signature: v=1; a=rsa-sha256; d=") + domain + "; s=" + selector +
               "; h=from; bh=YQ==; b=Yg==\r\n";
    };
    std::string message = line("c.example", "s") + "X-A: 1\r\n" + "DKIM-Signature: not a signature\r\n" +
                          line("a.example", "s") + "X-B: 2\r\n" + line("b.example", "S") + line("a.example", "t") +
                          "From: x@example.test\r\n\r\nbody\r\n";
    Object object(message.c_str());
    // Sorting exchanges the readable signatures among the places they already hold, here 0, 3, 5
    // and 6 of the 8 lines. The broken signature and the other fields keep their positions, and
    // the comparison is never handed a line that does not parse.
    object.header().sort([](DkimSignature const& a, DkimSignature const& b) {
        return a.domain() + a.selector() < b.domain() + b.selector();
    });
    std::vector<std::string> names;
    for (auto const& l : object.header().lines()) {
        if (!l.key().equals("dkim-signature", 14)) {
            names.push_back(l.key().str());
            continue;
        }
        try {
            DkimSignature s(l.value().data(), l.value().size(), true, false);
            names.push_back(s.domain() + "/" + s.selector());
        } catch (...) {
            names.push_back("broken");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.example/s", "X-A", "broken", "a.example/t", "X-B", "b.example/S",
                                               "c.example/s", "From"}));

    // domain by its ASCII form and selector, both ignoring case; broken lines stay
    object.unsign(Hostname("B.EXAMPLE", false), "s");
    object.unsign(Hostname("a.example", false), "T");
    EXPECT_EQ(DkimSignatures(object).size(), 3u);  // the broken one included
    EXPECT_EQ(object.header().size(), 6u);
    EXPECT_TRUE(object.header().contains("x-b"));
    EXPECT_EQ(object.header().all("dkim-signature").size(), 3u);
}

// Our signatures as the independent verifier sees them.
TEST_F(DkimTest, IndependentVerifier) {
    std::string server = Testing::fixtureValue("dkimdns", "address");
    ASSERT_FALSE(server.empty());
    while (!server.empty() && (server.back() == '\n' || server.back() == ' ')) server.pop_back();
    Testing::TempDir dir;
    std::vector<std::string> files, labels;
    auto add = [&](std::string const& label, Object const& object) {
        std::string name = dir.file(std::to_string(files.size()) + ".eml");
        // Binary mode keeps the CR LF pairs as signed. The temporary stream closes at the end of
        // the statement, so the file is complete before the verifier starts.
        std::ofstream(name, std::ios::binary) << written(object);
        files.push_back(name);
        labels.push_back(label);
    };
    dkimClock(nullptr);  // the verifier refuses signatures from the future
    // The last line holds nothing but blanks: relaxed drops it and simple keeps it, so a verifier
    // that mixed up the two forms would compute another body hash.
    std::string message = plain +
                          "A body line that is rather long, long enough to make the writer think about\r\n"
                          "folding it, but bodies are never folded.\r\n\t \r\n";
    for (int bits : {1024, 2048, 4096}) {
        DkimKey key = makeKey(bits);
        for (char const* c : {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}) {
            Object object(message.c_str());
            ASSERT_TRUE(object.sign(Capabilities::standard(), key, 0, false, Canonicalization(c)));
            add(std::to_string(bits) + " " + c, object);
        }
    }
    {
        DkimKey key = makeKey(2048, "sha1", true);
        for (char const* c : {"simple/simple", "relaxed/relaxed"}) {
            Object object(message.c_str());
            // The expiry lies one day, 86400 seconds, ahead of the real time, so x= has not passed
            // when the verifier runs.
            ASSERT_TRUE(object.sign(Capabilities::standard(), key, {"x-extra", "received"},
                                    long(std::time(nullptr)) + 86400, true, Canonicalization(c)));
            add(std::string("sha1, over-signed, x=, r=, extra names ") + c, object);
        }
    }
    {
        // two keys, and a signature line that folds long h= lists
        Object object(message.c_str());
        std::vector<char const*> many = {"x-extra", "received", "x-extra", "received"};
        ASSERT_TRUE(object.sign(Capabilities::standard(), makeKey(1024), many, 0, true, Canonicalization("simple")));
        ASSERT_TRUE(object.sign(Capabilities::standard(), makeKey(2048), many, 0, true, Canonicalization("simple")));
        add("two signatures", object);
    }
    {
        // the verifier must see a changed body, or the checks above prove nothing
        Object object(message.c_str());
        ASSERT_TRUE(object.sign(Capabilities::standard(), makeKey(1024), 0, false, Canonicalization()));
        std::string text = written(object);
        text.replace(text.find("Hello"), 5, "Jello");
        std::string name = dir.file("changed.eml");
        std::ofstream(name, std::ios::binary) << text;
        files.push_back(name);
        labels.push_back("changed body");
    }
    std::string command = "timeout 60 perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/dkim_verify.pl " +
                          server;
    for (auto const& file : files) command += " " + file;
    int status = -1;
    std::string output = Testing::capture(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);) results.push_back(line);
    // The script prints one line per file in the order given; the indexes below rely on that, so a
    // missing line must stop the test here.
    ASSERT_EQ(results.size(), files.size()) << output;
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
        // One or more results of the form pass(...), separated by single blanks, must fill the
        // whole line, so one failing signature among several is enough to fail the message.
        std::regex allPass(R"(pass\([^)]*\)( pass\([^)]*\))*)");
        EXPECT_TRUE(std::regex_match(results[i], allPass)) << labels[i] << ": " << results[i];
    }
    // The changed message was added last, so the two-key message is second to last. The first find
    // wants pass at the start, the next a further one behind a blank.
    EXPECT_EQ(results[files.size() - 2].find("pass"), 0u);
    EXPECT_NE(results[files.size() - 2].find(" pass"), std::string::npos) << "both signatures of the two-key message";
    // With one signature and a changed body, the line has to begin with fail.
    EXPECT_EQ(results.back().find("fail"), 0u) << results.back();
}

} // namespace
