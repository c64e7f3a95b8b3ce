// Writing header lines and whole messages for a hop: encoded words, folding, the
// re-encoding table, and a corpus that Python reads back to the original content.
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include "feed.h"
#include "mime/filter/headerwords.h"
#include "mime/filter/sinks.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {

std::string line(std::string const& text, Capabilities const& capabilities) {
    Line parsed(text.data(), text.size());
    std::string out;
    Tavolen::Filter::String sink(&out);
    parsed.encode(&sink, capabilities, false);
    return out;
}

std::string write(Object const& object, Capabilities const& capabilities) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    object.encode(&sink, capabilities, false);
    return out;
}

// Lengths leave out the CR LF, and a bare CR or LF does not end a line here.
void expectLines(std::string const& text, std::size_t limit) {
    for (std::size_t start = 0, end; start < text.size(); start = end + 2) {
        end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, limit) << text;
    }
}

std::string hex(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps the index in range: 0xC3 gives 12 and 3, so "c3", where a signed char
    // would give a negative index.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

// Neighbouring words that need encoding share one encoded word, with "_" for the blank. In the
// x-unknown row the first line is 77 characters long; six more for "=C3=9F" would pass 78, so the
// word is split between two characters. Readers drop the fold between adjacent encoded words and
// see one word again. Literals such as "\x9f" "e" are split because the hex escape would take in
// the "e".
TEST(HeaderEncoding, LinesForASevenBitHop) {
    auto const& standard = Capabilities::standard();
    struct Row {
        std::string input, expected;
    } rows[] = {
        {"Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n", "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"},
        {"Subject: Viele Gr\xc3\xbc\xc3\x9f" "e aus Berlin\r\n", "Subject: Viele =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin\r\n"},
        {"Subject: Gr\xc3\xbc\xc3\x9f" "e \xc3\xa0 tous\r\n", "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_=C3=A0?= tous\r\n"},
        {"Subject: =?iso-8859-1?q?caf=E9?= und Gr\xc3\xbc\xc3\x9f" "e\r\n",
         "Subject: =?utf-8?q?caf=C3=A9?= und =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"},
        // a word in a charset nothing converts is kept as it stood
        {"Subject: =?x-unknown?q?abc?= und Gr\xc3\xbc\xc3\x9f" "e\r\n",
         "Subject: =?utf-8?q?=3D=3Fx-unknown=3Fq=3Fabc=3F=3D?= und =?utf-8?q?Gr=C3=BC?=\r\n =?utf-8?q?=C3=9Fe?=\r\n"},
        {"Subject: plain =?utf-8?q?=C3=A9?=\r\n", "Subject: plain =?utf-8?q?=C3=A9?=\r\n"},
        {"X-Note: caf\xc3\xa9\r\n", "X-Note: =?utf-8?q?caf=C3=A9?=\r\n"},
        {"From: J\xc3\xb6rg <j@example.org>\r\n", "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\r\n"},
        // 8-bit text that no field class takes still goes as encoded words
        {"From: not an (address \xc3\xa9\r\n", "From: not an (address =?utf-8?q?=C3=A9?=\r\n"},
        {"Content-ID: <part1.msg> caf\xc3\xa9\r\n", "Content-ID: <part1.msg>\r\n"},
        {"Content-ID: part1 caf\xc3\xa9\r\n", "Content-ID: part1 =?utf-8?q?caf=C3=A9?=\r\n"},
        {"Comments: caf\xc3\xa9   au lait\r\n", "Comments: =?utf-8?q?caf=C3=A9?= au lait\r\n"},
        {"Subject: unchanged   ascii\n", "Subject: unchanged   ascii\r\n"},
    };
    for (auto const& row : rows) EXPECT_EQ(line(row.input, standard), row.expected) << row.input;
    EXPECT_EQ(line("Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n", Capabilities::utf8()), "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n");
}

TEST(HeaderEncoding, LongWordsBecomeEncodedWordsThatNeverSplitACharacter) {
    // A word of 100 characters has no blank to fold at, so it has to become encoded words to keep
    // lines within 78.
    std::string word(100, 'w');
    std::string out = line("Subject: caf\xc3\xa9 " + word + "\r\n", Capabilities::standard());
    expectLines(out, 78);
    std::string euros;
    // Each sign takes nine characters as =E2=82=AC, and an encoded word of 75 has 75 - 12 = 63
    // left for text, so at most seven fit and the 40 need several words.
    for (int i = 0; i < 40; ++i) euros += "\xe2\x82\xac";
    out = line("Subject: " + euros + "\r\n", Capabilities::standard());
    expectLines(out, 78);
    // every encoded word holds whole characters: each ends with a complete =E2=82=AC
    for (std::size_t at = 0; (at = out.find("=?utf-8?q?", at)) != std::string::npos; ++at) {
        // The search begins after the ten characters of "=?utf-8?q?", as the last "?" of that
        // opening and the "=" of the first escape would also match "?=".
        std::size_t end = out.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 75u);
        EXPECT_EQ((end - at - 10) % 9, 0u) << out;  // whole =E2=82=AC characters only
    }
    std::string decoded;
    {
        Tavolen::Filter::String sink(&decoded);
        Tavolen::Filter::MimeHeaderDecode decoder("utf-8", &sink);
        // Cuts off the nine characters of "Subject: " and the closing CR LF: 9 + 2 = 11. Folds
        // inside the value stay, and the decoder has to drop them between encoded words.
        std::string value = out.substr(9, out.size() - 11);
        decoder.process(value.data(), value.size(), false);
    }
    EXPECT_EQ(decoded, euros);
}

