// The HTML block, feeds and imports: pages read back with libxml2's XPath, link and image
// modifiers on both HTML trees, embedded pictures read back with Python's email package,
// the RSS reader's choices, the blocks a feed becomes, imported lists and their errors,
// and expansion. Files come from a stand-in that answers inside the call.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "daemon.h"
#include "fixture.h"
#include "http/client/file.h"
#include "http/client/url.h"
#include "responsive/downloads/downloader.h"
#include "responsive/document/document.h"
#include "responsive/content/feedblock.h"
#include "responsive/content/htmlblock.h"
#include "responsive/html/hypertext.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/modifier.h"
#include "responsive/content/rss.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// The blocks go into the array as raw JSON. A caller can pass several, separated by commas, and
// must escape quotes inside their strings itself.
std::string page(std::string const& blocks, int version = 28) {
    return R"({"version":)" + std::to_string(version) + R"(,"subject":"Blocks","content":{"blocks":[)" + blocks + "]}}";
}

// The data contains zero bytes, so it has to be handled with its size and not as a terminated
// string. checkEmbedded looks at the first four bytes, "GIF8", of each picture part.
std::string gif() {
    return std::string("GIF89a\x02\x00\x01\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 25);
}

// Name and data are owned here, but the type is kept as a bare pointer, so it must outlive the
// object; the tests pass string literals.
class File : public Resource {
public:
    File(std::string name, std::string data, char const* type) : name_(std::move(name)), data_(std::move(data)), type_(type) {}
    char const* name() const override { return name_.c_str(); }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return type_; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string name_;
    std::string data_;
    char const* type_;
};

// Files by address, answered inside the call; what was asked is recorded, and errors
// thrown by callbacks are collected as a rendering's resources do.
class Files : public Resources {
public:
    void add(std::string const& url, std::string data, char const* type = "image/gif") {
        files[url] = std::make_shared<File>(url.substr(url.rfind('/') + 1), std::move(data), type);
    }
    void get(char const* url, ResourceCallback const& callback) override {
        // The request is recorded before the lookup, so an address that has no file counts as
        // asked too.
        asked.push_back(url);
        auto found = files.find(url);
        // An unknown address is answered with a null pointer, which is how the tests stage a
        // failed fetch. What the callback throws as a runtime_error ends up in the list; other
        // exceptions pass through to the caller.
        try {
            callback(found == files.end() ? nullptr : found->second);
        } catch (std::runtime_error const& error) {
            errors.push_back(error.what());
        }
    }
    int count(std::string const& url) const { return int(std::count(asked.begin(), asked.end(), url)); }

    std::map<std::string, std::shared_ptr<Resource const>> files;
    std::vector<std::string> asked;
    std::vector<std::string> errors;
};

struct Output {
    std::string text;
    Document::Errors errors;
};

// The callback writes to local variables by reference. That works because Files answers before
// document.html returns; the check of done reports a rendering that did not answer in time.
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
    // Null data means no personalisation at all, which differs from personalising with an empty
    // object: without it an expression such as {$name} stays in the page as text.
    if (data) return html(files, *document.personalize(json(data)), flags);
    return html(files, document, flags);
}

// The counterpart of html for the MIME text of a message; it too relies on the answer coming
// inside the call.
Output message(Files& files, Document const& document, unsigned flags) {
    Output out;
    document.mimeString(&files, [&](std::string&& text, Document::Errors const& errors) {
        out.text = std::move(text);
        out.errors = errors;
    }, flags);
    return out;
}

// the document's blocks after expansion; empty when the expansion did not answer
std::vector<std::string> expandedTypes(Files& files, Document const& document, JSON::Value* blocks = nullptr) {
    std::vector<std::string> types;
    bool answered = false;
    // The callback is not reached when a fetch fails, since the error is thrown earlier and
    // collected by Files. In that case the caller's blocks value is left as it was.
    document.expand(&files, [&](Document&& expanded) {
        answered = true;
        JSON::Value list = expanded.json().get("content").get("blocks");
        if (blocks) *blocks = list;
        for (std::size_t i = 0; i < list.size(); ++i) types.push_back(list.get(int(i)).get("type").str());
    });
    // The marker entry tells an expansion that did not answer from one that answered with an empty
    // block list.
    if (!answered) types.push_back("(no answer)");
    return types;
}

// Reads a page with libxml2's HTML parser and answers XPath questions about it. The object owns
// the document and the context, so copying is disabled: two copies would free the same pointers.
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

    // A path without matches gives 0, and so does one that is malformed or yields something other
    // than nodes. A mistyped path can therefore satisfy an expectation of 0.
    std::size_t count(std::string const& path) const {
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        std::size_t n = result && result->nodesetval ? std::size_t(result->nodesetval->nodeNr) : 0;
        xmlXPathFreeObject(result);
        return n;
    }
    // XPath's string() takes the first matching node in document order and joins the text of its
    // descendants: "<p>a<i>b</i></p>" reads "ab". No match gives an empty string, the same as an
    // empty element.
    std::string text(std::string const& path) const {
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // the names of an element's children ("#text" for text, "#comment" for comments)
    std::string children(std::string const& path) const {
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        std::string names;
        // The children of the first matching node are listed, separated by spaces, so
        // "<p>a</p><!-- c -->" in a cell reads "p #comment". A missing node and a childless one
        // both give an empty string.
        if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
            for (xmlNode* child = result->nodesetval->nodeTab[0]->children; child; child = child->next) {
                if (!names.empty()) names += " ";
                names += child->type == XML_TEXT_NODE      ? "#text"
                         : child->type == XML_COMMENT_NODE ? "#comment"
                                                           : reinterpret_cast<char const*>(child->name);
            }
        }
        xmlXPathFreeObject(result);
        return names;
    }

