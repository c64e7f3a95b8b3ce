// The final object of editable messages checked by the distribution's DKIM and ARC
// verifiers (dkim_verify.pl, arc_verify.pl), their resolver pointed at the dkimdns
// fixture that serves the test keys: new and wrapped messages with two DKIM keys of
// different priorities and an ARC key, and again after the text and a link changed.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <string>
#include "dns/resolver/blocking.h"
#include "fixture.h"
#include "mail/dkim/arc.h"
#include "mail/message.h"
#include "mime/header.h"
#include "responsive/html/dom.h"

using namespace Tavolen;
using Mail::ArcKey;
using Mail::ExtDkimKey;
using Mail::Message;

namespace {

// Path of the fixture directory. SetUp and TearDown both take an empty result to mean that the
// fixture is absent.
std::string fixture() { return Testing::fixtureDir("dkimdns"); }

// Shared through a file-level variable because fixtureContext takes no arguments and so cannot be
// handed the path of the running test's directory. SetUp sets it anew for each test.
std::string resolverFile;
std::unique_ptr<Dns::Context> fixtureContext() {
    return std::make_unique<Dns::Context>(resolverFile.c_str(), nullptr);
}

class MessageVerified : public ::testing::Test {
protected:
    // The order matters: the address is read first, then the resolver file naming it is written,
    // and only then is the factory installed that reads that file. The stream is a temporary, so
    // the file is flushed and closed by the end of its statement.
    void SetUp() override {
        if (fixture().empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        address_ = Testing::readFile(fixture() + "/address");
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
        resolverFile = dir_.file("resolv.conf");
        std::ofstream(resolverFile) << "nameserver " << address_ << "\noptions timeout:2 attempts:1\n";
        previous_ = Mime::arcContextFactory(&fixtureContext);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp. previous_ is then still null, and restoring it
        // would replace a factory this test never changed.
        if (!fixture().empty()) Mime::arcContextFactory(previous_);
    }

    // The bit count picks both the file and the selector: 1024 reads k1024.pem and signs as k1024
    // for example.test. The fixture's DNS has to serve the matching public key under that
    // selector.
    static Mime::DkimKey key(int bits) {
        std::string pem = Testing::readFile(fixture() + "/k" + std::to_string(bits) + ".pem");
        std::string selector = "k" + std::to_string(bits);
        return Mime::DkimKey(Dns::Hostname("example.test", false), selector.c_str(), pem.c_str(), nullptr, false);
    }

    // The key with the lower priority, 5, is added before the one with 10, so the order of adding
    // differs from the order of priority. The two also differ in extra headers and oversigning.
    // The ARC key reuses the 2048-bit key and its selector, so one DNS record serves both.
    static void addKeys(Message& message) {
        message.addDkimKey(ExtDkimKey(key(1024), {"X-Campaign"}, 0, 5, false, Mime::Canonicalization()));
        message.addDkimKey(ExtDkimKey(key(2048), {}, 0, 10, true, Mime::Canonicalization(false, false)));
        message.addArcKey(ArcKey(key(2048), "mx.example.test", 0, false));
    }

    // what the SMTP client sends: fixed for a 7-bit hop, the final object written
    std::string sent(Message& message) {
        EXPECT_TRUE(message.fix(Mime::Capabilities::standard()));
        return message.object()->str(false);
    }

    std::string run(char const* script, std::string const& text) {
        std::string file = dir_.file("out.eml");
        // Binary mode keeps the line ends exactly as they were signed. The stream closes with the
        // statement, so the script finds a complete file.
        std::ofstream(file, std::ios::binary) << text;
        std::string out = Testing::capture("perl " + std::string(POSTVANE_SOURCE_DIR) + "/tests/mail/" + script + " " +
                                           address_ + " " + file);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // every DKIM signature and the chain pass the independent verifiers
    void expectVerified(std::string const& text, std::size_t signatures) {
        std::string dkim = run("dkim_verify.pl", text);
        std::size_t passes = 0;
        // Each search resumes one character past the last hit, so every "pass(" in the output is
        // counted once. Looking for "fail" as well catches a surplus bad signature that the count
        // alone would miss.
        for (std::size_t at = 0; (at = dkim.find("pass(", at)) != std::string::npos; ++at) ++passes;
        EXPECT_EQ(passes, signatures) << dkim;
        EXPECT_EQ(dkim.find("fail"), std::string::npos) << dkim;
        std::string arc = run("arc_verify.pl", text);
        // rfind with position 0 can match only at the start, so the verdict has to open the
        // output.
        EXPECT_EQ(arc.rfind("pass(", 0), 0u) << arc;
    }

    // Python's email package on the structure: content types, decoded bodies, defects
    std::string structure(std::string const& text) {
        std::string file = dir_.file("structure.eml");
        std::ofstream(file, std::ios::binary) << text;
        std::string program = dir_.file("structure.py");
        std::ofstream(program) << "import sys, email\nfrom email import policy\n"
                                  "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
                                  "for p in m.walk():\n"
                                  "    line = p.get_content_type()\n"
                                  "    if not p.is_multipart(): line += ' ' + p.get_content().strip()[:40]\n"
                                  "    print(line)\n"
                                  "    if p.defects: print('defects', p.defects)\n";
        // One line per part: a multipart gives just its type, a leaf also the first 40 characters
        // of its decoded, stripped content. A parser defect adds a line of its own and so breaks
        // the comparison with the expected text.
        return Testing::capture("/usr/bin/python3 " + program + " " + file);
    }

    static std::size_t count(std::string const& text, char const* name) {
        std::size_t n = 0;
        // A hit counts only at the start of the text or right after a newline, so a name quoted
        // within a line is not taken for a header field.
        for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; ++at)
            if (at == 0 || text[at - 1] == '\n') ++n;
        return n;
    }

    // Holds the resolver file too. TearDown puts the old factory back before this member is
    // destroyed.
    Testing::TempDir dir_;
    std::string address_;
    Mime::ArcContextFactory previous_ = nullptr;
};

auto const relink = [](Html::Dom::Node& node) { node.attribute("href", "https://changed.example/"); };

} // namespace

TEST_F(MessageVerified, NewMessage) {
    Message message;
    Mime::Header& header = message.mime()->header();
    header.set("From", "Joe <joe@example.test>");
    header.set("To", "ann@example.test");
    header.set("Subject", "Grüße");
    header.set("X-Campaign", "spring");
    // Begins with the same host name, mx.example.test, that addKeys gives the ARC key.
    header.prepend("Authentication-Results", "mx.example.test; spf=pass smtp.mailfrom=joe@example.test");
    message.text(std::string("Hello in plain text, with \xc3\xbc."));
    // One link stands in the document and one in a conditional comment, so the relinking below has
    // to reach both.
    message.html(std::string("<html><body><p>Hello <a href=\"https://old.example/\">there</a></p>"
                             "<!--[if mso]><a href=\"https://mso.example/\">mso</a><![endif]--></body></html>"));
    addKeys(message);
    std::string first = sent(message);
    EXPECT_EQ(count(first, "DKIM-Signature:"), 2u);
    EXPECT_EQ(count(first, "ARC-Seal:"), 1u);
    expectVerified(first, 2);
    EXPECT_EQ(structure(first),
              "multipart/alternative\n"
              "text/plain Hello in plain text, with \xc3\xbc.\n"
              "text/html <html><body><p>Hello <a href=\"https://ol\n");

    message.text(std::string("Another text."));
    // The same message is signed a second time. Counts still at two and one show that the earlier
    // signatures were replaced, not added to.
    std::string second = sent(message);
    EXPECT_EQ(count(second, "DKIM-Signature:"), 2u);
    EXPECT_EQ(count(second, "ARC-Seal:"), 1u);
    EXPECT_NE(second.find("Another text."), std::string::npos);
    expectVerified(second, 2);

    ASSERT_TRUE(message.hyperlinks(relink));
    std::string third = sent(message);
    EXPECT_EQ(third.find("old.example"), std::string::npos);
    EXPECT_EQ(third.find("mso.example"), std::string::npos);
    EXPECT_EQ(count(third, "DKIM-Signature:"), 2u);
    expectVerified(third, 2);
}

TEST_F(MessageVerified, WrappedMessage) {
    // The body holds raw UTF-8 declared as 8bit, which sent has to make fit for a 7-bit hop before
    // the signatures are computed. The literal is split after \x9f because the following "e" is a
    // hex digit and would be read as part of the escape.
    std::string text =
        "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=joe@example.test; dkim=none\r\n"
        "Received: from there by here\r\n"
        "From: Joe <joe@example.test>\r\n"
        "To: ann@example.test\r\n"
        "Subject: forwarded\r\n"
        "Message-ID: <4@example.test>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n"
        "<p>Gr\xc3\xbc\xc3\x9f"
        "e <a href=\"https://old.example/\">link</a></p>\r\n";
    // Declared before the message that is given its address, so it outlives that message.
    Mime::Object object(text.data(), text.size());
    Message message(&object);
    addKeys(message);
    std::string first = sent(message);
    expectVerified(first, 2);

    // Changes a message that already carries signatures from the first pass; the counts below must
    // not grow.
    ASSERT_TRUE(message.hyperlinks(relink));
    std::string second = sent(message);
    EXPECT_NE(second.find("changed.example"), std::string::npos);
    EXPECT_EQ(count(second, "DKIM-Signature:"), 2u);
    EXPECT_EQ(count(second, "ARC-Seal:"), 1u);
    expectVerified(second, 2);
}