// "_" is a blank and "=00" a real zero byte, but an "=" without two hex digits stays as text, so
// "100=ZZ_off=" reads "100=ZZ off=".
TEST(HeaderEncoding, EncodedWordsDecodeUnpaddedBase64AndKeepInvalidEscapes) {
    struct Row {
        std::string input, expected;
    } rows[] = {
        {"=?utf-8?b?SGVsbG8gV29ybGQ?=", "Hello World"},
        {"=?utf-8?B?SGVsbG8gV29ybGQ=?=", "Hello World"},
        {"=?utf-8?q?a=00b?=", std::string("a") + '\0' + "b"},
        {"=?utf-8?q?100=ZZ_off=?=", "100=ZZ off="},
        {"=?utf-8?q?=4?=", "=4"},
    };
    for (auto const& row : rows) {
        std::string decoded;
        {
            Tavolen::Filter::String sink(&decoded);
            Tavolen::Filter::MimeHeaderDecode decoder("utf-8", &sink);
            decoder.process(row.input.data(), row.input.size(), false);
        }
        EXPECT_EQ(decoded, row.expected) << row.input;
    }
}

// A four-byte character takes twelve characters as escapes, and "=?utf-8?q?" with "?=" another
// twelve; the blank that starts a folded line makes it 25. A limit of 24 is therefore refused by
// the constructor, and at 25 each line holds one character.
TEST(HeaderEncoding, EncoderNeedsRoomForOneCharacter) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    EXPECT_THROW(Tavolen::Filter::MimeHeaderEncode(0, 24, Tavolen::Filter::MimeHeaderEncoding::Text, &sink),
                 std::invalid_argument);
    {
        Tavolen::Filter::MimeHeaderEncode encoder(0, 25, Tavolen::Filter::MimeHeaderEncoding::Text, &sink);
        encoder.process("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", false);
    }
    EXPECT_EQ(out, "=?utf-8?q?=F0=9F=98=80?=\r\n =?utf-8?q?=F0=9F=98=80?=");
}