private:
    // Declared before context_ because members are initialised in the order of declaration and the
    // context is created from this document.
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// Leads to the content cell of the page's first row. Putting spaces around the class list makes
// "row" match as a whole word, so a class such as "arrow" does not count. The step from table
// straight to tr works because libxml2's HTML parser inserts no tbody.
std::string const cell = "(//table[contains(concat(' ',@class,' '),' row ')])[1]//table[contains(@class,'twelve')]/tr/td[1]";

// The same cell for any row, counted from 1 over the whole page. Separators are rows too and take
// a number.
std::string nth(int row) {
    return "(//table[contains(concat(' ',@class,' '),' row ')])[" + std::to_string(row) +
           "]//table[contains(@class,'twelve')]/tr/td[1]";
}

// Adds "u=1" to every link it is shown and records what it saw.
class Tagger : public LinkModifier {
public:
    void replaceLink(Link& link) override {
        // An entry has the form "address|label"; a link without a label leaves the part after the
        // bar empty.
        seen.push_back(std::string(link.url()) + "|" + (link.label() ? link.label() : ""));
        // The suffix is added without looking for an existing query, so the addresses given to it
        // here have none.
        if (change) link.url((std::string(link.url()) + "?u=1").c_str());
    }
    // When false, links are recorded but left alone, which lets a test see what modifyLink returns
    // if nothing changed.
    bool change = true;
    std::vector<std::string> seen;
};

} // namespace

// --- the HTML block

