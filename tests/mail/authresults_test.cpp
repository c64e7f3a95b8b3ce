// The Authentication-Results field: grammar in both modes, writing, results from
// statuses, prepending, and two independent readers of what we write.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>
#include "dns/names/hostname.h"
#include "dns/resolver/spfstatus.h"
#include "fixture.h"
#include "mime/authresults.h"
#include "mail/dkim/dmarc.h"
#include "mail/dkim/verify.h"
#include "mime/header.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {

// Runs the callable and hands back the text of what it throws, so a test can compare messages with
// a plain EXPECT_EQ. An empty return means nothing was thrown. Exceptions not derived from
// std::exception pass through and fail the test in gtest.
std::string error(std::function<void()> const& run) {
    try {
        run();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

TEST(AuthenticationResults, Grammar) {
    // A row with a nonempty error expects the constructor to throw exactly that text, and its
    // written column is then not looked at. The other rows give the normalized form. Several
    // inputs appear in both modes, since lenient drops a result it can't parse where strict
    // refuses the whole field: "spf pass; dkim=fail" loses only the spf part.
    struct {
        std::string input;
        bool strict;
        char const* error;
        char const* written;
    } cases[] = {
        {"mx.example.test", false, "", "mx.example.test; none"},
        {"mx.example.test", true, "no information about results was found, and '; none' was not included", ""},
        {"mx.example.test; none trailing text", true, "", "mx.example.test; none"},
        {"mx.example.test 2; spf=pass", true, "", "mx.example.test 2; spf=pass"},
        {"mx.example.test; dkim/2=pass", true, "", "mx.example.test; dkim/2=pass"},
        {"mx.example.test; dkim/=pass", true, "error in authentication result", ""},
        {"mx.example.test; dkim=pass reason=\"good sig\" header.i=@example.test", true, "",
         "mx.example.test; dkim=pass reason=\"good sig\" header.i=@example.test"},
        {"mx.example.test; dkim=pass reason=header.i=@example.test", true, "",
         "mx.example.test; dkim=pass header.i=@example.test"},
        // comments stay where they stood (a receiver's "(p=reject)"); those around a
        // keyword or "=" go after the word, the value or the id they belong to
        {"mx.example.test; spf pass; dkim=fail (bad) header.d=example.test", false, "",
         "mx.example.test; dkim=fail (bad) header.d=example.test"},
        {"mx.example.test; dmarc=fail (p=reject dis=none) (a \\) b) header.from=example.test", true, "",
         "mx.example.test; dmarc=fail (p=reject dis=none) (a \\) b) header.from=example.test"},
        {"mx.example.test; spf pass; dkim=fail", true, "error in authentication result", ""},
        {"mx.example.test (comment); spf = pass (x) smtp.mailfrom = joe@example.test", true, "",
         "mx.example.test (comment); spf=pass (x) smtp.mailfrom=joe@example.test"},
        {"mx.example.test (v1) 2; dkim (m) = (r) fail (bad) reason = (why) \"x y\" (more) header.d = (d) "
         "example.test (signer)header.s=s1 (sel); spf=pass smtp.mailfrom=a@example.test (from)",
         true, "",
         "mx.example.test 2 (v1); dkim=fail (m) (r) (bad) reason=\"x y\" (why) (more) header.d=example.test (d) "
         "(signer) header.s=s1 (sel); spf=pass smtp.mailfrom=a@example.test (from)"},
        {"mx.example.test; dmarc=fail header.from=example.test (p=reject dis=none) policy.dmarc=reject", true, "",
         "mx.example.test; dmarc=fail header.from=example.test (p=reject dis=none) policy.dmarc=reject"},
        {"mx.example.test; spf=pass smtp.mailfrom=joe@example.test junk", true, "error in authentication result", ""},
        {"mx.example.test; spf=pass smtp.mailfrom=joe@example.test junk", false, "",
         "mx.example.test; spf=pass smtp.mailfrom=joe@example.test"},
        {"", false, "Value requires at least one valid character", ""},
        {"mx.example.test; -=pass", true, "error in authentication result", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input + (c.strict ? " strict" : " lenient"));
        if (*c.error) {
            EXPECT_EQ(error([&] { AuthenticationResults(c.input.data(), c.input.size(), c.strict); }), c.error);
            // The constructor below would throw again outside the helper, so rows that expect an
            // error stop here.
            continue;
        }
        AuthenticationResults field(c.input.data(), c.input.size(), c.strict);
        EXPECT_EQ(field.str(true), c.written);
        // what is written reads back the same (an ARC set reparses the results it copies)
        std::string const written = field.str(true);
        // The second pass is strict even for lenient rows, so output must be well formed whatever
        // the input was. A bare "mx.example.test" is refused in strict mode, but its written form
        // "mx.example.test; none" has to be accepted.
        EXPECT_EQ(AuthenticationResults(written.data(), written.size(), true).str(true), written);
    }
    std::string text = "mx.example.test; dkim=pass reason=\"good sig\" header.i=@example.test header.d=example.test";
    AuthenticationResults field(text.data(), text.size(), true);
    // Must be an ASSERT, because the next line indexes the first result.
    ASSERT_EQ(field.results().size(), 1u);
    AuthenticationResult const& result = field.results()[0];
    EXPECT_EQ(result.reason(), "good sig");
    // Property lookup takes "type.property" and ignores case. A type alone, or a name with one
    // part too many, gives an empty string instead of the nearest match.
    EXPECT_EQ(result["HEADER.I"], "@example.test");
    EXPECT_EQ(result["header"], "");
    EXPECT_EQ(result["header.i.x"], "");
}

TEST(AuthenticationResults, PropertyKinds) {
    // The kind follows from the shape of the value: a dotted name gives 4, a leading @ gives 3, a
    // local part before the @ gives 2, anything else here 1. Kind 1 doesn't mean quoted: localhost
    // is written bare, while brackets, spaces or quotes force a quoted string with inner quotes
    // escaped.
    struct {
        char const* value;
        int kind;
        char const* written;
    } cases[] = {
        {"localhost", 1, "x.y=localhost"},
        {"mail.example.test", 4, "x.y=mail.example.test"},
        {"@example.test", 3, "x.y=@example.test"},
        {"joe@example.test", 2, "x.y=joe@example.test"},
        {"[192.0.2.1]", 1, "x.y=\"[192.0.2.1]\""},
        {"say \"hi\"", 1, "x.y=\"say \\\"hi\\\"\""},
    };
    for (auto const& c : cases) {
        AuthenticationProperty property("x", "y", c.value);
        EXPECT_EQ(property.kind(), c.kind) << c.value;
        EXPECT_EQ(property.str(true), c.written);
    }
}

TEST(AuthenticationResults, FromStatuses) {
    std::string text = "mx.example.test";
    // Lenient mode is needed here, as the text holds only the id and strict mode refuses a field
    // without results or "none". The statuses added below are written in the order of the add
    // calls.
    AuthenticationResults field(text.data(), text.size(), false);
    Tavolen::Dns::SpfStatus spf("[192.0.2.1]", "");
    spf.result("softfail");
    field.add(spf);
    Tavolen::Dns::SpfStatus mailfrom("relay.example.test", "joe@example.test");
    mailfrom.result("pass");
    field.add(mailfrom);
    // The fold sits inside the first eight characters of b= on purpose. The value "ab", CRLF,
    // space, "cdefghijkl" must come out as header.b=abcdefgh, so white space has to go before the
    // cut to eight. There is also no i= tag, and header.i=@example.test is derived from d=.
    std::string value = "v=1; a=rsa-sha256; d=example.test; s=s; h=from; bh=YQ==; b=ab\r\n cdefghijkl";
    DkimSignature signature(value.data(), value.size(), true, false);
    DkimStatus passed(&signature);
    passed.result(Status::pass);
    // A reason set on a passing status must not show up in the field; the failing status below
    // does write its reason.
    passed.reason("Header hash does not match");
    field.add(passed);
    DkimStatus failed(&signature);
    failed.result(Status::fail);
    failed.reason("Body hash does not match");
    field.add(failed);
    DmarcStatus dmarc(Tavolen::Dns::Hostname("example.test", false));
    // No result was set on this status, so it is written as dmarc=none.
    field.add(dmarc);
    EXPECT_EQ(field.str(true),
              "mx.example.test; spf=softfail smtp.helo=\"[192.0.2.1]\"; spf=pass smtp.mailfrom=joe@example.test; "
              "dkim=pass header.d=example.test header.i=@example.test header.b=abcdefgh; dkim=fail "
              "reason=\"Body hash does not match\" header.d=example.test header.i=@example.test header.b=abcdefgh; "
              "dmarc=none header.from=example.test");

    // on top of the message, folded, and read back strictly to the same field
    Object object("From: joe@example.test\r\n\r\nbody\r\n");
    object.header().prepend(field);
    std::string line = object.header()[0].str();
    EXPECT_EQ(line.rfind("Authentication-Results: ", 0), 0u);
    // The loop below finds lines by their CRLF, so without a closing one the last line would go
    // unchecked.
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // The length end - start leaves out the CRLF, and start moves on by end + 2 to skip it.
    for (std::size_t start = 0, end; (end = line.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, 78u);
        // Continuation lines must begin with white space, or a mail parser would take them for a
        // new field. The first line begins with the field name and is exempt.
        if (start > 0) {
            EXPECT_EQ(line[start], ' ');
        }
    }
    Value const& back = object.header()[0].value();
    EXPECT_EQ(AuthenticationResults(back.data(), back.size(), true).str(true), field.str(true));
    EXPECT_TRUE(object.header()[0].valid());

    // the list takes fields of our authserv-id only, compared with case
    object.header().append("Authentication-Results", "MX.example.test; spf=pass");
    object.header().append("Authentication-Results", "mx.example.test; bad");
    // Two fields carry this id by now, the prepended one and the malformed "bad" one. The count of
    // 1 shows that a field which doesn't parse is left out and doesn't make the list throw.
    EXPECT_EQ(AuthenticationResultsList(object.header(), "mx.example.test", true).size(), 1u);
    // Only the appended uppercase field matches; a comparison without case would find two.
    EXPECT_EQ(AuthenticationResultsList(object.header(), "MX.example.test", true).size(), 1u);
}

// What two independent readers make of our fields.
TEST(AuthenticationResults, IndependentReaders) {
    std::vector<std::string> fields = {
        "mx.example.test; spf=pass smtp.mailfrom=joe@example.test; dkim=fail reason=\"Body hash does not match\" "
        "header.i=@example.test header.b=\"abc+/==\"; dmarc=pass header.from=example.test",
        "mx.example.test; none",
        "mx.example.test; spf=softfail smtp.helo=\"[192.0.2.1]\"; arc=none",
        // comments where a copied field had them
        "mx.example.test (v1); dkim=fail (bad) reason=\"x y\" (why) header.d=example.test (signer) header.s=s1; "
        "dmarc=fail (p=reject) header.from=example.test (aligned)",
    };
    Header header;
    // Each prepend puts its field on top, so going backwards leaves the header in the order of the
    // vector.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        header.prepend(AuthenticationResults(it->data(), it->size(), true));
    std::string expected;
    for (auto const& line : header.lines()) {
        AuthenticationResults field(line.value().data(), line.value().size(), true);
        expected += field.servid() + "\n";
        for (auto const& result : field.results()) {
            expected += result.method() + "=" + result.result() + "|" + result.reason() + "|";
            std::string props;
            for (auto const& property : result.properties())
                props += (props.empty() ? "" : " ") + property.ptype() + "." + property.property() + "=" + property.text();
            // the readers give values unquoted
            for (std::size_t q; (q = props.find('"')) != std::string::npos;) props.erase(q, 1);
            expected += props + "\n";
        }
    }
    Testing::TempDir dir;
    std::string file = dir.file("fields.txt");
    {
        // The inner block closes the stream, which flushes the file before the readers open it.
        // Binary mode keeps the CRLFs as they are.
        std::ofstream out(file, std::ios::binary);
        for (auto const& line : header.lines()) out << line.str();
    }
    // The path is joined by literal concatenation, so the macro must expand to a string literal.
    for (char const* reader : {"/usr/bin/python3 " POSTVANE_SOURCE_DIR "/tests/mail/authres_read.py",
                               "perl " POSTVANE_SOURCE_DIR "/tests/mail/authres_read.pl"}) {
        // Starts at a value that fails the check below if capture doesn't set it.
        int status = -1;
        // With stderr merged in, a script's error text appears in the failure message, and even a
        // warning breaks the comparison with the expected text.
        std::string output = Testing::capture(std::string(reader) + " " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << reader << "\n" << output;
        EXPECT_EQ(output, expected) << reader;
    }
}

} // namespace