// A field such as Foo accepts any text. An empty group will do for To, and From takes a list of
// addresses where Sender takes only one.
TEST(HeaderEncoding, ValidityOfLines) {
    struct Row {
        std::string line;
        bool valid;
    } rows[] = {
        {"Content-Transfer-Encoding: foo\r\n", false}, {"Content-Transfer-Encoding: base64\r\n", true},
        {"Foo: anything\r\n", true},                  {"Content-Type: text\r\n", false},
        {"Content-ID: <a@b>\r\n", true},              {"Content-ID: a@b\r\n", false},
        {"From: a@example.org, B <b@example.org>\r\n", true}, {"From: nobody\r\n", false},
        {"To: undisclosed-recipients:;\r\n", true},   {"Sender: a@b, c@d\r\n", false},
    };
    for (auto const& row : rows) EXPECT_EQ(Line(row.line.data(), row.line.size()).valid(), row.valid) << row.line;
}

// A value that parses is stored in a canonical ASCII form, with the domain in its xn-- form; one
// that does not is kept as text.
TEST(HeaderEncoding, SetStoresFieldsCanonicallyAndNonAddressesAsText) {
    Header header;
    header.set("To", "Someone   <a@b\xc3\xbc" "cher.example>,b@example.org");
    EXPECT_EQ(header.get("to").str(), "Someone <a@xn--bcher-kva.example>, b@example.org");
    header.set("To", "this is no address list");
    EXPECT_EQ(header.get("to").str(), "this is no address list");
    header.set("From", "J\xc3\xb6rg <j@example.org>");
    EXPECT_EQ(header.get("from").str(), "=?utf-8?q?J=C3=B6rg?= <j@example.org>");
    header.set("content-disposition", "attachment; filename=\"\xc3\x89t\xc3\xa9.txt\"");
    // Index 2 also shows that the second set of To replaced the first: only To and From come
    // before this field.
    EXPECT_EQ(header[2].key().str(), "Content-Disposition");
    EXPECT_EQ(header.get("content-disposition").str(), "attachment; filename*=utf-8''%c3%89t%c3%a9.txt");
    header.set("Content-Disposition", "attachment; filename=\"a  b.txt\"");
    Value const& value = header.get("content-disposition");
    EXPECT_EQ(ContentDisposition(value.data(), value.size()).params().get("filename"), "a  b.txt");
}

namespace {

struct Sample {
    std::string message;
    std::vector<std::string> subjects;  // the decoded Subject of every part, depth first
    std::vector<std::string> bodies;    // the decoded body of every leaf, depth first
};

std::string randomText(std::mt19937& random, std::size_t length) {
    static char const* pieces[] = {"a", "b", " ", "\xc3\xa9", "\xe2\x82\xac", "\r\n", ".", "=", "\t", "longword"};
    std::string text;
    while (text.size() < length) text += pieces[random() % 10];
    return text;
}

} // namespace

