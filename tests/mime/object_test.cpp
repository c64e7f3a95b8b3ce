// The object tree: cutting multipart bodies, building and sharing parts, writing them
// back, transport encoding for a hop, and a corpus read the same way by Python.
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include "feed.h"
#include "mime/filter/sinks.h"
#include "mime/address.h"
#include "mime/object.h"
#include "mime/scan.h"
#include "mime/values.h"

using namespace Tavolen::Mime;

namespace {

std::string write(Encodable const& value, Capabilities const& capabilities) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    value.encode(&sink, capabilities, false);
    return out;
}

std::string hex(std::string const& text) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(Object, CutsPreamblePartsAndEpilogue) {
    std::string message =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "pre\r\n--b\r\nSubject: p\r\n\r\nx\r\n--b--\r\npost";
    Object object(message.data(), message.size());
    Body const& body = object.body();
    EXPECT_EQ(body.preamble().str(), "pre\r\n");
    EXPECT_EQ(body.preamble().boundary().str(), "--b\r\n");
    ASSERT_EQ(body.parts(), 1u);
    Object const& part = *body.begin();
    EXPECT_EQ(part.header().get("subject").str(), "p");
    EXPECT_EQ(part.body().str(), "x\r\n");
    EXPECT_EQ(part.boundary().str(), "--b--\r\n");
    EXPECT_EQ(body.epilogue().str(), "post");
    // written back unchanged (the epilogue gains its line end)
    EXPECT_EQ(write(object, Capabilities::standard()), message + "\r\n");
}

TEST(Object, DelimiterCandidates) {
    auto cut = [](std::string const& body) {
        std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + body;
        Object object(message.data(), message.size());
        std::string shape = "pre=" + object.body().preamble().str() + "|";
        for (auto it = object.body().begin(); it != object.body().end(); ++it) shape += "part=" + it->body().str() + "|";
        if (object.body().hasEpilogue()) shape += "epi=" + object.body().epilogue().str();
        return shape;
    };
    // blanks after a delimiter are transport padding; a delimiter text inside a line
    // or followed by other bytes is content
    EXPECT_EQ(cut("a\r\n--b \t\r\nx\r\n--b\r\n\r\ny\r\n--b--  \r\n"), "pre=a\r\n|part=x\r\n|part=y\r\n|");
    EXPECT_EQ(cut("a--bx--b\n\nz\n--b--\n"), "pre=a--bx--b\n\nz\n|");
    EXPECT_EQ(cut("a\r\n--b\r\n\r\none x--b\r\nTo: y\r\n--b--\r\n"), "pre=a\r\n|part=one x--b\r\nTo: y\r\n|");
    EXPECT_EQ(cut("a\r\n--bc\r\n--b-\r\n--b\r\n\r\nz\r\n--b--\r\n"), "pre=a\r\n--bc\r\n--b-\r\n|part=z\r\n|");
    // text after a closing delimiter is the epilogue, delimiters or not
    EXPECT_EQ(cut("a\r\n--b\r\n\r\nx\r\n--b--\r\n--b\r\n\r\ny\r\n"), "pre=a\r\n|part=x\r\n|epi=--b\r\n\r\ny\r\n");
    EXPECT_EQ(cut("a\r\n--b--\r\nafter"), "pre=a\r\n|epi=after");
    EXPECT_EQ(cut("no delimiter here"), "pre=no delimiter here|");
    // a last part without a closing delimiter stays a part
    EXPECT_EQ(cut("a\r\n--b\r\n\r\nlast part without end"), "pre=a\r\n|part=last part without end|");
    // an empty part between two delimiter lines is kept as an empty part
    EXPECT_EQ(cut("a\r\n--b\r\n--b\r\n\r\ny\r\n--b--\r\n"), "pre=a\r\n|part=|part=y\r\n|");
    // the delimiter as the very last bytes
    EXPECT_EQ(cut("a\r\n--b\r\n\r\ny\r\n--b"), "pre=a\r\n|part=y\r\n|part=|");
    EXPECT_EQ(cut("a\r\n--b\r\n\r\ny\r\n--b--"), "pre=a\r\n|part=y\r\n|");
    std::string noBoundaryLine = "Content-Type: multipart/mixed; boundary=b\r\n\r\nnothing";
    EXPECT_EQ(Object(noBoundaryLine.data(), noBoundaryLine.size()).body().preamble().boundary().size(), 0u);
}