// Where the HTML comes from, the two parsers giving the same cell, the old paddings and
// personalisation of the content.
TEST(HtmlBlock, ContentSourcesVersionsAndPaddings) {
    Files files;
    files.add("http://h.test/part.html", "<p>fetched</p>", "text/html");
    struct Case {
        std::string block;
        int version;
        std::string children;
        std::string text;
        std::vector<std::string> asked;
    };
    // The last member lists the addresses that must be fetched. Own content wins over the url, so
    // the first case fetches nothing, and neither does an empty url. The same markup is run at
    // versions 23 and 24 and must read the same.
    std::vector<Case> const cases = {
        {R"({"type":"html","content":"<p>mine</p>","url":"http://h.test/part.html"})", 28, "p", "mine", {}},
        {R"({"type":"html","url":"http://h.test/part.html"})", 28, "p", "fetched", {"http://h.test/part.html"}},
        {R"({"type":"html","source":"<b>from source</b>"})", 28, "b", "from source", {}},
        {R"({"type":"html","url":""})", 28, "", "", {}},
        {R"({"type":"html"})", 23, "", "", {}},
        {R"({"type":"html","content":"<p>a<i>b</i></p><!-- c --><div>d</div>"})", 23, "p #comment div", "abd", {}},
        {R"({"type":"html","content":"<p>a<i>b</i></p><!-- c --><div>d</div>"})", 24, "p #comment div", "abd", {}},
        {R"({"type":"html","content":"<!DOCTYPE html><p>typed</p>"})", 23, "p", "typed", {}},
        {R"({"type":"html","content":"<p>Hi {$name}</p>"})", 28, "p", "Hi Ann", {}},
        // a text block of an old document is an HTML block
        {R"({"type":"text","content":"<p>old</p>"})", 14, "p", "old", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.block + " v" + std::to_string(c.version));
        // The Files object is shared by the cases, so the record of requests is emptied before
        // each one.
        files.asked.clear();
        Output out = html(files, page(c.block, c.version), Flags::noInlining, R"({"name":"Ann"})");
        ASSERT_TRUE(out.errors.empty()) << out.errors.front();
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.children(cell), c.children);
        EXPECT_EQ(parsed.text(cell), c.text);
        EXPECT_EQ(files.asked, c.asked);
    }
    // without data the expression is parsed as text
    Output raw = html(files, page(R"({"type":"html","content":"<p>Hi {$name}</p>"})"));
    EXPECT_EQ(Parsed(raw.text).text(cell), "Hi {$name}");

    // up to version 14 the content cell gets side paddings of 10px
    for (int version : {14, 15}) {
        // The font colour puts a known declaration into the style attribute. Finding it shows that
        // the right attribute was read, so the missing padding at version 15 means something.
        Output out = html(files, page(R"({"type":"html","content":"<p>x</p>","font":{"color":"#123456"}})", version));
        std::string style = Parsed(out.text).text(cell + "/@style");
        // One comparison covers both versions: the padding must be present at 14 and absent at 15.
        EXPECT_EQ(style.find("padding-left:10px") != std::string::npos, version == 14) << style;
        EXPECT_NE(style.find("color:#123456"), std::string::npos) << style;
    }
}

TEST(HtmlBlock, FetchFailuresAndUnparsedContent) {
    Files files;
    // The errors must be the same with and without the lenient flag.
    for (unsigned flags : {0u, unsigned(Flags::lenient)}) {
        Output out = html(files, page(R"({"type":"html","url":"http://h.test/none.html"})"), Flags::noInlining | flags);
        EXPECT_EQ(out.errors, (Document::Errors{"HTML: Unable to retrieve content http://h.test/none.html"}));
        // The image address is fetched here because of trackingImage; without that flag addresses
        // are left in the page, as EmbeddingTwiceFromOneBlock shows.
        Output image = html(files, page(R"({"type":"html","content":"<img src=\"http://h.test/none.gif\">"})"),
                            Flags::noInlining | Flags::trackingImage | flags);
        EXPECT_EQ(image.errors, (Document::Errors{"HTML: Unable to retrieve image http://h.test/none.gif"}));
    }
    // content nested beyond the HTML5 tree's depth limit does not parse: rendering fails
    // with the personalised text, and the JSON keeps that text
    std::string deep;
    // The markup holds no quotes or backslashes, so it can be pasted into the JSON string below
    // unescaped. The expression at the end shows whether the reported text is the personalised
    // one.
    for (int i = 0; i < 1100; ++i) deep += "<div>";
    deep += "{$who}";
    Document document(json(page(R"({"type":"html","content":")" + deep + R"("})")));
    auto personal = document.personalize(json(R"({"who":"Ann"})"));
    Output out = html(files, *personal);
    ASSERT_EQ(out.errors.size(), 1u);
    // Cutting 6 characters removes "{$who}", and "Ann" takes its place. The fixed part of the
    // message, up to and including the space after its last colon, is 36 characters long, so
    // substr(36) below leaves the bare content to compare with the JSON.
    std::string expected = "HTML: Unable to parse HTML content: " + deep.substr(0, deep.size() - 6) + "Ann";
    EXPECT_EQ(out.errors.front(), expected);
    EXPECT_EQ(personal->json().get("content").get("blocks").get(0).get("content").str(), expected.substr(36));
}

// Links are offered on both trees, also inside conditional comments; mailto and
// fragments are not; the block's own rules run after the modifier.
TEST(HtmlBlock, LinkModifiers) {
    // The quotes are written as \" because the text is placed inside a JSON string; the parsed
    // content has plain quotes.
    std::string const content =
        R"(<p><a href=\"https://a.test/x\">first</a> <a href=\"mailto:x@y.test\">mail</a> <a href=\"#top\">top</a></p>)"
        R"(<!--[if mso]><a href=\"https://a.test/mso\">office</a><![endif]-->)";
    for (int version : {23, 24, 28}) {
        SCOPED_TRACE(version);
        Document document(json(page(R"({"type":"html","content":")" + content + R"("})", version)));
        Tagger reader;
        reader.change = false;
        // A modifier that changes nothing yields an empty result instead of a copy, although both
        // web links have been shown to it.
        EXPECT_FALSE(document.implementation()->blocks().list()[0]->modifyLink(reader));
        EXPECT_EQ(reader.seen, (std::vector<std::string>{"https://a.test/x|first", "https://a.test/mso|office"}));

        Tagger tagger;
        auto changed = document.implementation()->blocks().list()[0]->modifyLink(tagger);
        ASSERT_TRUE(changed);
        std::string written = changed->json().get("content").str();
        EXPECT_NE(written.find("https://a.test/x?u=1"), std::string::npos) << written;
        // The whole comment is compared, so the conditional markers around the link must survive
        // the rewriting unchanged.
        EXPECT_NE(written.find("<!--[if mso]><a href=\"https://a.test/mso?u=1\">office</a><![endif]-->"),
                  std::string::npos)
            << written;
        // The closing quote is part of the search, which proves that nothing was added to the
        // mailto address.
        EXPECT_NE(written.find("mailto:x@y.test\""), std::string::npos);
        // the source block is unchanged
        EXPECT_EQ(document.implementation()->blocks().list()[0]->json().get("content").str().find("u=1"),
                  std::string::npos);

        Files files;
        Tagger again;
        // The same change made through the whole document and read from the rendered page. A fresh
        // Tagger is used, so it starts with an empty record.
        Output out = html(files, *document.modify(again));
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.text(cell + "//a[1]/@href"), "https://a.test/x?u=1");
    }
    // the block's own rules see the link after the document's modifier
    Document ruled(json(page(R"({"type":"html","content":"<a href=\"https://a.test/x\">x</a>",
        "rewrite":{"links":[{"contains":"a.test","params":{"b":"2"}}]}})")));
    Tagger tagger;
    auto changed = ruled.implementation()->blocks().list()[0]->modifyLink(tagger);
    ASSERT_TRUE(changed);
    // The order shows in the result: the modifier adds "?u=1" first and the rule then joins its
    // parameter with an ampersand, written as &amp; in the attribute. The other way round Tagger's
    // plain suffix would give "?b=2?u=1".
    EXPECT_NE(changed->json().get("content").str().find("https://a.test/x?u=1&amp;b=2"), std::string::npos)
        << changed->json().get("content").str();
}

TEST(HtmlBlock, ImagesJsonAndImageModifiers) {
    // The three images sit at the top level, inside a table and inside a paragraph after it, so
    // counting and modifying have to reach nested elements.
    std::string const content =
        R"(<img src=\"http://h.test/1.gif\"><table><tr><td><img src=\"http://h.test/2.gif\"></td></tr></table><p><img src=\"http://h.test/3.gif\"></p>)";
    for (int version : {23, 28}) {
        Document document(json(page(R"({"type":"html","content":")" + content + R"("})", version)));
        auto const& block = document.implementation()->blocks().list()[0];
        EXPECT_EQ(block->images(), 3u);

        struct Widen : ImageModifier {
            void replaceImage(Image& image) override { image.attribute("width", "10"); }
        } widen;
        auto changed = block->modifyImage(widen);
        ASSERT_TRUE(changed);
        std::string written = changed->json().get("content").str();
        // Looking at the third image shows that the walk went on past the table. The new attribute
        // is written after the existing src.
        EXPECT_NE(written.find(R"(<img src="http://h.test/3.gif" width="10")"), std::string::npos) << written;
    }
    // json: a url that personalises to text wins and leaves "content" as given; an empty
    // one writes the current HTML; content that does not parse stays as text
    Document document(json(page(R"({"type":"html","content":"<p>a</p>","url":"http://h.test/{$page}","source":"s"},
        {"type":"html","content":"<p>b {$page}</p>","url":"{$none}"})")));
    // The data has a value for $page but none for $none, so the first block keeps an address and
    // the second ends up with an empty one.
    auto personal = document.personalize(json(R"({"page":"p.html"})"));
    JSON::Value blocks = personal->json().get("content").get("blocks");
    EXPECT_EQ(blocks.get(0).get("url").str(), "http://h.test/p.html");
    EXPECT_EQ(blocks.get(0).get("content").str(), "<p>a</p>");
    EXPECT_EQ(blocks.get(1).get("content").str(), "<p>b p.html</p>");
    EXPECT_EQ(blocks.get(0).get("source").str(), "s");
}

namespace {

// Image parts by Content-ID and every "cid:" of the HTML part resolved; prints the
// number of picture parts, of distinct identifiers and of references.
std::string checkEmbedded(std::string const& text) {
    Testing::TempDir dir;
    // The streams are temporaries that close at the end of their statements, so both files are
    // complete on disk before Python starts.
    std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
    std::ofstream(dir.file("check.py")) << R"PY(
import email, email.policy, re, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
ids = []
html = ""
for part in m.walk():
    if part.get_content_maintype() == "image":
        ids.append(part["Content-ID"].strip("<>"))
        assert part.get_content()[:4] in (b"GIF8", b"\x89PNG"), part["Content-ID"]
    elif part.get_content_type() == "text/html":
        html = part.get_content()
cids = re.findall(r'src="cid:([^"]+)"', html)
for cid in cids:
    assert cid in ids, (cid, ids)
assert "h.test" not in html, html
print(len(ids), len(set(ids)), len(cids))
)PY";
    int status = 0;
    // A failed assertion in the script gives a non-zero exit status, and the captured output
    // becomes the failure message. On success the result is one line such as "3 2 3" with its
    // newline.
    std::string out = Testing::capture("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("m.eml"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

} // namespace

// Two imgs with one address share an identifier and get a part each; a web rendering
// first leaves the block's tree with its addresses, so the message still fetches them.
TEST(HtmlBlock, EmbeddingTwiceFromOneBlock) {
    for (int version : {23, 28}) {
        SCOPED_TRACE(version);
        Files files;
        files.add("http://h.test/a.gif", gif());
        files.add("http://h.test/b.gif", gif());
        Document document(json(page(R"({"type":"html","content":"<p><img src=\"http://h.test/a.gif\"><img src=\"http://h.test/a.gif\"><img src=\"http://h.test/b.gif\"></p>"})", version)));

        // The web rendering with trackingImage replaces the addresses by "cid:" references in its
        // output. It runs before the messages to show that it does not alter the document they are
        // built from.
        Output web = html(files, document, Flags::noInlining | Flags::web | Flags::trackingImage);
        ASSERT_TRUE(web.errors.empty()) << web.errors.front();
        EXPECT_EQ(Parsed(web.text).count(cell + "//img[starts-with(@src,'cid:')]"), 3u);

        // The second round shows that building a message leaves the block's addresses in place as
        // well; otherwise nothing would be left to fetch.
        for (int round = 0; round < 2; ++round) {
            files.asked.clear();
            Output mail = message(files, document, Flags::trackingImage);
            ASSERT_TRUE(mail.errors.empty()) << mail.errors.front();
            // Both imgs with this address ask for it, so each round makes two requests. The next
            // line then expects three picture parts, two distinct identifiers and three
            // references.
            EXPECT_EQ(files.count("http://h.test/a.gif"), 2);
            EXPECT_EQ(checkEmbedded(mail.text), "3 2 3\n");
        }
        // without the bit the addresses stay
        Output plain = html(files, document);
        EXPECT_EQ(Parsed(plain.text).text(cell + "//img[1]/@src"), "http://h.test/a.gif");
    }
}

// --- the RSS reader

TEST(Rss, ReaderChoices) {
    // The prefix alone does not make an element Media RSS. It has to be bound to this namespace,
    // as the case with another address behind the same prefix shows.
    std::string const media = R"(xmlns:media="http://search.yahoo.com/mrss/")";
    struct Case {
        std::string xml;
        std::size_t items;
        std::string title, link, description, image;
        // The size from length or fileSize. Leading digits count, so "34x" gives 34; a missing
        // value gives 0, and one too large for 64 bits gives the largest value.
        std::uint64_t length;
    };
    // Texts are expected in escaped form, also when they came from CDATA. A media image wins over
    // an enclosure. In a group the video is passed over and the first picture after it taken, but
    // an enclosure of type video/mp4 leaves the item without an image even though a second
    // enclosure names a jpg.
    std::vector<Case> const cases = {
        {R"(<rss version="0.91"><channel><item><title>t</title></item></channel></rss>)", 0, "", "", "", "", 0},
        {R"(<rss version="2.0"><item><title>t</title></item></rss>)", 0, "", "", "", "", 0},
        {R"(<feed><entry/></feed>)", 0, "", "", "", "", 0},
        {R"(not xml at all)", 0, "", "", "", "", 0},
        {R"(<rss version="2.0"><channel><item><title>Tom &amp; Jerry</title><link>https://x.test/?a=1&amp;b=2</link>)"
         R"(<description><![CDATA[<p>one & <b>two</b></p>]]></description></item></channel></rss>)",
         1, "Tom &amp; Jerry", "https://x.test/?a=1&amp;b=2", "&lt;p&gt;one &amp; &lt;b&gt;two&lt;/b&gt;&lt;/p&gt;", "", 0},
        {R"(<rss version="2.0"><channel><item><enclosure url="http://p.test/a.jpg" type="image/jpeg"/></item></channel></rss>)",
         1, "", "", "", "http://p.test/a.jpg", 0},
        {R"(<rss version="2.0"><channel><item><enclosure url="http://p.test/a.mp4" type="video/mp4" length="9"/>)"
         R"(<enclosure url="http://p.test/b.jpg"/></item></channel></rss>)",
         1, "", "", "", "", 0},
        {R"(<rss version="2.0" )" + media + R"(><channel><item><enclosure url="http://p.test/a.jpg" type="image/jpeg" length="12"/>)"
         R"(<media:content url="http://p.test/m.png" fileSize="34x"/></item></channel></rss>)",
         1, "", "", "", "http://p.test/m.png", 34},
        {R"(<rss version="2.0" )" + media + R"(><channel><item><media:group><media:content url="http://p.test/v.mp4" type="video/mp4"/>)"
         R"(<media:content url="http://p.test/g.png" type="image/png" fileSize="99999999999999999999999"/>)"
         R"(<media:content url="http://p.test/h.png" type="image/png"/></media:group></item></channel></rss>)",
         1, "", "", "", "http://p.test/g.png", UINT64_MAX},
        // another namespace is not Media RSS
        {R"(<rss version="2.0" xmlns:media="http://other.test/"><channel><item><media:content url="http://p.test/o.png"/>)"
         R"(</item></channel></rss>)", 1, "", "", "", "", 0},
        // no entity is substituted or loaded
        {R"(<!DOCTYPE rss [<!ENTITY e "expanded">]><rss version="2.0"><channel><item><title>a&e;b</title></item></channel></rss>)",
         1, "ab", "", "", "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml);
        RSS::Document feed(c.xml.data(), c.xml.size());
        ASSERT_EQ(feed.items.size(), c.items);
        // The rejected feeds have no first item to look at.
        if (c.items == 0) continue;
        RSS::Item const& item = feed.items[0];
        EXPECT_EQ(item.title, c.title);
        EXPECT_EQ(item.link, c.link);
        EXPECT_EQ(item.description, c.description);
        EXPECT_EQ(item.image.url, c.image);
        EXPECT_EQ(item.image.length, c.length);
    }
}

// --- feeds

namespace {

// Builds one item with title, link and picture. The ampersands are escaped because this is XML
// source: a reader has to decode them to get "Item 1 & more" and "?a=1&b=2". Leaving out the
// description makes an item that has no body.
std::string item(int n, bool description = true) {
    std::string i = std::to_string(n);
    return "<item><title>Item " + i + " &amp; more</title><link>https://news.test/" + i +
           "?a=1&amp;b=2</link><enclosure url=\"http://p.test/" + i + ".jpg\" type=\"image/jpeg\"/>" +
           (description ? "<description><![CDATA[<p>Body " + i + "</p>]]></description>" : "") + "</item>";
}

std::string rss(std::string const& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>News</title>" + items + "</channel></rss>";
}

} // namespace

TEST(FeedBlock, BlocksOfTheItems) {
    Files files;
    files.add("http://f.test/three.rss", rss(item(1) + item(2) + item(3)), "application/rss+xml");
    // The first item has no description, so an html block asked for it has nothing to show and is
    // expected as "dummy".
    files.add("http://f.test/two.rss", rss(item(1, false) + item(2)), "application/rss+xml");
    struct Case {
        std::string block;
        std::vector<std::string> types;
    };
    // Three items with three blocks apiece and two separators between them make 11 entries. An
    // array picks the blocks and their order, and an empty one means the default. A value that is
    // no array gives no blocks, so two items leave just their separator. The unknown name "quote"
    // still takes a place, as a dummy.
    std::vector<Case> const cases = {
        {R"({"type":"feed","url":"http://f.test/three.rss","source":"http://f.test/none"})",
         {"heading", "image", "html", "separator", "heading", "image", "html", "separator", "heading", "image", "html"}},
        {R"({"type":"feed","source":"http://f.test/two.rss","blocks":["image","heading"]})",
         {"image", "heading", "separator", "image", "heading"}},
        {R"({"type":"feed","source":"http://f.test/two.rss","blocks":[]})",
         {"heading", "image", "dummy", "separator", "heading", "image", "html"}},
        {R"({"type":"feed","source":"http://f.test/two.rss","blocks":"heading"})", {"separator"}},
        {R"({"type":"feed","source":"http://f.test/two.rss","blocks":["html","html","quote"]})",
         {"dummy", "dummy", "dummy", "separator", "html", "html", "dummy"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.block);
        Document document(json(page(c.block)));
        JSON::Value blocks;
        // However many items the feed has, the document still has one block in the feed's place: a
        // container.
        EXPECT_EQ(expandedTypes(files, document, &blocks).size(), 1u);
        ASSERT_EQ(blocks.get(0).get("type").str(), "container");
        JSON::Value inner = blocks.get(0).get("blocks");
        std::vector<std::string> types;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            JSON::Value type = inner.get(int(i)).get("type");
            // An entry whose type is no string is a placeholder and is listed as "dummy".
            types.push_back(type.type() == fjson_type_string ? type.str() : "dummy");
        }
        EXPECT_EQ(types, c.types);
    }
    EXPECT_TRUE(files.errors.empty());
}

// Titles and links decoded, CDATA descriptions as HTML, heading sizes, and the feed's
// texts kept literal when the blocks run with a recipient's data.
TEST(FeedBlock, RenderedItems) {
    Files files;
    // The expression stands in the title, the link and the description, so a leak through any of
    // the three would show.
    files.add("http://f.test/feed.rss",
              rss("<item><title>A &amp; B {$secret}</title><link>https://news.test/1?a=1&amp;b={$secret}</link>"
                  "<description><![CDATA[<p>Body <b>bold</b> {$secret}</p>]]></description></item>" + item(2)),
              "application/rss+xml");
    files.add("http://p.test/2.jpg", gif());
    std::string const source =
        page(R"({"type":"feed","url":"http://f.test/{$feed}.rss","heading":{"size":1},"separator":{"color":"#ff0000"}})");
    // The data is used for the block's own url, where {$feed} becomes "feed", and must not be
    // applied to what the feed contains. "LEAK" would appear in the page if it were.
    Output out = html(files, source, Flags::noInlining, R"({"feed":"feed","secret":"LEAK"})");
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    EXPECT_EQ(out.text.find("LEAK"), std::string::npos);
    Parsed parsed(out.text);
    // The first item has no picture, so its rows are the heading (1) and the body (2). The
    // separator is row 3, and the second item follows with its heading (4) and image (5).
    EXPECT_EQ(parsed.text(nth(1) + "//h1"), "A & B {$secret}");
    // rfind with position 0 tests for a prefix. What the address has after "b=" is not compared.
    EXPECT_EQ(parsed.text(nth(1) + "//a/@href").rfind("https://news.test/1?a=1&b=", 0), 0u) << parsed.text(nth(1) + "//a/@href");
    EXPECT_EQ(parsed.text(nth(2) + "/p/b"), "bold");
    EXPECT_EQ(parsed.text(nth(2) + "/p"), "Body bold {$secret}");
    EXPECT_EQ(parsed.count("//td[contains(@class,'separator')]"), 1u);
    EXPECT_EQ(parsed.text(nth(4) + "//h1"), "Item 2 & more");
    EXPECT_EQ(parsed.text(nth(5) + "//img/@src"), "http://p.test/2.jpg");

    // without data nothing is personalised and the texts read as written
    Output plain = html(files, page(R"({"type":"feed","url":"http://f.test/feed.rss"})"));
    ASSERT_TRUE(plain.errors.empty()) << plain.errors.front();
    // This block sets no heading size, and the title then appears as h3 instead of the h1 asked
    // for above.
    EXPECT_EQ(Parsed(plain.text).text(nth(1) + "//h3"), "A & B {$secret}");

    Output failed = html(files, page(R"({"type":"feed","url":"http://f.test/{$feed}.rss"},{"type":"html","content":"x"})"),
                         Flags::noInlining | Flags::lenient, R"({"feed":"gone"})");
    EXPECT_EQ(failed.errors, (Document::Errors{"Feed: Unable to retrieve feed http://f.test/gone.rss"}));
    // The remaining row belongs to the HTML block; the feed that could not be fetched writes none.
    EXPECT_EQ(Parsed(failed.text).count("//table[contains(concat(' ',@class,' '),' row ')]"), 1u);
}

// Fixed addresses are fetched by expansion, data-dependent ones wait for the personalised
// copy; a feed in a column is fetched when the document is rendered.
TEST(FeedBlock, ExpansionAndColumns) {
    Files files;
    files.add("http://f.test/one.rss", rss(item(1)), "application/rss+xml");
    std::string const blocks = R"({"type":"feed","url":"http://f.test/one.rss"},{"type":"feed","url":"http://f.test/{$f}.rss"})";
    Document document(json(page(blocks)));
    // The second address depends on data, so the block stays a feed and, as the next check shows,
    // nothing is requested for it.
    EXPECT_EQ(expandedTypes(files, document), (std::vector<std::string>{"container", "feed"}));
    EXPECT_EQ(files.asked, (std::vector<std::string>{"http://f.test/one.rss"}));
    files.asked.clear();
    Document fixed(json(page(R"({"type":"feed","url":"http://f.test/one.rss"})")));
    // Personalising with an empty object does not stop a fixed address from being expanded, and it
    // is fetched once.
    EXPECT_EQ(expandedTypes(files, *fixed.personalize(json("{}"))), (std::vector<std::string>{"container"}));
    EXPECT_EQ(files.asked.size(), 1u);

    EXPECT_EQ(expandedTypes(files, *document.personalize(json(R"({"f":"one"})"))),
              (std::vector<std::string>{"container", "container"}));
    // a failed fetch never answers; its error is collected
    files.errors.clear();
    EXPECT_EQ(expandedTypes(files, *document.personalize(json(R"({"f":"gone"})"))),
              (std::vector<std::string>{"(no answer)"}));
    EXPECT_EQ(files.errors, (std::vector<std::string>{"Feed: Unable to retrieve feed http://f.test/gone.rss"}));

    Document columns(json(page(R"({"type":"columns","columns":[{"size":6,"blocks":[{"type":"feed","url":"http://f.test/one.rss","blocks":["heading"]}]},{"size":6,"blocks":[]}]})")));
    // Expansion leaves the columns block as it is at the top level; its feed shows up in the
    // rendering that follows.
    EXPECT_EQ(expandedTypes(files, columns), (std::vector<std::string>{"columns"}));
    Output out = html(files, columns);
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    Parsed parsed(out.text);
    EXPECT_EQ(parsed.text("//td[contains(@class,'wrapper')][1]//h3"), "Item 1 & more");
    // The predicate accepts a heading directly in the cell or inside a link, so the width is read
    // from the cell that holds the title in either case.
    EXPECT_EQ(parsed.text("//td[contains(@class,'wrapper')][1]//td[@width][h3 or a/h3]/@width"), "280");
}

// --- imports

TEST(ImportBlock, ImportedListsAndErrors) {
    Files files;
    files.add("http://i.test/two.json", R"([{"type":"html","content":"<p>{$who}</p>"},{"type":"html","content":"<p>second</p>"}])",
              "application/json");
    // The empty containers, null, an empty text and broken JSON are all expected to be reported as
    // a parse failure further down.
    for (auto const& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"empty-array", "[]"}, {"empty-object", "{}"}, {"null", "null"}, {"empty", ""}, {"broken", "[{"}}) {
        files.add("http://i.test/" + name + ".json", text, "application/json");
    }
    // This object and the number below are valid JSON without being lists. Unlike the empty
    // object, they bring no error and simply give no rows.
    files.add("http://i.test/object.json", R"({"type":"html"})", "application/json");
    files.add("http://i.test/number.json", "5", "application/json");

    // two blocks personalised with the import's data, the import's own visibility ignored
    Output out = html(files, page(R"({"type":"import","url":"http://i.test/two.json","source":"http://i.test/none.json",
        "visibility":{"output":2}})"), Flags::noInlining, R"({"who":"Ann"})");
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    Parsed parsed(out.text);
    // The imported block contains {$who}, so "Ann" shows that the recipient's data reaches blocks
    // that arrive with the import.
    EXPECT_EQ(parsed.text(nth(1)), "Ann");
    EXPECT_EQ(parsed.text(nth(2)), "second");

    for (std::string name : {"empty-array", "empty-object", "null", "empty", "broken"}) {
        Output failed = html(files, page(R"({"type":"import","url":"http://i.test/)" + name + R"(.json"})"));
        EXPECT_EQ(failed.errors, (Document::Errors{"Import: Failed to parse the incoming json"})) << name;
    }
    for (std::string name : {"object", "number"}) {
        Output empty = html(files, page(R"({"type":"import","url":"http://i.test/)" + name + R"(.json"})"));
        EXPECT_TRUE(empty.errors.empty()) << name;
        EXPECT_EQ(Parsed(empty.text).count("//table[contains(concat(' ',@class,' '),' row ')]"), 0u);
    }
    Output missing = html(files, page(R"({"type":"import","url":"http://i.test/{$p}.json"})"), Flags::noInlining,
                          R"({"p":"gone"})");
    EXPECT_EQ(missing.errors, (Document::Errors{"Import: Unable to retrieve json http://i.test/gone.json"}));
    // a url that is no text is an empty address, "source" is not read
    files.asked.clear();
    // The output is not examined; the check below is on which addresses were requested.
    html(files, page(R"({"type":"import","url":5,"source":"http://i.test/two.json"})"));
    EXPECT_EQ(files.count("http://i.test/two.json"), 0);
}

// A list that imports itself stops at five levels, in rendering and in expansion.
TEST(ImportBlock, NestingIsBounded) {
    Files files;
    files.add("http://i.test/self.json", R"([{"type":"html","content":"<p>level</p>"},{"type":"import","url":"http://i.test/self.json"}])",
              "application/json");
    Output out = html(files, page(R"({"type":"import","url":"http://i.test/self.json"})"), Flags::noInlining | Flags::lenient);
    EXPECT_EQ(out.errors, (Document::Errors{"Import: nesting too deep"}));
    // Five fetches but four paragraphs: the lists from the first four are written, and the one
    // from the fifth is refused, so its paragraph is missing.
    EXPECT_EQ(files.count("http://i.test/self.json"), 5);
    EXPECT_EQ(Parsed(out.text).count("//p[.='level']"), 4u);

    files.asked.clear();
    files.errors.clear();
    Document document(json(page(R"({"type":"import","url":"http://i.test/self.json"})")));
    // Expansion has no partial result here: the nesting error prevents the answer and is found in
    // the errors that Files collected.
    EXPECT_EQ(expandedTypes(files, document), (std::vector<std::string>{"(no answer)"}));
    EXPECT_EQ(files.errors, (std::vector<std::string>{"Import: nesting too deep"}));
    EXPECT_EQ(files.count("http://i.test/self.json"), 5);

    // a fixed address expands; one that needs data waits for the personalised copy
    files.add("http://i.test/one.json", R"([{"type":"html","content":"<p>one</p>"}])", "application/json");
    Document mixed(json(page(R"({"type":"import","url":"http://i.test/one.json"},{"type":"import","url":"http://i.test/{$x}.json"})")));
    EXPECT_EQ(expandedTypes(files, mixed), (std::vector<std::string>{"container", "import"}));
    // With $x set to "one" the second address becomes the same as the first, and both imports turn
    // into containers.
    EXPECT_EQ(expandedTypes(files, *mixed.personalize(json(R"({"x":"one"})"))),
              (std::vector<std::string>{"container", "container"}));
}

// --- against the Python feed server on 127.0.0.1

namespace {

class FeedServer {
public:
    // The server is started when a test first asks for it and is shared from then on; the static
    // object is destroyed when the program ends.
    static FeedServer& instance() {
        static FeedServer server;
        return server;
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Asks the server itself how often a path was requested. The body is copied with its size
    // before it is read as a number, and stoi throws if it does not start with one.
    int hits(std::string const& path) {
        Tavolen::Browse::BlockingFile file{Tavolen::Browse::Url(url("/hits" + path))};
        return std::stoi(std::string(file.body(), file.size()));
    }
    bool ready() const { return ready_; }

    // Must stay declared before process_: members are initialised in order of declaration, and the
    // command line of the process uses the port.
    std::uint16_t port = Daemon::freePort();

private:
    FeedServer() : process_({"/usr/bin/python3", POSTVANE_SOURCE_DIR "/tests/fixtures/feeds.py", std::to_string(port)}) {
        // The result is kept for ready() instead of being thrown, so the test can report a server
        // that did not come up with an ordinary assertion.
        ready_ = process_.waitPort(port, 20);
    }
    Daemon::Process process_;
    bool ready_ = false;
};

Output fetched(Document const& document, unsigned flags) {
    Output out;
    DefaultResources resources{Restrictions()};
    document.html(&resources, [&](std::string&& text, Document::Errors const& errors) {
        out.text = std::move(text);
        out.errors = errors;
    }, flags);
    // The callback writes to the local output by reference, so the resources have to run to the
    // end before the function returns.
    resources.run();
    return out;
}

} // namespace

// A feed, an imported list and fetched HTML with pictures in one message; a list that
// imports itself stops with the nesting error.
TEST(ContentBlocksServer, FeedImportAndHtmlOverHttp) {
    FeedServer& server = FeedServer::instance();
    ASSERT_TRUE(server.ready());
    Document document(json(page(R"({"type":"feed","url":")" + server.url("/feed/news.rss") + R"("},
        {"type":"import","url":")" + server.url("/blocks/two.json") + R"("},
        {"type":"html","url":")" + server.url("/part.html") + R"("})")));
    // The data is meant for the imported list, whose first paragraph must read "first Ann" below.
    auto personal = document.personalize(json(R"({"who":"Ann"})"));

    Output web = fetched(*personal, Flags::noInlining);
    ASSERT_TRUE(web.errors.empty()) << web.errors.front();
    Parsed parsed(web.text);
    EXPECT_EQ(parsed.count("//h3"), 3u);
    EXPECT_EQ(parsed.text("(//h3)[2]"), "Story 2 & more");
    // The link in the page is compared after HTML parsing, so the ampersand appears decoded.
    EXPECT_EQ(parsed.text("(//a[h3])[2]/@href"), server.url("/landing?story=2&from=feed"));
    EXPECT_EQ(parsed.text("(//p[b])[3]"), "Body 3 & friends");
    EXPECT_EQ(parsed.count("//p[.='first Ann']"), 1u);
    EXPECT_EQ(parsed.text("//a[.='more']/@href"), server.url("/landing?x=1&y=2"));

    // The three feed images and the two imgs of the HTML block show the same picture. One shared
    // part plus two single ones make 3 parts, with 1 identifier and 5 references.
    std::string mail = personal->mimeString(Restrictions(), Flags::trackingImage);
    // three image blocks share the picture's one part; the HTML block adds one per img
    EXPECT_EQ(checkEmbedded(mail), "3 1 5\n");

    // The temporary document lives until the end of the full expression, so it is still there
    // while fetched runs the downloads.
    Output nested = fetched(Document(json(page(R"({"type":"import","url":")" + server.url("/blocks/self.json") +
                                               R"("})"))), Flags::noInlining | Flags::lenient);
    EXPECT_EQ(nested.errors, (Document::Errors{"Import: nesting too deep"}));
    // The number of requests is counted by the server and must agree with the limit of five seen
    // with the in-memory files.
    EXPECT_EQ(server.hits("/blocks/self.json"), 5);
    EXPECT_EQ(Parsed(nested.text).count("//p[.='level']"), 4u);

    // the blocking expansion fetches the feed and the list, and reports a failed fetch
    Document expanded = personal->expand(Restrictions());
    JSON::Value blocks = expanded.json().get("content").get("blocks");
    EXPECT_EQ(blocks.get(0).get("type").str(), "container");
    // Three items with three blocks each and two separators make 11.
    EXPECT_EQ(blocks.get(0).get("blocks").size(), 11u);
    EXPECT_EQ(blocks.get(1).get("blocks").size(), 2u);
    Document missing(json(page(R"({"type":"feed","url":")" + server.url("/feed/missing.rss") + R"("})")));
    try {
        missing.expand(Restrictions());
        // Reached when expand returns normally. The blocking form has no callback to leave
        // unanswered, so it must report the failed fetch by throwing.
        ADD_FAILURE() << "expanded without the feed";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "Feed: Unable to retrieve feed " + server.url("/feed/missing.rss"));
    }
}