// Each message is parsed, changed by fix(), written by encode() and handed to Python as a line of
// hex. What Python reads as subject, sender name and bodies is compared with the values noted
// while the message was built.
TEST(MessageEncoding, PythonReadsWhatWeWriteForASevenBitHop) {
    std::mt19937 random(9);
    std::vector<Sample> samples;
    for (int i = 0; i < 16; ++i) {
        Sample sample;
        // The run of "x" grows from 1 to 76 characters, so that folding is met at different points
        // of the subject.
        std::string subject = "Subject " + std::to_string(i) + " gr\xc3\xbc\xc3\x9f" "e " + std::string(i * 5 + 1, 'x') + " \xe2\x82\xac";
        std::string header = "From: J\xc3\xb6rg <j@example.org>\r\nTo: a@b\xc3\xbc" "cher.example\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n";
        // Builds one part and, as a side effect, notes its body in sample.bodies, so calls must
        // follow the order of the parts in the message.
        auto leaf = [&](std::string const& encoding) {
            std::string body = randomText(random, 50 + random() % 300);
            if (encoding == "binary") body += std::string("\x00\xff\x01", 3);
            // the body as Python will report it: line ends as CR LF
            std::string expected;
            for (std::size_t k = 0; k < body.size(); ++k) expected += body[k];
            sample.bodies.push_back(expected);
            return "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
        };
        if (i % 3 == 2) {
            // The two calls stand in separate statements because their order within one +
            // expression is unspecified, and both the random text and the order of bodies depend
            // on it.
            std::string first = leaf("8bit");
            std::string second = leaf("binary");
            sample.message = header + "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\n" + first +
                             "\r\n--sep\r\n" + second + "\r\n--sep--\r\n";
        } else {
            sample.message = header + leaf(i % 3 == 0 ? "8bit" : "binary");
        }
        sample.subjects.push_back(subject);
        samples.push_back(sample);
    }
    std::string input;
    std::vector<std::string> written;
    for (auto const& sample : samples) {
        Object object(sample.message.data(), sample.message.size());
        ASSERT_TRUE(object.fix(Capabilities::standard()));
        std::string out = write(object, Capabilities::standard());
        // With a plain char that is signed, a byte above 0x7F would be negative and pass the
        // check.
        for (unsigned char c : out) ASSERT_LT(c, 0x80) << out;
        expectLines(out, 998);
        // header lines fold at 78 where words allow
        expectLines(out.substr(0, out.find("\r\n\r\n")), 78);
        written.push_back(out);
        // Hex turns a message with line breaks and zero bytes into one word, so split() in the
        // program gets exactly one item per message.
        input += hex(out) + "\n";
    }
    std::string program =
        "import sys, email, email.policy\n"
        "for line in sys.stdin.read().split():\n"
        "    m = email.message_from_bytes(bytes.fromhex(line), policy=email.policy.default)\n"
        "    print(str(m['subject']).encode().hex())\n"
        "    print(m['from'].addresses[0].display_name.encode().hex())\n"
        "    for p in m.walk():\n"
        "        if not p.is_multipart(): print(p.get_payload(decode=True).hex())\n"
        "    print('--')\n";
    // The program contains single quotes, so a here-document with a quoted delimiter passes it
    // unchanged; standard input stays free for the messages.
    std::string output = FilterTest::pipe("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"", input);
    std::istringstream lines(output);
    auto unhex = [](std::string const& text) {
        std::string out;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += char(std::stoi(text.substr(i, 2), nullptr, 16));
        return out;
    };
    // For each message the program prints subject, name, a line for each leaf and "--", which
    // cannot be hex; the reads below follow that order.
    for (std::size_t s = 0; s < samples.size(); ++s) {
        std::string subject, from, body;
        ASSERT_TRUE(std::getline(lines, subject));
        ASSERT_TRUE(std::getline(lines, from));
        EXPECT_EQ(unhex(subject), samples[s].subjects[0]) << written[s];
        EXPECT_EQ(unhex(from), "J\xc3\xb6rg") << written[s];
        std::vector<std::string> bodies;
        while (std::getline(lines, body) && body != "--") bodies.push_back(unhex(body));
        ASSERT_EQ(bodies.size(), samples[s].bodies.size()) << written[s];
        for (std::size_t b = 0; b < bodies.size(); ++b) {
            // quoted-printable restores the bytes with LF line ends; base64 restores them
            // exactly (binary gains nothing but a CR LF on the way)
            std::string original = samples[s].bodies[b];
            std::string got = bodies[b];
            std::string lf;
            // lf is the original with each CR LF or lone CR turned into LF. For "a\r\nb" the check
            // accepts that text or "a\nb", either with a CR LF added, and "a\nb" also with an LF.
            for (std::size_t k = 0; k < original.size(); ++k) {
                if (original[k] == '\r' && k + 1 < original.size() && original[k + 1] == '\n') continue;
                lf += original[k] == '\r' ? '\n' : original[k];
            }
            bool same = got == original || got == lf || got == original + "\r\n" || got == lf + "\n" || got == lf + "\r\n";
            EXPECT_TRUE(same) << "part " << b << "\n" << hex(got) << "\n" << hex(lf) << "\n" << hex(original);
        }
    }
}
