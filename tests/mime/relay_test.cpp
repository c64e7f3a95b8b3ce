// Relaying keeps mail intact: each message is parsed, fixed and written for a 7-bit and
// an 8-bit next hop, and Python's email package reads the original and what we wrote:
// every header field, part, attachment name and decoded body it saw before it must see
// after. The cases are a table of the shapes that broke mail, and a corpus of
// real-world-shaped messages in tests/mime/corpus.
#include <gtest/gtest.h>
#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "feed.h"
#include "fixture.h"
#include "mime/filter/sinks.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {

struct Case {
    std::string name;
    std::string message;
};

std::string hex(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

using Testing::crlf;

// the text of every leaf that is written as it is held, line ends as written
void unchangedBodies(Object const& object, std::vector<std::string>* bodies) {
    if (object.header().multipart()) {
        for (auto const& part : object.body().list()) unchangedBodies(*part, bodies);
        return;
    }
    if (!object.body().translated() && object.body().size() > 0) bodies->push_back(crlf(object.body().str()));
}

// What Python sees in a message, one line per item, compared between the original and
// the relayed text. Header values are compared unfolded with runs of blanks as one
// (folding may change them); the content fields by their parsed parameters.
std::string const program = R"PY(
import sys, email, email.policy, email.utils
def text(value):
    return ' '.join(str(value).encode('utf-8', 'surrogateescape').decode('utf-8', 'replace').split())
def payload(part):
    data = part.get_payload(decode=True) or b''
    return data.replace(b'\r\n', b'\n').rstrip(b'\n').hex()
def summary(raw):
    out = []
    m = email.message_from_bytes(raw, policy=email.policy.default)
    for part in m.walk():
        for name, value in part.items():
            lower = name.lower()
            if lower in ('content-type', 'content-disposition', 'content-transfer-encoding'):
                continue
            try:
                out.append('h %s: %s' % (lower, text(value)))
            except Exception as e:
                out.append('h %s: <%s>' % (lower, type(e).__name__))
        params = [(k.lower(), text(email.utils.collapse_rfc2231_value(v))) for k, v in (part.get_params() or [])[1:]]
        out.append('t %s %s' % (part.get_content_type(), sorted(params)))
        out.append('f %s' % text(part.get_filename()))
        if not part.is_multipart():
            out.append('b %s' % payload(part))
    return out
lines = sys.stdin.read().split()
for i in range(0, len(lines), 2):
    before = summary(bytes.fromhex(lines[i]))
    after = summary(bytes.fromhex(lines[i + 1]))
    if before == after:
        print('same')
    else:
        diff = [('-' + a, '+' + b) for a, b in zip(before, after) if a != b]
        print(('differs %d/%d %s' % (len(before), len(after), repr(diff[:3]))).replace('\n', ' '))
)PY";

// relays every case for both hops and has Python compare; checks the wire form here
void relay(std::vector<Case> const& cases) {
    std::string input;
    std::vector<std::string> labels;
    for (auto const& c : cases) {
        for (bool eightbit : {false, true}) {
            Capabilities const& hop = eightbit ? Capabilities::utf8() : Capabilities::standard();
            std::string label = c.name + (eightbit ? " (8-bit hop)" : " (7-bit hop)");
            Object object(c.message.data(), c.message.size());
            object.fix(hop);
            std::string out;
            {
                Tavolen::Filter::String sink(&out);
                object.encode(&sink, hop, true);
            }
            // no NUL byte, every line end is CR LF, no line passes 998 bytes, 7-bit means
            // ASCII only
            ASSERT_EQ(out.find('\0'), std::string::npos) << label;
            std::size_t start = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (out[i] == '\r') {
                    ASSERT_TRUE(i + 1 < out.size() && out[i + 1] == '\n') << label << ": bare CR at " << i;
                } else if (out[i] == '\n') {
                    ASSERT_TRUE(i > 0 && out[i - 1] == '\r') << label << ": bare LF at " << i;
                    EXPECT_LE(i - 1 - start, 998u) << label << ": long line at " << start;
                    start = i + 1;
                } else if (!eightbit) {
                    ASSERT_LT(static_cast<unsigned char>(out[i]), 0x80) << label << ": 8-bit byte at " << i;
                }
            }
            // a body that needed no repair keeps its bytes
            std::vector<std::string> bodies;
            unchangedBodies(object, &bodies);
            for (auto const& body : bodies) EXPECT_NE(out.find(body), std::string::npos) << label << "\n" << body;
            input += hex(c.message) + "\n" + hex(out) + "\n";
            labels.push_back(label);
        }
    }
    std::string output = FilterTest::pipe("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"", input);
    std::istringstream lines(output);
    std::string line;
    for (auto const& label : labels) {
        ASSERT_TRUE(std::getline(lines, line)) << "Python gave no answer for " << label << "\n" << output;
        EXPECT_EQ(line, "same") << label;
    }
}

