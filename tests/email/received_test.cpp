/*
 * Checks how named settings become members of a JSON document, and how a raw e-mail text becomes
 * such a document. The first test feeds name and value pairs straight to PvPropertyMap::process;
 * the others build an Email::Received from bytes and look at what it makes of them. The order of
 * calls matters there: json() before extract() holds the text as it came, while extract() applies
 * the x-pv- lines and takes them out of the text. One test also writes the printed documents to a
 * file and lets Python decode them, so that a second JSON reader judges the bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "email/received/properties.h"
#include "email/received/received.h"
#include "openssl/crypto/base64.h"

namespace {

using Tavolen::JSON::Value;

// Strings come out without quotes, so the string "4" and the number 4 look alike here; where the
// kind matters, the type has to be compared as well.
std::string dump(Value const& value) { return value.type() == fjson_type_null ? "null" : value.str(); }

TEST(PvPropertyMap, RowsIgnoredNamesAndUnknownNames) {
    struct Case {
        // A list, since some rows depend on what an earlier line left in the document: of two
        // maxattempts lines the later value stays, while two tag lines add up to one array.
        std::vector<std::pair<char const*, char const*>> lines;
        char const* member;
        char const* expected; // JSON text of the member ("null" for a null member), nullptr when absent
    };
    std::vector<Case> cases = {
        {{{"IP", "10.0.0.1"}, {"ip", "10.0.0.2"}}, "ips", R"(["10.0.0.1","10.0.0.2"])"},
        {{{"ips", "10.0.0.1"}}, "ips", nullptr},
        {{{"queues", "x"}}, "queues", nullptr},
        {{{"Foo", "bar"}}, "Foo", R"("bar")"},
        {{{"Foo", "bar"}}, "foo", nullptr},
        {{{"dsn-notify", "NEVER"}}, "dsn", R"({"notify":"NEVER"})"},
        {{{"dsn-notify", "NEVER"}, {"dsn-ret", "HDRS"}}, "dsn", R"({"notify":"NEVER","ret":"HDRS"})"},
        // yes or no by the settings' words, as the outbox document's reader takes them
        {{{"keepbody", "true"}}, "keepmime", "true"},
        {{{"keepmime", "false"}}, "keepmime", "false"},
        {{{"Keepmime", "No"}}, "keepmime", "false"},
        {{{"keepmime", "yes"}}, "keepmime", "true"},
        {{{"keepmime", "1"}}, "keepmime", "true"},
        {{{"keepmime", ""}}, "keepmime", "false"},
        {{{"maxattempts", "3"}, {"MaxAttempts", "4"}}, "maxattempts", R"("4")"},
        {{{"retries", "10, 20,30"}}, "retries", "[10,20,30]"},
        {{{"retries", "10 20"}}, "retries", "[10]"},
        {{{"retries", "5,x,7"}}, "retries", "[5]"},
        {{{"retries", "-5,7"}}, "retries", "null"},
        {{{"retries", "0,3"}, {"retries", "4abc,0"}}, "retries", "[3,4]"},
        {{{"retries", "0"}}, "retries", "null"},
        {{{"tag", "a"}, {"tag", "b"}}, "tags", R"(["a","b"])"},
        {{{"smarthost-password", "pw"}}, "smarthost", R"({"password":"pw"})"},
    };
    // One map serves all rows, so a row must not depend on the rows before it; what adds up does
    // so in the document, which is new for each row.
    Email::PvPropertyMap map;
    for (auto const& c : cases) {
        Value document(fjson_type_object);
        for (auto const& [name, value] : c.lines) map.process(name, value, &document);
        SCOPED_TRACE(c.member);
        Value member = document.get(c.member);
        // A null pointer means that the member is missing, which differs from the text "null": the
        // retries value "-5,7" yields no number, yet its member exists and is null.
        if (!c.expected) {
            EXPECT_FALSE(document.contains(c.member));
            continue;
        }
        EXPECT_TRUE(document.contains(c.member));
        Value expected = Tavolen::JSON::Parsed(c.expected).value();
        // Needed beside the text comparison: maxattempts stays the string "4", which dump prints
        // just like a number.
        EXPECT_EQ(member.type(), expected.type());
        EXPECT_EQ(dump(member), dump(expected));
    }
    Value document(fjson_type_object);
    // The result tells whether the name was taken: "seen" is refused and leaves no member, while
    // "Foo" is accepted.
    EXPECT_FALSE(map.process("seen", "1", &document));
    EXPECT_FALSE(document.contains("seen"));
    EXPECT_TRUE(map.process("Foo", "bar", &document));
    // The target may start as something other than an object; that the member can be read back
    // shows that the text has given way to an object.
    Value notObject("text");
    EXPECT_TRUE(map.process("envelope", "a@b.example", &notObject));
    EXPECT_EQ(dump(notObject.get("envelope")), "a@b.example");
}

// Has no x-pv- line, so extract() has nothing to apply and the text must stay the same byte for
// byte.
std::string const plain = "From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject: hi\r\n\r\nbody\r\n";

TEST(Received, StartsTheDocumentAndCopiesUnchangedMessages) {
    // The time 0.9 prints as second 0, not 1: the fraction is cut off, not rounded.
    Email::Received received(0.9, plain.data(), plain.size());
    Value const& first = received.json();
    EXPECT_EQ(dump(first.get("received")), "1970-01-01 00:00:00");
    EXPECT_FALSE(dump(first.get("hostname")).empty());
    EXPECT_EQ(dump(first.get("mime")), plain);
    EXPECT_FALSE(received.extract());
    Value const& document = received.json();
    EXPECT_EQ(dump(document.get("mime")), plain);
    EXPECT_EQ(dump(document.get("extracted").get("subject")), "hi");
    std::vector<std::string> names;
    // Comparing the whole list of names fixes the order of the members and also shows that no
    // further one was added.
    document.members([&names](char const* name, Value const&) { names.emplace_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"hostname", "received", "mime", "extracted"}));
    EXPECT_FALSE(received.report());
    // Empty data is refused by the constructor itself, so no object comes into being for it.
    EXPECT_THROW(Email::Received(0, "", 0), std::exception);
}

// Bytes that are not UTF-8 reach every reader exactly through "mime-base64", which only
// such a text carries, once (not also in "mime"); UTF-8 stays in "mime" unless its
// escapes would make it longer than base64 at its longest.
TEST(Received, EveryReaderGetsTheExactBytes) {
    struct {
        char const* name;
        std::string text;
        bool instructed;  // an x-pv- line is removed, so the text is written anew
        // Worked for the last row: 23 bytes of header, 200 control bytes and a line end make 225
        // bytes, which is 300 characters in base64, while the escapes alone would take 1200.
        bool base64;
    } cases[] = {
        {"UTF-8", "From: a@example.org\r\nSubject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n", false, false},
        {"Latin-1 body", "From: a@example.org\r\n\r\ncaf\xe9 \xff\xfe\r\n", false, true},
        {"control bytes and a NUL", std::string("From: a@example.org\r\n\r\n\x01\x7f\0x\r\n", 27), false, false},
        {"cut UTF-8 and a surrogate", "From: a@example.org\r\n\r\n\xc3 \xed\xa0\x80\r\n", false, true},
        {"8-bit, written anew", "X-PV-Tag: t\r\nFrom: a@example.org\r\n\r\n\xe9t\xe9\r\n", true, true},
        // six bytes each as \u0001: longer than base64 at its longest, so base64
        {"mostly control bytes", "From: a@example.org\r\n\r\n" + std::string(200, '\x01') + "\r\n", false, true},
    };
    // mkstemp writes the chosen name over the X letters, so this must be a writable array and not
    // a pointer to a literal.
    char path[] = "/tmp/received-json-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string lines, expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The size goes along because one text contains a NUL, where a plain C string would end.
        Email::Received received(0, c.text.data(), c.text.size());
        if (c.instructed) {
            EXPECT_TRUE(received.extract());
        }
        Value const& document = received.json();
        // The instruction line stands first in its text, so what remains after its removal is
        // everything from "From:" on.
        std::string bytes = c.instructed ? c.text.substr(c.text.find("From:")) : c.text;
        EXPECT_EQ(document.contains("mime-base64"), c.base64);
        EXPECT_EQ(document.contains("mime"), !c.base64);
        if (!c.base64) {
            EXPECT_EQ(document.get("mime").str(), bytes);
        }
        // our own reader: the printed document read back, as the outbox's reader takes it
        Value again = Tavolen::JSON::Parsed(document.c_str()).value();
        if (c.base64) {
            EXPECT_EQ(Tavolen::OpenSSL::Base64::decode(again.get("mime-base64").str()), bytes);
        } else {
            EXPECT_EQ(again.get("mime").str(), bytes);
        }
        // One document per line, as the script reads them; this works because JSON writes a line
        // end inside a string as an escape.
        lines += std::string(document.c_str()) + "\n";
        static char const digits[] = "0123456789abcdef";
        // Two lower-case digits per byte, as Python's hex() prints them: 0xe9 gives 14 and 9, thus
        // "e9". The byte is unsigned because a negative char would index before the array.
        for (unsigned char b : bytes) expected += std::string{digits[b >> 4], digits[b & 15]};
        expected += "\n";
    }
    ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
    close(fd);
    std::string command = std::string("python3 -c 'import sys, json, base64\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    d = json.loads(line)\n"
                                      "    m = base64.b64decode(d[\"mime-base64\"]) if \"mime-base64\" in d "
                                      "else d[\"mime\"].encode(\"utf-8\")\n"
                                      "    print(m.hex())' ") + path;
    std::string output;
    // If popen fails, output stays empty and the last comparison fails, so the test can't pass
    // without Python.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0);
    }
    unlink(path);
    EXPECT_EQ(output, expected);
}

TEST(Received, ExtractAppliesAndRemovesInstructionLines) {
    std::string const text =
        "X-PV-Maxattempts: 3\r\nFrom: ann@example.org\r\nx-pv-: empty\r\nx-pv-ip: 192.0.2.1\r\n"
        "To: bob@example.net\r\nX-Other: kept\r\n\r\nbody\r\n";
    Email::Received received(1e9 + 0.5, text.data(), text.size());
    EXPECT_EQ(dump(received.json().get("mime")), text); // before extract: the data as it came
    EXPECT_TRUE(received.extract());
    Value const& document = received.json();
    EXPECT_EQ(dump(document.get("received")), "2001-09-09 01:46:40");
    EXPECT_EQ(dump(document.get("maxattempts")), "3");
    // Nothing follows the prefix in "x-pv-: empty", so the member's name is the empty string.
    EXPECT_EQ(dump(document.get("")), "empty");
    EXPECT_EQ(dump(document.get("ips").get(0)), "192.0.2.1");
    std::string mime = dump(document.get("mime"));
    EXPECT_EQ(mime.find("X-PV-"), std::string::npos);
    EXPECT_EQ(mime.find("x-pv-"), std::string::npos);
    EXPECT_NE(mime.find("X-Other: kept\r\n"), std::string::npos);
    EXPECT_NE(mime.find("\r\n\r\nbody\r\n"), std::string::npos);
    Value headers = document.get("extracted").get("headers");
    // Header names are keyed in lower case, as x-other shows for X-Other. The removed name has to
    // be asked for in that form too, or the check would pass for the wrong reason.
    EXPECT_FALSE(headers.contains("x-pv-maxattempts"));
    EXPECT_TRUE(headers.contains("x-other"));
}

TEST(Received, RecipientsAndEnvelope) {
    std::string const text =
        "Return-Path: <>\r\nFrom: Ann <ann@example.org>\r\n"
        "To: one@example.net, friends: two@example.net, three@example.net;\r\n"
        "To: not an address (\r\nCc: four@example.net\r\nBcc: five@example.net\r\n\r\nx\r\n";
    Email::Received received(0, text.data(), text.size());
    std::vector<std::string> seen;
    std::size_t count = received.recipients([&seen](Value const& address) { seen.push_back(dump(address)); });
    EXPECT_EQ(seen, (std::vector<std::string>{"one@example.net", "two@example.net", "three@example.net",
                                              "four@example.net", "five@example.net"}));
    // One address and a group of two in the first To line, none from the unreadable second one,
    // then Cc and Bcc: 3 + 0 + 1 + 1.
    EXPECT_EQ(count, 5u);
    // An exception from the callback doesn't leave recipients(). The first address counts, the
    // second throws, the third is skipped with its line, and Cc and Bcc count: 1 + 2 = 3.
    std::size_t failing = received.recipients([](Value const& address) {
        if (address.str() == "two@example.net") throw std::runtime_error("no");
    });
    EXPECT_EQ(failing, 3u); // the rest of the first line is passed over
    // The empty Return-Path gives no envelope, so the address of From is used.
    EXPECT_EQ(dump(received.envelope()), "ann@example.org");

    std::string const bare = "Subject: none\r\n\r\nx\r\n";
    Email::Received nobody(0, bare.data(), bare.size());
    EXPECT_EQ(nobody.envelope().type(), fjson_type_null);
    std::string const numbered = "X-PV-Envelope: given@example.org\r\nFrom: ann@example.org\r\n\r\nx\r\n";
    Email::Received instructed(0, numbered.data(), numbered.size());
    // Has to come before envelope(): it brings the given address into the document, where it wins
    // over From.
    instructed.extract();
    EXPECT_EQ(dump(instructed.envelope()), "given@example.org");
}

} // namespace
