// Image and video blocks: the pages they give read back with libxml2's XPath (widths from
// the pixel settings, the natural size and the available width; links, borders and CSS
// by version; recognised video addresses, thumbnails and players), the errors of the
// fetches, image and link modifiers, and embedded pictures read back with Python's email
// package.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/blocks/imageblock.h"
#include "responsive/document/implementation.h"
#include "responsive/output/mime.h"
#include "responsive/blocks/videoblock.h"
#include "resource_server.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Parsing goes through a C string, so the text ends at its first NUL byte.
JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// The blocks text is spliced in raw: one JSON object, or several separated by commas, without the
// enclosing brackets. The version matters to the expected output, so tests of older behaviour pass
// their own in place of 28.
std::string page(std::string const& blocks, int version = 28) {
    return R"({"version":)" + std::to_string(version) + R"(,"subject":"Media","content":{"blocks":[)" + blocks + "]}}";
}

// a GIF header of the given size (all the measurement reads), padded
std::string gif(unsigned width, unsigned height) {
    std::string bytes = "GIF89a";
    // Each size is written as two bytes, low byte first, so a width of 700 (0x02bc) becomes bc 02.
    // Values above 65535 do not fit.
    bytes += char(width & 0xff);
    bytes += char(width >> 8);
    bytes += char(height & 0xff);
    bytes += char(height >> 8);
    // The explicit length of 19 is needed because the literal starts with a NUL; built from the
    // pointer alone, the string would be empty.
    bytes += std::string("\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 19);
    return bytes;
}

// A resource held in memory. It owns its name and bytes, so the pointers it hands out stay valid
// as long as the object lives. The type is only a borrowed pointer and must outlive it, which the
// string literals passed here do.
class Picture : public Resource {
public:
    Picture(std::string name, std::string data, char const* type) : name_(std::move(name)), data_(std::move(data)), type_(type) {}
    char const* name() const override { return name_.c_str(); }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return type_; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string name_;
    std::string data_;
    char const* type_;
};

// Files by address, answered inside the call; what was asked is recorded.
class Files : public Resources {
public:
    void add(std::string const& url, std::string data, char const* type = "image/gif") {
        std::string name = url.substr(url.rfind('/') + 1);
        files[url] = std::make_shared<Picture>(name, std::move(data), type);
    }
    // The address is recorded before the lookup, so failed and repeated requests show up in asked
    // too. An address that was not added is answered with a null resource, which is how the tests
    // play a failed fetch.
    void get(char const* url, ResourceCallback const& callback) override {
        asked.push_back(url);
        auto found = files.find(url);
        callback(found == files.end() ? nullptr : found->second);
    }
    std::map<std::string, std::shared_ptr<Resource const>> files;
    std::vector<std::string> asked;
};

struct Output {
    std::string text;
    Document::Errors errors;
};

// Renders and returns the result at once. That works because Files calls back before get returns,
// so the document's callback must have run by the time html comes back. The lambda writes to
// locals by reference, so a later call would reach variables that are gone; the check on done
// catches a callback that did not come in time.
Output html(Files& files, Document const& document, unsigned flags = Flags::noInlining) {
    Output out;
    bool done = false;
    document.html(&files, [&](std::string&& text, Document::Errors const& errors) {
        out.text = std::move(text);
        out.errors = errors;
        done = true;
    }, flags);
    EXPECT_TRUE(done);
    return out;
}

Output html(Files& files, std::string const& source, unsigned flags = Flags::noInlining, char const* data = nullptr) {
    Document document(json(source));
    // The personalised document is used only within this statement, which is enough because the
    // rendering finishes inside the call.
    if (data) return html(files, *document.personalize(json(data)), flags);
    return html(files, document, flags);
}

// Same pattern as html, but for the whole MIME message and without the done check: if the callback
// did not run, the text and the errors would both be empty. Callers therefore need to check the
// content as well as the absence of errors.
Output message(Files& files, std::string const& source, unsigned flags) {
    Document document(json(source));
    Output out;
    document.mimeString(&files, [&](std::string&& text, Document::Errors const& errors) {
        out.text = std::move(text);
        out.errors = errors;
    }, flags);
    return out;
}

// Owns the libxml2 document and the XPath context built on it. Copying is deleted because two
// copies would free the same pointers twice.
class Parsed {
public:
    explicit Parsed(std::string const& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)),
          context_(xmlXPathNewContext(doc_)) {}
    ~Parsed() {
        // The context refers to the document, so it is freed first.
        xmlXPathFreeContext(context_);
        xmlFreeDoc(doc_);
    }
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;

    // Gives 0 when nothing matches, and also when the expression is malformed or does not yield a
    // node set, so a mistyped path looks like a missing element.
    std::size_t count(std::string const& path) const {
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        std::size_t n = result && result->nodesetval ? std::size_t(result->nodesetval->nodeNr) : 0;
        xmlXPathFreeObject(result);
        return n;
    }
    std::string text(std::string const& path) const {
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // Counting first keeps apart what text alone cannot: a missing attribute gives "(none)", one
    // that is present but empty gives "". When the path matches several elements, the first one
    // carrying the attribute is read.
    std::string attr(std::string const& path, char const* name) const {
        if (count(path + "/@" + name) == 0) return "(none)";
        return text(path + "/@" + name);
    }

private:
    // Declared before context_ because members are initialised in this order and the context is
    // created from the document.
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// the inline style property of a style text, "(none)" when absent
std::string property(std::string const& style, std::string const& name) {
    std::string key = name + ":";
    std::size_t at = 0;
    while ((at = style.find(key, at)) != std::string::npos) {
        // A hit counts only at the start or right after a semicolon, so longer names ending the
        // same way are passed over. For "width" in "max-width:9px;width:50px" the hit at 4 follows
        // a hyphen and is skipped; the one at 14 follows a semicolon and gives "50px". A space
        // after the semicolon would prevent the match.
        if (at == 0 || style[at - 1] == ';') {
            std::size_t end = style.find(';', at);
            return style.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        ++at;
    }
    return "(none)";
}

// Path to the content cell of the first row. The spaces around the class list make "row" match as
// a whole word, not as a part of another class. The tr is a direct child of the table because
// libxml2's HTML parser adds no tbody.
std::string const cell = "(//table[contains(concat(' ',@class,' '),' row ')])[1]//table[contains(@class,'twelve')]/tr/td[1]";

// A fixed context for building a block without a document: not nested, version 28, and 580 wide,
// the same width the page tests see for a full row.
class TestContext : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_{28};
};

// Ends with a slash because the provider and the video id are appended directly, as in
// "youtube/abcdefghijk".
std::string const thumbnails = "http://127.0.0.1:9/thumbs/";

// thumbnails from loopback for every test
class Hosts : public ::testing::Environment {
public:
    // Googletest runs this once before the first test, after the globals of this file are
    // constructed, so thumbnails is ready to be read. The registered environment is deleted by
    // googletest.
    void SetUp() override {
        VideoHosts hosts;
        hosts.thumbnails = thumbnails;
        VideoBlock::VideoGenerator::configure(hosts);
    }
};
::testing::Environment* const hosts = ::testing::AddGlobalTestEnvironment(new Hosts);

// Puts the block into the first of two columns; the second is an empty object. Widths passes size
// 6, which leaves the block a column of 280.
std::string columns(std::string const& block, int size) {
    return R"({"type":"columns","columns":[{"size":)" + std::to_string(size) + R"(,"blocks":[)" + block + "]},{}]}";
}

} // namespace

// Pixel widths are capped by the room left: 800px becomes 580, and 300px in a column of 280 with
// margins of 10 on both sides becomes 260. A height alone sets the width by the natural
// proportions: 100 high from 400 by 200 gives 200 wide. With both given, the natural size does not
// count.
TEST(ImageBlock, Widths) {
    // Percentages apply to the natural width and are then capped: 150% of 300 is 450, while 150%
    // of 1000 would be 1500 and ends at 580. A number without a unit, as a string or as a JSON
    // number, is not a pixel width, so the natural width is used, again up to 580.
    struct Case {
        char const* settings; // members after "src"
        unsigned w, h;        // the natural size
        // The same unitless width gives "auto" for both CSS sizes in version 26 and no CSS size in
        // version 28.
        int version;
        bool inColumn;        // a column 280 wide
        char const* width;    // attribute
        char const* height;   // attribute
        // CSS sizes follow explicit pixel settings only. With a height of 100px the width
        // attribute holds the computed 200, yet the style has no width.
        char const* cssWidth;
        char const* cssHeight;
    } const cases[] = {
        {R"("width":"300px")", 1000, 500, 27, false, "300", "(none)", "300px", "(none)"},
        {R"("width":"800px")", 1000, 500, 28, false, "580", "(none)", "580px", "(none)"},
        {R"("width":"300px","margin":{"left":10,"right":10})", 1000, 500, 28, true, "260", "(none)", "260px", "(none)"},
        {R"("width":" +12.5px")", 1000, 500, 28, false, "12", "(none)", "12px", "(none)"},
        {R"("height":"100px")", 400, 200, 28, false, "200", "100", "(none)", "100px"},
        {R"("height":"100px")", 100, 200, 28, false, "50", "100", "(none)", "100px"},
        {R"("width":"300px","height":"100px")", 10, 10, 26, false, "300", "100", "300px", "100px"},
        {R"("width":"150%")", 300, 100, 28, false, "450", "(none)", "(none)", "(none)"},
        {R"("width":"150%")", 1000, 100, 28, false, "580", "(none)", "(none)", "(none)"},
        // smaller percentages shrink the picture; a percent sign without digits is 100
        {R"("width":"50%")", 400, 100, 28, false, "200", "(none)", "(none)", "(none)"},
        {R"("width":"%")", 400, 100, 28, false, "400", "(none)", "(none)", "(none)"},
        {R"("width":"300")", 250, 100, 28, false, "250", "(none)", "(none)", "(none)"},
        {R"("width":300)", 1000, 100, 28, false, "580", "(none)", "(none)", "(none)"},
        {R"("width":"300")", 1000, 100, 26, false, "580", "(none)", "auto", "auto"},
        {"\"alt\":\"\"", 200, 100, 27, false, "200", "(none)", "(none)", "(none)"},
        // margins wider than the column: nothing is left, never a negative width
        {R"("width":"800px","margin":{"left":400,"right":400})", 1000, 500, 28, false, "0", "(none)", "0px", "(none)"},
    };
    for (auto const& c : cases) {
        Files files;
        files.add("http://pics.test/a.gif", gif(c.w, c.h));
        // The settings follow a comma, so they must not be empty. The case that tests no size at
        // all passes an empty alt to keep the JSON valid.
        std::string block = std::string(R"({"type":"image","src":"http://pics.test/a.gif",)") + c.settings + "}";
        Output out = html(files, page(c.inColumn ? columns(block, 6) : block, c.version));
        // The message after the check is evaluated only on failure, when there is at least one
        // error, so front() is not called on an empty list.
        EXPECT_TRUE(out.errors.empty()) << c.settings << ": " << out.errors.front();
        Parsed parsed(out.text);
        // Found by its address rather than by cell, so one path serves both the full row and the
        // column layout.
        std::string img = "//img[@src='http://pics.test/a.gif']";
        ASSERT_EQ(parsed.count(img), 1u) << c.settings;
        EXPECT_EQ(parsed.attr(img, "width"), c.width) << c.settings << " v" << c.version;
        EXPECT_EQ(parsed.attr(img, "height"), c.height) << c.settings;
        std::string style = parsed.attr(img, "style");
        EXPECT_EQ(property(style, "width"), c.cssWidth) << c.settings << " " << style;
        EXPECT_EQ(property(style, "height"), c.cssHeight) << c.settings << " " << style;
        EXPECT_EQ(property(style, "border"), "none") << style;
        // An image without an alt setting still gets an empty alt attribute; just one of the cases
        // sets it.
        EXPECT_EQ(parsed.attr(img, "alt"), "");
    }
}

TEST(ImageBlock, CellLinkBorderAndAttributes) {
    Files files;
    files.add("http://pics.test/a.gif", gif(100, 50));
    // A link whose placeholder has no value leaves no anchor, so the img sits directly in the
    // cell, whereas "#top" does give one. A border style beginning with "none" comes out as plain
    // "none".
    struct Case {
        char const* settings;
        char const* img;        // path of the img below the content cell
        char const* border;     // the img's border
    } const cases[] = {
        {R"("link":"http://x.test/?u={$id}","a":{"css":{"color":"red"},"attributes":{"target":"_blank"}})", "/a/img", "none"},
        {R"("link":"{$missing}")", "/img", "none"},
        {R"("link":"#top")", "/a/img", "none"},
        {R"("img":{"css":{"border":"2px solid red"}})", "/img", "2px solid red"},
        {R"("img":{"css":{"border":"none dotted"}})", "/img", "none"},
        {R"("img":{"attributes":{"src":"http://evil.test/","alt":"x","data-n":"1"}},"alt":"Hi {$id}")", "/img", "none"},
    };
    for (auto const& c : cases) {
        std::string block = std::string(R"({"type":"image","src":"http://pics.test/a.gif","align":"center",)") + c.settings + "}";
        // Lenient is set because one case uses a placeholder the data does not fill; the errors
        // are not checked here.
        Output out = html(files, page(block), Flags::noInlining | Flags::lenient, R"({"id":7})");
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.attr(cell, "align"), "center");
        EXPECT_EQ(property(parsed.attr(cell, "style"), "border"), "none");
        std::string img = cell + c.img;
        // The paths use direct children, so an anchor that is unexpectedly present or absent gives
        // a count of 0 and stops the test.
        ASSERT_EQ(parsed.count(img), 1u) << c.settings << "\n" << out.text;
        EXPECT_EQ(property(parsed.attr(img, "style"), "border"), c.border) << c.settings;
        // the computed src and alt win over free attributes
        EXPECT_EQ(parsed.attr(img, "src"), "http://pics.test/a.gif") << c.settings;
    }
    // Rendered without lenient, since {$id} is the only placeholder and the data fills it. The
    // free attribute data-n passes through, while the free alt "x" gives way to the computed "Hi
    // 7".
    Output out = html(files, page(R"({"type":"image","src":"http://pics.test/a.gif","alt":"Hi {$id}",
        "img":{"attributes":{"alt":"x","data-n":"1"}},
        "link":"http://x.test/?u={$id}","a":{"css":{"color":"red"},"attributes":{"target":"_blank"}}})"),
                      Flags::noInlining, R"({"id":7})");
    Parsed parsed(out.text);
    EXPECT_EQ(parsed.attr(cell + "/a", "href"), "http://x.test/?u=7");
    EXPECT_EQ(parsed.attr(cell + "/a", "target"), "_blank");
    EXPECT_EQ(property(parsed.attr(cell + "/a", "style"), "color"), "red");
    EXPECT_EQ(parsed.attr(cell + "/a/img", "alt"), "Hi 7");
    EXPECT_EQ(parsed.attr(cell + "/a/img", "data-n"), "1");
}

TEST(ImageBlock, FetchErrors) {
    Files files;
    // This fetch succeeds but the width is 0, which counts as unmeasurable. It is reported with
    // the same text as the address that is not found at all.
    files.add("http://pics.test/zero.gif", gif(0, 10));
    // sizes: an unknown or unmeasurable picture is an error, and the img is still written
    for (unsigned flags : {0u, unsigned(Flags::lenient)}) {
        for (char const* src : {"http://pics.test/zero.gif", "http://pics.test/missing.gif"}) {
            // Even a fixed pixel width does not spare the picture from being measured, so the
            // error appears although 120 is known beforehand.
            Output out = html(files, page(std::string(R"({"type":"image","width":"120px","src":")") + src + "\"}"),
                              Flags::noInlining | flags);
            ASSERT_EQ(out.errors.size(), 1u) << src;
            EXPECT_EQ(out.errors.front(), std::string("Image: Invalid image ") + src);
            if (flags) {
                Parsed parsed(out.text);
                EXPECT_EQ(parsed.attr(cell + "/img", "width"), "120") << src;
            }
        }
    }
    // embedding: a failed fetch is reported whatever the lenient bit
    for (unsigned flags : {0u, unsigned(Flags::lenient)}) {
        Output out = message(files, page(R"({"type":"image","src":"http://pics.test/missing.gif"})"),
                             Flags::trackingImage | flags);
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors.front(), "Image: Unable to retrieve image http://pics.test/missing.gif");
    }
    // a generator that never got its picture fails the message only when strict
    auto context = std::make_shared<TestContext>();
    // Built directly, so that a generator can be asked for its MIME parts before any picture has
    // arrived. Each check below prepares a new generator.
    ImageBlock block(context, json(R"({"type":"image","src":"http://pics.test/never.gif"})"));
    MIME mime;
    EXPECT_NO_THROW(block.prepare(nullptr, Flags::trackingImage | Flags::lenient)->prepare(mime));
    // The web bit has the same effect as lenient here: the missing picture is passed over without
    // an exception.
    EXPECT_NO_THROW(block.prepare(nullptr, Flags::trackingImage | Flags::web)->prepare(mime));
    try {
        block.prepare(nullptr, Flags::trackingImage)->prepare(mime);
        // Reached only if no exception was thrown.
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Image: Unable to retrieve image http://pics.test/never.gif");
    }
}

TEST(ImageBlock, UnmeasurablePictureWithAHeight) {
    // an embedded picture that cannot be measured has no proportions: the available width
    Files files;
    // The fetch itself succeeds, so no error is expected; only the measuring fails.
    files.add("http://pics.test/junk.gif", "not a picture", "application/octet-stream");
    // The first block has a height but no proportions to derive a width from, so it takes the full
    // 580. The second has margins but no size.
    Output out = message(files, page(R"({"type":"image","src":"http://pics.test/junk.gif","height":"100px"},
        {"type":"image","src":"http://pics.test/junk.gif","margin":{"left":40,"right":40}})"), Flags::trackingImage);
    EXPECT_TRUE(out.errors.empty());
    // Quoted-printable encoding writes an equals sign as =3D, so both spellings are tried,
    // whichever encoding the HTML part has.
    std::size_t first = out.text.find("width=3D\"580\"");
    if (first == std::string::npos) first = out.text.find("width=\"580\"");
    EXPECT_NE(first, std::string::npos) << out.text;
    // without any pixel value the unmeasured picture is 0 wide
    EXPECT_TRUE(out.text.find("width=3D\"0\"") != std::string::npos || out.text.find("width=\"0\"") != std::string::npos);
}

namespace {

// the message read by Python's email package: image parts by Content-ID, every "cid:" of
// the HTML part resolved
std::string checkEmbedded(std::string const& text, bool gifs = true) {
    Testing::TempDir dir;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before Python reads it. Binary mode keeps the message's line endings as they are.
    std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
    // The generated first line sets gifs for the script. The raw string opens with a line break,
    // which ends that line before the imports.
    std::ofstream(dir.file("check.py")) << "gifs = " << (gifs ? "True" : "False") << R"PY(
import email, email.policy, re, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
ids = []
html = ""
for part in m.walk():
    if part.get_content_maintype() == "image":
        ids.append(part["Content-ID"].strip("<>"))
        assert not gifs or part.get_content().startswith(b"GIF89a"), part["Content-ID"]
    elif part.get_content_type() == "text/html":
        html = part.get_content()
assert len(ids) == len(set(ids)), ids
cids = re.findall(r'src="cid:([^"]+)"', html)
assert cids, html
for cid in cids:
    assert cid in ids, (cid, ids)
print(len(ids), len(cids))
)PY";
    // A failed assertion in the script gives a nonzero status, and the output then explains it. On
    // success the output is the number of image parts and the number of cid references, as in "3
    // 5" with a line break.
    int status = 0;
    std::string out = Testing::capture("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("m.eml"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

} // namespace

TEST(MediaBlocks, EmbeddedOncePerIdentifier) {
    Files files;
    files.add("http://pics.test/a.gif", gif(100, 50));
    files.add("http://pics.test/b.gif", gif(700, 50));
    files.add(thumbnails + "youtube/abcdefghijk", gif(480, 360));
    // Sharing goes by picture, not by block: the two a.gif blocks differ in width but use one
    // part, and the two YouTube addresses are spelled differently but lead to the same thumbnail.
    std::string blocks = R"({"type":"image","src":"http://pics.test/a.gif"},
        {"type":"image","src":"http://pics.test/a.gif","width":"50px"},
        {"type":"image","src":"http://pics.test/b.gif"},
        {"type":"video","url":"https://youtu.be/abcdefghijk"},
        {"type":"video","url":"https://www.youtube.com/watch?v=abcdefghijk"})";
    Output out = message(files, page(blocks), Flags::trackingImage);
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();
    // two pictures and one thumbnail; five references
    EXPECT_EQ(checkEmbedded(out.text), "3 5\n");
    EXPECT_EQ(out.text.find("http://pics.test/"), std::string::npos);

    // without the embedding bit nothing is embedded and the addresses stay
    Output plain = message(files, page(blocks), 0);
    EXPECT_NE(plain.text.find("http://pics.test/a.gif"), std::string::npos);
    EXPECT_EQ(plain.text.find("cid:"), std::string::npos);
}

TEST(ImageBlock, JsonAndModifiers) {
    // The first block has both src and source, and both survive personalising. In the second an
    // explicit null src stays null and is not filled from source. In the third a placeholder
    // without a value stays as written.
    Document document(json(page(R"({"type":"image","src":"http://p.test/{$id}.gif","source":"http://s.test/x.gif","alt":"A {$id}","width":"300px"},
        {"type":"image","src":null,"source":"http://s.test/x.gif"},
        {"type":"image","src":"{$none}"})")));
    auto personal = document.personalize(json(R"({"id":7})"));
    JSON::Value blocks = personal->json().get("content").get("blocks");
    EXPECT_EQ(blocks.get(0).get("src").str(), "http://p.test/7.gif");
    EXPECT_EQ(blocks.get(0).get("source").str(), "http://s.test/x.gif");
    EXPECT_EQ(blocks.get(0).get("alt").str(), "A 7");
    EXPECT_EQ(blocks.get(1).get("src").type(), fjson_type_null);
    EXPECT_EQ(blocks.get(2).get("src").str(), "{$none}");

    // Serves as reader and writer: with a null width it only records each src, otherwise it also
    // sets the width. It is called for images without a usable src too, which shows as an empty
    // string in seen.
    struct Resize : ImageModifier {
        explicit Resize(char const* width) : width(width) {}
        void replaceImage(Image& image) override {
            seen.push_back(image.attribute("src"));
            if (width) image.attribute("width", width);
        }
        char const* width;
        std::vector<std::string> seen;
    };
    Resize reader(nullptr);
    personal->modify(reader);
    EXPECT_EQ(reader.seen, (std::vector<std::string>{"http://p.test/7.gif", "", "{$none}"}));
    Resize resize("100px");
    auto changed = personal->modify(resize);
    Files files;
    files.add("http://p.test/7.gif", gif(800, 600));
    // Baseline without the modifier: 800 wide, capped at 580. It shows that the 100 below comes
    // from the modifier and not from the picture.
    Output out = html(files, page(R"({"type":"image","src":"http://p.test/7.gif"})"));
    Parsed before(out.text);
    EXPECT_EQ(before.attr(cell + "/img", "width"), "580");
    ASSERT_TRUE(changed);
    // Only 7.gif can be fetched and the other two blocks have no picture, hence lenient. The cell
    // path reads just the first block.
    Output after = html(files, *changed, Flags::noInlining | Flags::lenient);
    Parsed parsed(after.text);
    EXPECT_EQ(parsed.attr(cell + "/img", "width"), "100") << after.text << changed->json().c_str();
}

TEST(ModifiedAttributes, OnlyNewAndChangedMembers) {
    // The old value comes first, the new one second. Objects are compared member by member, so b
    // keeps only its changed x, but a changed array is taken whole: [1,3], not just the 3. Two
    // nulls are equal and drop out, while a new false is kept.
    ModifiedAttributes diff(json(R"({"a":1,"b":{"x":[1,2]},"c":"t","d":null})"),
                            json(R"({"a":1,"b":{"x":[1,3]},"c":"t","d":null,"e":false,"f":"1"})"));
    EXPECT_TRUE(diff.equals(json(R"({"b":{"x":[1,3]},"e":false,"f":"1"})"))) << diff.c_str();
    // A change of type counts as a change, even though both values read as 1.
    ModifiedAttributes types(json(R"({"a":1})"), json(R"({"a":"1"})"));
    EXPECT_TRUE(types.equals(json(R"({"a":"1"})")));
}

TEST(VideoProviders, Recognition) {
    struct Case {
        char const* address;
        char const* provider; // null: not recognised
        char const* id;
    } const cases[] = {
        {"https://www.youtube.com/watch?v=abcdefghijk&list=x", "youtube", "abcdefghijk"},
        {"http://youtube.com/embed/A_c-efgh1jk", "youtube", "A_c-efgh1jk"},
        {"youtube.com/v/abcdefghijk/", "youtube", "abcdefghijk"},
        {"https://www.youtube-nocookie.com/e/abcdefghijk?x", "youtube", "abcdefghijk"},
        {"https://youtu.be/abcdefghijk", "youtube", "abcdefghijk"},
        {"https://youtu.be/abcdefghijk?t=3", "youtube", "abcdefghijk"},
        {"https://www.youtube.com/watch?v=abcdefghij", nullptr, nullptr},
        {"https://www.youtube.com/watch?v=abcdefghijkl", nullptr, nullptr},
        {"https://www.youtu.be/abcdefghijk", nullptr, nullptr},
        {"https://WWW.YOUTUBE.COM/watch?v=abcdefghijk", nullptr, nullptr},
        {"https://wwwXyoutube.com/watch?v=abcdefghijk", nullptr, nullptr},
        {"ftp://youtube.com/watch?v=abcdefghijk", nullptr, nullptr},
        {"https://vimeo.com/123456", "vimeo", "123456"},
        {"www.vimeo.com/channels/staff_picks/42", "vimeo", "42"},
        {"https://vimeo.com/groups/Name/videos/77", "vimeo", "77"},
        {"https://vimeo.com/123456?autoplay=1", nullptr, nullptr},
        {"https://vimeo.com/groups/Name/77", nullptr, nullptr},
        {"https://VIMEO.com/123", nullptr, nullptr},
        {"https://example.test/video.mp4", nullptr, nullptr},
    };
    VideoProviders providers;
    for (auto const& c : cases) {
        if (!c.provider) {
            // An unrecognised address is reported by an exception, not by an empty result.
            EXPECT_THROW(providers.parse(c.address), std::runtime_error) << c.address;
            continue;
        }
        VideoThumbnail thumbnail = providers.parse(c.address);
        EXPECT_STREQ(thumbnail.provider->name, c.provider) << c.address;
        EXPECT_EQ(thumbnail.id, c.id) << c.address;
    }
    try {
        providers.parse("https://youtu.be/short");
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Video: Invalid video URL: https://youtu.be/short");
    }
}

// YouTube pictures start at 480 by 360 and Vimeo ones at 580 by 326, and they shrink in
// proportion: margins of 140 on both sides leave 300, and 300 * 360 / 480 gives 225. Margins wider
// than the row give 0 by 0.
TEST(VideoBlock, ThumbnailsAndPlayers) {
    std::string const yt = R"("url":"https://www.youtube.com/watch?v=abcdefghijk")";
    std::string const vm = R"("url":"https://vimeo.com/{$v}")";
    struct Case {
        std::string settings;
        unsigned flags;
        // A player needs both the embed setting and the web bit; with embed alone the linked
        // thumbnail is written. The string "false" and the number 2 count as true, the number 0 as
        // false.
        bool player;
        char const* src; // img or iframe
        char const* width;
        char const* height;
        // Null for players, which have no anchor; the loop moves on before reading it. Otherwise
        // it is the link setting or, when that is absent or its placeholder has no value, the
        // video's own address.
        char const* href;
    } const cases[] = {
        {yt, 0, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "480", "360",
         "https://www.youtube.com/watch?v=abcdefghijk"},
        {yt + R"(,"margin":{"left":140,"right":140})", 0, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "300",
         "225", "https://www.youtube.com/watch?v=abcdefghijk"},
        {vm, 0, false, "http://127.0.0.1:9/thumbs/vimeo/42", "580", "326", "https://vimeo.com/42"},
        {vm + R"(,"embed":true)", Flags::web, true, "https://player.vimeo.com/video/42", "580", "326", nullptr},
        {yt + R"(,"embed":"false")", Flags::web, true, "https://www.youtube.com/embed/abcdefghijk", "480", "360", nullptr},
        {yt + R"(,"embed":2)", Flags::web, true, "https://www.youtube.com/embed/abcdefghijk", "480", "360", nullptr},
        {yt + R"(,"embed":0)", Flags::web, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "480", "360",
         "https://www.youtube.com/watch?v=abcdefghijk"},
        {yt + R"(,"embed":true)", 0, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "480", "360",
         "https://www.youtube.com/watch?v=abcdefghijk"},
        {yt + R"(,"link":"http://shop.test/{$v}")", 0, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "480",
         "360", "http://shop.test/42"},
        {yt + R"(,"link":"{$nothing}")", Flags::lenient, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "480",
         "360", "https://www.youtube.com/watch?v=abcdefghijk"},
        {yt + R"(,"margin":{"left":400,"right":400})", 0, false, "http://127.0.0.1:9/thumbs/youtube/abcdefghijk", "0",
         "0", "https://www.youtube.com/watch?v=abcdefghijk"},
    };
    for (auto const& c : cases) {
        Files files;
        Output out = html(files, page(R"({"type":"video","align":"right",)" + c.settings + "}"),
                          Flags::noInlining | c.flags, R"({"v":42})");
        EXPECT_TRUE(out.errors.empty()) << c.settings;
        // The sizes come without any request: the thumbnail is neither fetched nor measured in
        // this mode.
        EXPECT_TRUE(files.asked.empty());
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.attr(cell, "align"), "right");
        if (c.player) {
            EXPECT_EQ(parsed.count(cell + "/a"), 0u);
            std::string frame = cell + "/iframe";
            ASSERT_EQ(parsed.count(frame), 1u) << c.settings;
            EXPECT_EQ(parsed.attr(frame, "allowfullscreen"), "allowfullscreen");
            EXPECT_EQ(parsed.attr(frame, "src"), c.src);
            EXPECT_EQ(parsed.attr(frame, "width"), c.width);
            EXPECT_EQ(parsed.attr(frame, "height"), c.height);
            continue;
        }
        std::string img = cell + "/a/img";
        ASSERT_EQ(parsed.count(img), 1u) << c.settings << "\n" << out.text;
        EXPECT_EQ(parsed.attr(cell + "/a", "href"), c.href) << c.settings;
        EXPECT_EQ(parsed.attr(img, "src"), c.src) << c.settings;
        EXPECT_EQ(parsed.attr(img, "width"), c.width) << c.settings;
        EXPECT_EQ(parsed.attr(img, "height"), c.height) << c.settings;
        EXPECT_EQ(property(parsed.attr(img, "style"), "width"), std::string(c.width) + "px");
        // Unlike an image block, a video thumbnail gets no alt attribute at all, not even an empty
        // one.
        EXPECT_EQ(parsed.attr(img, "alt"), "(none)");
    }
}

TEST(VideoBlock, ErrorsAndEmbedding) {
    Files files;
    // The id is one character short. Lenient does not silence this error.
    Output bad = html(files, page(R"({"type":"video","url":"https://youtu.be/abcdefghij"})"), Flags::noInlining | Flags::lenient);
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors.front(), "Video: Invalid video URL: https://youtu.be/abcdefghij");

    // a thumbnail that cannot be fetched is reported; the img keeps its address
    Output out = html(files, page(R"({"type":"video","source":"https://vimeo.com/5"})"),
                      Flags::noInlining | Flags::trackingImage | Flags::lenient);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors.front(), "Video: Unable to retrieve video image " + thumbnails + "vimeo/5");
    EXPECT_EQ(Parsed(out.text).attr(cell + "/a/img", "src"), thumbnails + "vimeo/5");
}

TEST(VideoBlock, JsonAndLinkModifiers) {
    // Records the links it is offered and, given a replacement, overwrites each of them.
    struct Recorder : LinkModifier {
        explicit Recorder(char const* replacement) : replacement(replacement) {}
        void replaceLink(Link& link) override {
            seen.push_back(link.url());
            if (replacement) link.url(replacement);
        }
        char const* replacement;
        std::vector<std::string> seen;
    };
    std::string const blocks = R"({"type":"video","url":"https://vimeo.com/{$v}"},
        {"type":"video","url":"https://vimeo.com/1","link":"http://shop.test/"})";
    // The behaviour changes between these two versions: in 22 a modifier sees only an explicit
    // link, from 23 on also the video address used when there is none.
    for (int version : {22, 23}) {
        Document document(json(page(blocks, version)));
        auto personal = document.personalize(json(R"({"v":42})"));
        // Personalising leaves the placeholder in the video's JSON, unlike an image's src, yet the
        // modifier and the rendered page get the address with 42 filled in.
        EXPECT_EQ(personal->json().get("content").get("blocks").get(0).get("url").str(), "https://vimeo.com/{$v}");
        Recorder reader(nullptr);
        personal->modify(reader);
        if (version == 22) EXPECT_EQ(reader.seen, std::vector<std::string>{"http://shop.test/"});
        else EXPECT_EQ(reader.seen, (std::vector<std::string>{"https://vimeo.com/42", "http://shop.test/"}));

        Recorder writer("http://track.test/");
        auto changed = personal->modify(writer);
        Files files;
        std::string text;
        changed->html(&files, [&](std::string&& html, Document::Errors const&) { text = html; }, Flags::noInlining);
        Parsed parsed(text);
        std::string first = "(//table[contains(concat(' ',@class,' '),' row ')])[1]//a";
        EXPECT_EQ(parsed.attr(first, "href"), version == 22 ? "https://vimeo.com/42" : "http://track.test/") << version;
        // Two blocks, so two replaced links in version 23. In version 22 the first keeps its own
        // address and one is left.
        EXPECT_EQ(parsed.count("//a[@href='http://track.test/']"), version == 22 ? 1u : 2u);
    }
}

// Real pictures of known sizes from the Python resource server on 127.0.0.1, measured by
// the rendering's own resources, and embedded into a message.
TEST(MediaBlocks, PicturesFromTheResourceServer) {
    Server& server = Server::instance();
    ASSERT_TRUE(server.ready());
    struct Case {
        char const* path;
        // The natural widths are thus 7, 11 and 13. Doubling them ties the expected value to a
        // real measurement, and all stay well below the available 580.
        char const* width; // twice the natural width
    } const cases[] = {{"/png", "14"}, {"/gif", "22"}, {"/jpeg", "26"}};
    std::string blocks;
    for (auto const& c : cases) {
        if (!blocks.empty()) blocks += ",";
        blocks += R"({"type":"image","width":"200%","src":")" + server.url(c.path) + "\"}";
    }
    Document document(json(page(blocks)));
    // This overload takes Restrictions instead of a Resources object and returns the page
    // directly, without a callback.
    Parsed parsed(document.html(Restrictions(), Flags::noInlining));
    for (auto const& c : cases) {
        EXPECT_EQ(parsed.attr("//img[@src='" + server.url(c.path) + "']", "width"), c.width) << c.path;
    }
    // the same pictures embedded: one part each, every reference resolved
    std::string text = Document(json(page(blocks + "," + blocks))).mimeString(Restrictions(), Flags::trackingImage);
    EXPECT_EQ(checkEmbedded(text, false), "3 6\n");
}