std::string const head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n";
// a line of 8-bit text far past 998 bytes (Cyrillic in UTF-8: every byte 8-bit)
std::string const cyrillic = [] {
    std::string line;
    for (int i = 0; i < 700; ++i) line += "\xd0\x96";
    return line;
}();

} // namespace

TEST(Relay, TheShapesThatLostContentSurviveBothHops) {
    std::string const mixed = head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    std::vector<Case> cases = {
        {"unterminated multipart",
         mixed + "--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>last</p>\r\n"},
        {"unterminated, last delimiter opening", mixed + "--b\r\n\r\nonly\r\n--b\r\n"},
        {"blank before the colon", "From: a@example.org\r\nSubject : kept\r\nX-Mailer\t: old\r\n\r\nbody\r\n"},
        {"line without colon ends the header", "From: a@example.org\r\nno colon here\r\nX-After: body now\r\n\r\nb\r\n"},
        {"8-bit under a 7bit label",
         head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\nCaf\xc3\xa9\r\n"},
        {"8-bit without a label", head + "Content-Type: text/plain; charset=utf-8\r\n\r\nna\xc3\xafve\r\n"},
        {"bare UTF-8 attachment name",
         mixed + "--b\r\nContent-Type: text/plain; name=ci\xc3\xable.txt\r\nContent-Disposition: attachment; "
                 "filename=ci\xc3\xable.txt\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n"},
        {"base64 with a stray character and no padding",
         head + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVs\r\n.\r\nbG8gV29ybGQ\r\n"},
        {"encoded word without padding", "From: a@example.org\r\nSubject: =?utf-8?b?SGVsbG8gV29ybGQ?= gr\xc3\xbc\xc3\x9f\r\n\r\nb\r\n"},
        {"LF only", "From: a@example.org\nSubject: lf\nContent-Type: multipart/mixed; boundary=b\n\npre\n--b\n\none\n--b--\nepi\n"},
        {"delimiter inside a line", mixed + "--b\r\n\r\none x--b\r\nTo: not a header\r\n--b\r\n\r\ntwo\r\n--b--\r\n"},
        {"delimiter with padding", mixed + "--b \t\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--  \r\n"},
        {"long header line", "From: a@example.org\r\nReferences: " + std::string(1200, 'r') + " <" + std::string(1500, 'x') + "@example.org>\r\n\r\nb\r\n"},
        {"long body lines",
         head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + std::string(4096, 'w') + "\r\nend\r\n"},
        {"long body lines in a part",
         mixed + "--b\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + std::string(2000, 'v') + "\xc3\xa9\r\n--b--\r\n"},
        {"invalid quoted-printable escapes in a Subject",
         "From: a@example.org\r\nSubject: =?utf-8?q?50=ZZ_off=?= f\xc3\xbcr\r\n\r\nb\r\n"},
        {"invalid quoted-printable escapes in a body",
         head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ and =4\r\n"},
        {"raw 8-bit under a quoted-printable label",
         head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "Caf\xc3\xa9 =C3=A9\r\n" + std::string(1200, 'q') + "\r\n"},
        {"raw 8-bit under a base64 label",
         head + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "aGVs\xc3\xa9" "bG8=\r\n"},
        {"8-bit text with long lines",
         head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + cyrillic +
             "\r\n" + cyrillic + "\r\n"},
        {"nested multipart without delimiters",
         mixed + "--b\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\nno delimiter\r\n--b\r\n\r\nlast\r\n"
                 "--b--\r\n"},
        {"nested multipart reusing the outer boundary",
         mixed + "--b\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\ninner\r\n--b\r\n\r\nsecond\r\n"
                 "--b\r\nContent-Type: text/plain\r\n\r\nthird\r\n--b--\r\n"},
        {"NUL bytes in a text part", head + "Content-Type: text/plain\r\n\r\n" + std::string("one\0two\r\n\0\r\n", 12)},
        {"NUL bytes in parts",
         mixed + "--b\r\nContent-Transfer-Encoding: binary\r\n\r\n" + std::string("\0\xff\0\r\n", 6) +
             "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + std::string("raw\0 =41\r\n", 10) +
             "--b\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + std::string("caf\xc3\xa9\0\r\n", 8) + "--b--\r\n"},
    };
    relay(cases);
}

// What needs no conversion for a hop goes out byte for byte; what needs one that cannot
// be made (a signature over the bytes) is refused, never sent as it is.
TEST(Relay, ChangesNoByteItNeedNotChange) {
    std::string const mixed = head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    std::string const dkim = "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s; h=from; bh=x; b=y\r\n";
    std::string const noDelimiter =
        mixed + "--b\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\nno delimiter\r\n--b\r\n\r\nlast\r\n--b--\r\n";
    std::string const reused =
        mixed + "--b\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\ninner\r\n--b\r\n\r\nsecond\r\n"
                "--b--\r\n";
    // nested deeper than the parser cuts: the rest is kept whole and written as it stood
    std::string deep = head, tail;
    for (int i = 0; i < 70; ++i) {
        deep += "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\r\n\r\n--d" + std::to_string(i) + "\r\n";
        tail = "--d" + std::to_string(i) + "--\r\n" + tail;
    }
    deep += "\r\nleaf\r\n" + tail;
    std::string const eightbit = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
    struct {
        char const* name;
        std::string message;
        bool eightbitHop;
        bool fits;  // fix succeeds: the text is then written byte for byte unless a label changed
        char const* encoding;  // the body's label after fix (null: unchanged text expected)
    } cases[] = {
        {"nested multipart without delimiters", noDelimiter, false, true, nullptr},
        {"nested multipart without delimiters, signed", dkim + noDelimiter, false, true, nullptr},
        {"nested multipart reusing the outer boundary", reused, false, true, nullptr},
        {"nested multipart reusing the outer boundary, signed", dkim + reused, true, true, nullptr},
        {"nested past the depth limit", deep, false, true, nullptr},
        {"signed, 8-bit under a 7bit label", dkim + eightbit + "7bit\r\n\r\nCaf\xc3\xa9\r\n", false, false, nullptr},
        {"signed, 8-bit under a 7bit label, 8-bit hop", dkim + eightbit + "7bit\r\n\r\nCaf\xc3\xa9\r\n", true, true,
         nullptr},
        {"signed, raw 8-bit under quoted-printable", dkim + eightbit + "quoted-printable\r\n\r\nCaf\xc3\xa9\r\n", false,
         false, nullptr},
        {"signed, a 2000-byte line", dkim + eightbit + "7bit\r\n\r\n" + std::string(2000, 'x') + "\r\n", true, false,
         nullptr},
        {"x-uuencode with an 8-bit byte",
         head + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
                "begin 644 a\r\n#86)C\xe9\r\n`\r\nend\r\n",
         false, false, nullptr},
        {"x-uuencode with an 8-bit byte, 8-bit hop",
         head + "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
                "begin 644 a\r\n#86)C\xe9\r\n`\r\nend\r\n",
         true, true, nullptr},
        {"all 8-bit text with long lines", head + eightbit + "8bit\r\n\r\n" + cyrillic + "\r\n", false, true, "base64"},
        {"mostly ASCII text with an 8-bit byte", head + eightbit + "8bit\r\n\r\nna\xc3\xafve text\r\n", false, true,
         "quoted-printable"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Capabilities const& hop = c.eightbitHop ? Capabilities::utf8() : Capabilities::standard();
        Object object(c.message.data(), c.message.size());
        EXPECT_EQ(object.fix(hop), c.fits);
        std::string out;
        {
            Tavolen::Filter::String sink(&out);
            object.encode(&sink, hop, true);
        }
        if (!c.fits || !c.encoding) {
            // refused objects stay as they were
            EXPECT_EQ(hex(out), hex(c.message));
            continue;
        }
        Object const* leaf = &object;
        while (leaf->header().multipart()) leaf = leaf->body().list().front().get();
        EXPECT_EQ(leaf->header().get("content-transfer-encoding").str(), c.encoding);
    }
}

// A transfer encoding we do not know (a misspelt "7-bit", "plain", an x- name) names no
// conversion of the bytes we could make: the part is 7bit or 8bit by what it holds. It
// goes byte for byte wherever its bytes fit the hop; 8-bit text for a 7-bit hop, or a
// line past the limit, is encoded as an 8bit part is, and decodes to the same bytes,
// unless the label is a private encoding of its own (x-): relabelled, readers would get
// its text instead of what it encodes, so the part does not fit and stays as it is.
TEST(Relay, UnknownTransferEncodingGoesByItsBytes) {
    std::string const ascii = "plain text\r\n";
    std::string const eightbit = "na\xc3\xafve caf\xc3\xa9 text\r\n";
    std::string const longLine = std::string(1500, 'x') + "\r\n";
    struct Row {
        std::string label;
        std::string body;
        bool eightbitHop;
        char const* encoding;  // the label after fix; null: written byte for byte
        bool fits = true;
    };
    std::vector<Row> rows;
    for (char const* label : {"7-bit", "plain", "x-weird"}) {
        bool const own = label[0] == 'x';
        rows.push_back({label, ascii, false, nullptr});
        rows.push_back({label, ascii, true, nullptr});
        rows.push_back({label, eightbit, true, nullptr});
        rows.push_back({label, eightbit, false, own ? nullptr : "quoted-printable", !own});
    }
    rows.push_back({"plain", cyrillic + "\r\n", false, "base64"});
    rows.push_back({"plain", longLine, true, "quoted-printable"});
    rows.push_back({"x-weird", longLine, true, nullptr, false});
    rows.push_back({"X-Uuencode", eightbit, false, nullptr, false});
    auto message = [](std::string const& label, std::string const& body) {
        return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " + label + "\r\n\r\n" +
               body;
    };
    for (auto const& row : rows) {
        std::string const text = message(row.label, row.body);
        SCOPED_TRACE(row.label + (row.body == ascii ? ", ASCII" : row.body == eightbit ? ", 8-bit" : row.body == longLine ? ", long line" : ", 8-bit long line") +
                     (row.eightbitHop ? ", 8-bit hop" : ", 7-bit hop"));
        Capabilities const& hop = row.eightbitHop ? Capabilities::utf8() : Capabilities::standard();
        Object object(text.data(), text.size());
        EXPECT_EQ(object.fix(hop), row.fits);
        std::string out;
        {
            Tavolen::Filter::String sink(&out);
            object.encode(&sink, hop, true);
        }
        if (!row.encoding) {
            EXPECT_EQ(hex(out), hex(text));
            continue;
        }
        EXPECT_EQ(object.header().get("content-transfer-encoding").str(), row.encoding);
        for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2)
            EXPECT_LE(end - at, 998u);
        if (!row.eightbitHop) {
            auto high = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
            EXPECT_EQ(std::count_if(out.begin(), out.end(), high), 0);
        }
        Object sent(out.data(), out.size());
        std::string decoded;
        {
            Tavolen::Filter::String sink(&decoded);
            sent.body().decode(&sink);
        }
        // the same text, its line ends as a reader takes them
        auto lines = [](std::string text) {
            for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            return hex(text);
        };
        EXPECT_EQ(lines(decoded), lines(row.body));
    }
    // what a reader sees before and after, also for such parts inside a multipart, on
    // both hops
    std::string const mixed = head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7-bit\r\n\r\n" +
                              eightbit + "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                                         "Content-Transfer-Encoding: plain\r\n\r\nd\xe9j\xe0 vu\r\n--b--\r\n";
    relay({{"7-bit, 8-bit text", message("7-bit", eightbit)},
           {"plain, 8-bit text", message("plain", eightbit)},
           {"7-bit and plain parts", mixed}});
}

// A header that the writer would have to change for the hop (8-bit text for a 7-bit hop,
// a line over the limit) breaks a signature as a re-encoded body does: a signed message
// is refused, an unsigned one is re-encoded; what needs no change goes byte for byte.
TEST(Relay, SignedHeadersAreNeverWrittenAgain) {
    std::string const dkim = "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s; h=from:subject; bh=x; b=y\r\n";
    std::string const eightbit = "Subject: Caf\xc3\xa9\r\n";
    std::string const longLine = "X-Long: " + std::string(1200, 'l') + "\r\n";
    std::string const body = "\r\nplain text\r\n";
    std::string const part = head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                    "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"Caf\xc3\xa9\"\r\n"
                                    "\r\nplain\r\n--b--\r\n";
    struct {
        char const* name;
        std::string message;
        bool eightbitHop;
        bool fits;
        bool same;  // written byte for byte
    } cases[] = {
        {"signed, 8-bit subject, 7-bit hop", dkim + eightbit + head + body, false, false, false},
        {"signed, 8-bit subject, 8-bit hop", dkim + eightbit + head + body, true, true, true},
        {"signed, a 1200-byte header line", dkim + longLine + head + body, true, false, false},
        {"signed, 8-bit text in a part's header, 7-bit hop", dkim + part, false, false, false},
        {"signed, 8-bit text in a part's header, 8-bit hop", dkim + part, true, true, true},
        {"signed, ASCII header, 7-bit hop", dkim + head + body, false, true, true},
        {"unsigned, 8-bit subject, 7-bit hop", eightbit + head + body, false, true, false},
        {"unsigned, a 1200-byte header line", longLine + head + body, true, true, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Capabilities const& hop = c.eightbitHop ? Capabilities::utf8() : Capabilities::standard();
        Object object(c.message.data(), c.message.size());
        EXPECT_EQ(object.fix(hop), c.fits);
        if (!c.fits) continue;
        std::string out;
        {
            Tavolen::Filter::String sink(&out);
            object.encode(&sink, hop, true);
        }
        if (c.same) EXPECT_EQ(hex(out), hex(c.message));
        else EXPECT_NE(out, c.message);
        // what goes fits the hop
        if (!c.eightbitHop) {
            for (unsigned char byte : out) EXPECT_LT(byte, 0x80);
        }
        for (std::size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2)
            EXPECT_LE(end - at, 998u);
    }
}

TEST(Relay, CorpusOfRealWorldShapes) {
    std::string const dir = MIME_CORPUS;
    std::vector<Case> cases;
    if (DIR* handle = opendir(dir.c_str())) {
        while (dirent* entry = readdir(handle)) {
            std::string name = entry->d_name;
            if (name.size() < 4 || name.substr(name.size() - 4) != ".eml") continue;
            std::ifstream file(dir + "/" + name, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            cases.push_back({name, text.str()});
        }
        closedir(handle);
    }
    std::sort(cases.begin(), cases.end(), [](Case const& a, Case const& b) { return a.name < b.name; });
    ASSERT_GE(cases.size(), 30u);
    relay(cases);
}