TEST(Object, DeepNestingStopsCuttingAtTheBound) {
    std::string message;
    int const depth = 100000;
    for (int i = 0; i < depth; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "x\r\n\r\n--b" + std::to_string(i) + "x\r\n";
    message += "\r\ninnermost\r\n";
    for (int i = depth; i-- > 0;) message += "--b" + std::to_string(i) + "x--\r\n";
    Object object(message.data(), message.size());
    int levels = 0;
    Object const* current = &object;
    while (current->body().parts() == 1) {
        current = &*current->body().begin();
        ++levels;
    }
    EXPECT_EQ(levels, maximumDepth);
    // the rest is kept whole as the preamble of the deepest cut level
    EXPECT_NE(current->body().preamble().str().find("innermost"), std::string::npos);
}

TEST(Object, DelimiterLinesAreRewrittenForTheirPlace) {
    // the stored closing line of the first part becomes an opening line when another
    // part follows; the last part's stored opening line becomes the closing one
    std::string message =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\n\r\none\r\n--b--\r\n";
    Object object(message.data(), message.size());
    std::string other = "Subject: two\r\n\r\ntwo\r\n";
    object.body().append(Object(other.data(), other.size()));
    EXPECT_EQ(write(object, Capabilities::utf8()),
              "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\nSubject: two\r\n\r\ntwo\r\n--b--\r\n");
    std::string none = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    Object empty(none.data(), none.size());
    empty.body().preamble("intro");
    EXPECT_EQ(write(empty, Capabilities::utf8()), none + "intro\r\n--b--\r\n");
}

TEST(Object, BodiesAreBuiltChangedAndShared) {
    std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nSubject: p\r\n\r\nx\r\n--b--\r\n";
    Object object(message.data(), message.size());
    Object copy(object);
    copy.body().begin()->header().set("Subject", "changed");
    EXPECT_EQ(object.body().begin()->header().get("subject").str(), "changed");
    EXPECT_EQ(copy.boundary().size(), 0u);

    Body& body = object.body();
    body.preamble("p");
    EXPECT_TRUE(body.hasPreamble());
    body.preamble(static_cast<char const*>(nullptr));
    EXPECT_EQ(&body.preamble(), &empty_preamble());
    body.remove([](std::shared_ptr<Object> const&) { return true; });
    EXPECT_EQ(body.parts(), 0u);

    std::string broken = "Content-Type: multipart/mixed\r\n\r\ntext";
    EXPECT_FALSE(Object(broken.data(), broken.size()).body().valid());
    EXPECT_TRUE(Object(message.data(), message.size()).body().valid());
    std::string single = "Subject: x\r\n\r\ntext";
    EXPECT_TRUE(Object(single.data(), single.size()).body().valid());

    Object fresh{Body(nullptr, "", 0)};
    EXPECT_TRUE(fresh.body().empty());
    fresh.body().preamble("", 0);
    EXPECT_FALSE(fresh.body().empty());
    fresh.body().assign("data", 4, ContentTransferEncoding(ContentTransferEncoding::Binary));
    EXPECT_EQ(fresh.body().str(), "data");
    EXPECT_FALSE(fresh.body().hasPreamble());
}

// A NUL byte goes raw to no hop: a part holding one is encoded (base64 for data, for
// text quoted-printable with its line breaks), one in a header or outside the parts
// cannot be, nor under a signature
TEST(Object, NulBytesAreEncodedOrTheObjectDoesNotFit) {
    std::string const mixed = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    struct {
        char const* name;
        std::string text;
        bool fits;
        char const* encoding;  // the leaf's label after fix
    } cases[] = {
        {"data", "Content-Type: application/octet-stream\r\n\r\n" + std::string("a\0b\r\n", 5), true, "base64"},
        {"binary label", "Content-Transfer-Encoding: binary\r\nContent-Type: image/png\r\n\r\n" + std::string("\0\r\n", 3), true,
         "base64"},
        {"text", "Content-Type: text/plain\r\n\r\n" + std::string("line\0one\r\ntwo\r\n", 15), true, "quoted-printable"},
        {"raw under quoted-printable", "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + std::string("a\0=41\r\n", 7), true,
         "quoted-printable"},
        {"header field", std::string("Subject: a\0b\r\n\r\nbody\r\n", 22), false, nullptr},
        {"part's header field", mixed + "--b\r\n" + std::string("X-Name: a\0b\r\n", 13) + "\r\nx\r\n--b--\r\n", false, nullptr},
        {"epilogue", mixed + "--b\r\n\r\nx\r\n--b--\r\n" + std::string("\0\r\n", 3), false, nullptr},
        {"signed", "DKIM-Signature: v=1\r\n\r\n" + std::string("a\0b\r\n", 5), false, nullptr},
    };
    for (auto const& c : cases)
        for (Capabilities const* hop : {&Capabilities::standard(), &Capabilities::utf8()}) {
            SCOPED_TRACE(std::string(c.name) + (hop == &Capabilities::utf8() ? ", 8-bit hop" : ", 7-bit hop"));
            Object object(c.text.data(), c.text.size());
            EXPECT_EQ(object.fix(*hop), c.fits);
            if (!c.fits) continue;
            std::string const out = write(object, *hop);
            EXPECT_EQ(out.find('\0'), std::string::npos);
            EXPECT_EQ(object.header().get("content-transfer-encoding").str(), c.encoding);
            // every byte decodes back
            Object sent(out.data(), out.size());
            std::string decoded, original;
            {
                Tavolen::Filter::String sink(&decoded);
                sent.body().decode(&sink);
                Tavolen::Filter::String again(&original);
                Object(c.text.data(), c.text.size()).body().decode(&again);
            }
            EXPECT_EQ(decoded, original);
        }
}

// A part of a multipart re-encoded for the hop keeps its bytes exactly: the line end
// before the next delimiter is the delimiter's, not the part's, and a text's own last
// line break stays the text's
TEST(Object, ReEncodedPartsKeepTheirBytes) {
    std::string const text = "caf\xc3\xa9 one\r\ntwo\r\n";    // ends with its own line break
    std::string const data = std::string("\x01\xff\0end", 6);  // ends without one
    std::string const message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                                text + "\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Transfer-Encoding: binary\r\n\r\n" + data + "\r\n--b--\r\n";
    for (Capabilities const* hop : {&Capabilities::standard(), &Capabilities::utf8()}) {
        Object object(message.data(), message.size());
        ASSERT_TRUE(object.fix(*hop));
        std::string const out = write(object, *hop);
        Object sent(out.data(), out.size());
        std::vector<std::string> bodies;
        for (auto const& part : sent.body().list()) {
            std::string decoded;
            {
                Tavolen::Filter::String sink(&decoded);
                part->body().decode(&sink);
            }
            // the delimiter's line end, as a parser leaves it with the body
            if (part->header().get("content-transfer-encoding").str() != "base64" && decoded.size() >= 2 &&
                decoded.compare(decoded.size() - 2, 2, "\r\n") == 0)
                decoded.resize(decoded.size() - 2);
            bodies.push_back(decoded);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{text, data})) << out;
    }
}

TEST(Object, FixForASevenBitHop) {
    std::string eightbit = "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f" "e\nline two\n";
    Object object(eightbit.data(), eightbit.size());
    EXPECT_FALSE(object.encodable(Capabilities::standard()));
    EXPECT_TRUE(object.encodable(Capabilities::utf8()));
    EXPECT_TRUE(object.fix(Capabilities::standard()));
    EXPECT_EQ(object.header().get("content-transfer-encoding").str(), "quoted-printable");
    EXPECT_EQ(write(object, Capabilities::standard()),
              "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe\r\nline two\r\n");

    std::string signed_ = "DKIM-Signature: v=1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xc3\xa9\r\n";
    Object withSignature(signed_.data(), signed_.size());
    EXPECT_FALSE(withSignature.fix(Capabilities::standard()));
    EXPECT_EQ(withSignature.header().get("content-transfer-encoding").str(), "8bit");

    std::string binary = "Content-Transfer-Encoding: binary\r\n\r\n" + std::string(100, '\xff');
    Object bin(binary.data(), binary.size());
    EXPECT_TRUE(bin.fix(Capabilities::standard()));
    std::string out = write(bin, Capabilities::standard());
    std::string encoded = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(encoded.substr(0, 78).size(), 78u);
    EXPECT_EQ(encoded.substr(76, 2), "\r\n");
    EXPECT_EQ(encoded.substr(encoded.size() - 2), "\r\n");
    EXPECT_EQ(FilterTest::pipe("tr -d '\\r' | base64 -d", encoded), std::string(100, '\xff'));

    // the bytes decide, not the label: a 7bit (or missing) label over 8-bit bytes is
    // re-encoded for a 7-bit hop and left alone for an 8-bit one
    for (std::string label : {"Content-Transfer-Encoding: 7bit\r\n", ""}) {
        std::string mislabelled = "Subject: s\r\n" + label + "\r\n\xc3\xa9\r\n";
        Object seven(mislabelled.data(), mislabelled.size());
        EXPECT_TRUE(seven.encodable(Capabilities::utf8()));
        EXPECT_FALSE(seven.encodable(Capabilities::standard()));
        EXPECT_TRUE(seven.fix(Capabilities::standard()));
        EXPECT_EQ(seven.header().get("content-transfer-encoding").str(), "quoted-printable");
        std::string out = write(seven, Capabilities::standard());
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "=C3=A9\r\n");
    }

    std::string mixed =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Transfer-Encoding: 8bit\r\n\r\n\xc3\xa9\r\n"
        "--b\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain\r\n--b--\r\n";
    Object multi(mixed.data(), mixed.size());
    EXPECT_TRUE(multi.fix(Capabilities::standard()));
    auto it = multi.body().begin();
    EXPECT_EQ(it->header().get("content-transfer-encoding").str(), "quoted-printable");
    ++it;
    EXPECT_EQ(it->header().get("content-transfer-encoding").str(), "7bit");
}

TEST(Object, TranslatesAndDecodesBodies) {
    std::string base64 = "Content-Transfer-Encoding: base64\r\n\r\naGVs\nbG8=";
    Object object(base64.data(), base64.size());
    EXPECT_EQ(write(object.body(), Capabilities::standard()), "aGVs\r\nbG8=\r\n");
    std::string decoded;
    Tavolen::Filter::String sink(&decoded);
    object.body().decode(&sink);
    EXPECT_EQ(decoded, "hello");

    std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc";
    Object quoted(qp.data(), qp.size());
    decoded.clear();
    quoted.body().decode(&sink);
    EXPECT_EQ(decoded, "a=bc");
    // a body that ends in a blank keeps it behind a soft line break
    std::string blank = "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xc3\xa9 ";
    Object trailing(blank.data(), blank.size());
    trailing.fix(Capabilities::standard());
    EXPECT_EQ(write(trailing.body(), Capabilities::standard()), "caf=C3=A9 =\r\n");
    std::string binary = "Content-Transfer-Encoding: binary\r\n\r\nraw";
    decoded.clear();
    Object(binary.data(), binary.size()).body().decode(&sink);
    EXPECT_EQ(decoded, "raw\r\n");
}

namespace {

struct Generated {
    std::string text;
};

// a random message: nested multiparts, folded headers, preamble and epilogue
std::string generate(std::mt19937& random, int depth, std::string const& eol, int& counter) {
    std::string boundary = "bound" + std::to_string(counter++) + "x";
    bool multipart = depth < 3 && random() % 2 == 0;
    std::string out = "Subject: level " + std::to_string(depth) + eol + " folded" + eol;
    if (!multipart) {
        static char const* types[] = {"text/plain", "text/html", "application/octet-stream"};
        out += "Content-Type: " + std::string(types[random() % 3]) + eol + eol;
        int lines = 1 + int(random() % 4);
        for (int i = 0; i < lines; ++i) out += "line " + std::to_string(random() % 1000) + " caf\xc3\xa9" + eol;
        return out;
    }
    out += "Content-Type: multipart/mixed;" + eol + " boundary=\"" + boundary + "\"" + eol + eol;
    out += "preamble text" + eol;
    int parts = 1 + int(random() % 3);
    for (int i = 0; i < parts; ++i) out += "--" + boundary + eol + generate(random, depth + 1, eol, counter);
    out += "--" + boundary + "--" + eol + "epilogue" + eol;
    return out;
}

// content type and (for leaves) body bytes of every part, depth first
void walk(Object const& object, bool inMultipart, std::vector<std::string>& out) {
    Value const& value = object.header().get("content-type");
    std::string type = "text/plain";
    try {
        ContentType parsed(value.data(), value.size(), false);
        type = parsed.type().str();
        for (auto& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
    } catch (...) {
    }
    if (object.header().multipart()) {
        out.push_back(type + " -");
        for (auto it = object.body().begin(); it != object.body().end(); ++it) walk(*it, true, out);
        return;
    }
    std::string body = object.body().str();
    // the line end before a delimiter belongs to the delimiter
    if (inMultipart && body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
    else if (inMultipart && !body.empty() && body.back() == '\n') body.pop_back();
    out.push_back(type + " " + hex(body));
}

} // namespace

TEST(Object, CorpusAgreesWithPython) {
    std::mt19937 random(11);
    std::vector<std::string> messages = {
        "Subject: plain\r\n\r\njust a body\r\n",
        "Content-Type: multipart/alternative; boundary=\"=_x\"\r\n\r\n--=_x\r\nContent-Type: text/plain\r\n\r\nA\r\n"
        "--=_x\r\nContent-Type: text/html\r\n\r\n<p>A</p>\r\n--=_x--\r\n",
    };
    int counter = 0;
    for (int i = 0; i < 30; ++i) messages.push_back(generate(random, 0, i % 2 ? "\n" : "\r\n", counter));
    std::string input;
    for (auto const& message : messages) input += hex(message) + "\n";
    std::string program =
        "import sys, email\n"
        "for line in sys.stdin.read().split():\n"
        "    m = email.message_from_bytes(bytes.fromhex(line))\n"
        "    for p in m.walk():\n"
        "        if p.is_multipart(): print(p.get_content_type() + ' -')\n"
        "        else: print(p.get_content_type() + ' ' + (p.get_payload(decode=True) or b'').hex())\n"
        "    print('--')\n";
    std::string output = FilterTest::pipe("python3 -c \"$(cat <<'PYEOF'\n" + program + "PYEOF\n)\"", input);
    std::istringstream lines(output);
    for (auto const& message : messages) {
        std::vector<std::string> theirs, ours;
        std::string line;
        while (std::getline(lines, line) && line != "--") theirs.push_back(line);
        Object object(message.data(), message.size());
        walk(object, false, ours);
        EXPECT_EQ(ours, theirs) << message;
    }
}

// An empty object, exchanging bodies, sharing parts, the reference URL of an identifier
// and appending one address list to another.
TEST(Object, EmptyObjectAndBodyExchange) {
    Object empty;
    EXPECT_EQ(empty.header().size(), 0u);
    EXPECT_TRUE(empty.body().empty());

    std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\nepi\r\n";
    Object multi(text.c_str());
    auto first = multi.body().list().front();
    Object single;
    single.body().assign("raw", 3, ContentTransferEncoding(ContentTransferEncoding::Binary));
    multi.body().exchange(single.body());
    EXPECT_EQ(single.body().list().size(), 2u);
    EXPECT_EQ(single.body().list().front(), first);
    EXPECT_EQ(std::string(multi.body().data(), multi.body().size()), "raw");
    EXPECT_EQ(multi.body().encoding().kind(), ContentTransferEncoding::Binary);
    EXPECT_EQ(multi.body().parts(), 0u);
    // preamble and epilogue stay where they were
    EXPECT_EQ(multi.body().preamble().str(), "pre\r\n");
    EXPECT_FALSE(single.body().hasPreamble());

    auto shared = std::make_shared<Object>();
    single.body().prepend(shared).append(shared);
    EXPECT_EQ(single.body().list().front().get(), shared.get());
    EXPECT_EQ(single.body().list().back().get(), shared.get());

    ContentID id(" <a.b@c>", 8);
    EXPECT_EQ(id.url(), "cid:a.b@c");
    EXPECT_EQ(ContentID(7).url().substr(0, 4), "cid:");

    std::string one = "a@example.org, b@example.org", two = "c@example.org";
    Targets all;
    all.append(Targets(one.data(), one.size(), true)).append(Targets(two.data(), two.size(), true));
    EXPECT_EQ(all.targets().size(), 3u);
}

// Whether a line is longer than a limit, read sixteen bytes at a time, agrees with a
// reading line by line: random texts of short and long lines with CR LF, bare LF and
// bare CR, at limits around their lengths.
TEST(Scan, LongLineAgreesWithReadingLineByLine) {
    std::mt19937 random(5);
    auto longest = [](std::string const& text) {
        size_t most = 0, start = 0;
        for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
            most = std::max(most, lf - start - (lf > start && text[lf - 1] == '\r' ? 1 : 0));
        return std::max(most, text.size() - start);
    };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int lines = int(random() % 8); lines > 0; --lines) {
            text += std::string(random() % 40, 'a');
            char const* const ends[] = {"\r\n", "\n", "\r", ""};
            text += ends[random() % 4];
        }
        size_t const most = longest(text);
        for (size_t limit : {size_t(0), most > 0 ? most - 1 : 0, most, most + 1}) {
            EXPECT_EQ(longLine(text.data(), text.size(), limit), most > limit) << text << " limit " << limit;
        }
    }
}
