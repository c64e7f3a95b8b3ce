// Raw HTML over both trees: parsing by version, links and images rewritten through
// modifiers (also inside conditional comments), the write-back, and the node operations.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/html/dom.h"
#include "responsive/elements/domlink.h"
#include "responsive/html/hypertext.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/rawhtml.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text).value(); }

std::shared_ptr<RawHtml> parse(std::uint64_t version, std::string const& html) {
    auto raw = std::make_shared<RawHtml>(version);
    raw->document(raw->wrap(html));
    return raw;
}

// adds "t=1" to every link
LinkSettings tagging() { return LinkSettings(Version(28), json(R"([{"params":{"t":"1"}}])")); }

// records the links it is shown and rewrites those of one host
class RecordingLinks : public LinkModifier {
public:
    void replaceLink(Link& link) override {
        seen.push_back(link.url());
        labels.push_back(link.label());
        if (std::string(link.url()).find("://change/") != std::string::npos) link.url("http://changed/");
    }
    std::vector<std::string> seen;
    std::vector<std::string> labels;
};

// sets "src" on every image, or removes an attribute
class Images : public ImageModifier {
public:
    explicit Images(char const* src, char const* remove = nullptr) : src_(src), remove_(remove) {}
    void replaceImage(Image& image) override {
        seen.push_back(image.attribute("src") ? image.attribute("src") : "(none)");
        if (src_) image.attribute("src", src_);
        if (remove_) image.removeAttribute(remove_);
    }
    std::vector<std::string> seen;

private:
    char const* src_;
    char const* remove_;
};

class ImagesAndLinks : public ImageModifier, public LinkModifier {
public:
    explicit ImagesAndLinks(char const* src) : images(src) {}
    void replaceImage(Image& image) override { images.replaceImage(image); }
    void replaceLink(Link& link) override { links.replaceLink(link); }
    Images images;
    RecordingLinks links;
};

TEST(ResponsiveRawHtml, ParserByVersion) {
    std::string html = "<p>a</p>";
    EXPECT_TRUE(dynamic_cast<HyperText::DomDocumentWrapper*>(parse(23, html)->document().get()));
    EXPECT_TRUE(dynamic_cast<HyperText::MyHtmlFragmentWrapper*>(parse(24, html)->document().get()));
    EXPECT_TRUE(dynamic_cast<HyperText::MyHtmlDocumentWrapper*>(parse(30, html)->document().get()));
    // both HTML5 forms parse a fragment: no html, head or body is added
    EXPECT_EQ(parse(24, html)->html(), html);
    EXPECT_EQ(parse(30, html)->html(), html);
    // an unchanged libxml2 tree writes its text back as it was
    std::string loose = "text <p>x<br></p><!-- c --> more";
    EXPECT_EQ(parse(23, loose)->html(), loose);
    // an empty text gives no libxml2 document; wrap never throws
    EXPECT_FALSE(parse(23, "")->document());
    EXPECT_FALSE(parse(24, std::string(9u << 20, 'x'))->document());
}

// With the HTML5 tree the rewritten document differs from its input only in the start
// tags of the rewritten anchors.
TEST(ResponsiveRawHtml, WriteBackKeepsEveryOtherByte) {
    std::string const head = "<!-- top -->\n<TABLE  class=x><tr><td>&nbsp;&amp;<b>bold<i>mis</b>nested</i>\n";
    std::string const first = "<A HREF='http://a.com/x?y=1' title=\"T\">one &copy;</A>";
    std::string const middle = "<a name=\"only\">no href</a> <a href=\"#frag\">frag</a> <a href='mailto:x@y.z'>m</a>\n"
                               "<img src=a.png><br/>text &unknown; <p>unclosed\n";
    std::string const second = "<a\nhref=\"http://b.com/\">two</a>";
    std::string const tail = "</td></tr></TABLE>\n<!-- end -->trailing";
    std::string source = head + first + middle + second + tail;

    auto raw = parse(24, source);
    ASSERT_TRUE(raw->document());
    EXPECT_EQ(raw->html(), source);
    LinkSettings settings = tagging();
    auto changed = raw->modify(settings);
    ASSERT_TRUE(changed);
    std::string out = changed->html();
    // a changed attribute moves to the end of the start tag
    std::string const firstOut = "<a title=\"T\" href=\"http://a.com/x?y=1&amp;t=1\">";
    std::string const secondOut = "<a href=\"http://b.com/?t=1\">";
    std::string expected = head + firstOut + first.substr(first.find('>') + 1) + middle + secondOut +
                           second.substr(second.find('>') + 1) + tail;
    EXPECT_EQ(out, expected);
    // the source stays as it was
    EXPECT_EQ(raw->html(), source);
}

TEST(ResponsiveRawHtml, LibxmlFormWritesOnlyElements) {
    auto raw = parse(23, "text before <p><a href=\"http://a.com/\">x</a></p><!-- c --> after");
    LinkSettings settings = tagging();
    auto changed = raw->modify(settings);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->html(), "<p><a href=\"http://a.com/?t=1\">x</a></p>");
}

TEST(ResponsiveRawHtml, LinksHandedToModifier) {
    for (std::uint64_t version : {23u, 24u}) {
        SCOPED_TRACE(version);
        std::string html = "<p><a href=\"#x\">f</a><a>none</a><a href=\"\">e</a>"
                           "<a href=\"http://keep/\">k<b>b</b></a><A href=\"http://change/\">c</A></p>";
        RecordingLinks links;
        auto raw = parse(version, html);
        auto changed = raw->modify(links);
        ASSERT_TRUE(changed);
        EXPECT_EQ(links.seen, (std::vector<std::string>{"http://keep/", "http://change/"}));
        // the label: the anchor's whole text, on both trees
        EXPECT_EQ(links.labels, (std::vector<std::string>{"kb", "c"}));
        EXPECT_NE(changed->html().find("http://changed/"), std::string::npos);
        EXPECT_NE(changed->html().find("http://keep/"), std::string::npos);

        // nothing to change: no copy, and "#" anchors are not counted
        RecordingLinks none;
        EXPECT_FALSE(parse(version, "<p><a href=\"#x\">f</a><a href=\"http://keep/\">k</a></p>")->modify(none));
        EXPECT_EQ(none.seen, std::vector<std::string>{"http://keep/"});
        EXPECT_FALSE(parse(version, "<p>no anchors</p>")->modify(none));
    }
}

TEST(ResponsiveRawHtml, ConditionalComments) {
    struct Case {
        std::uint64_t version;
        char const* html;
        char const* expected;
    } const cases[] = {
        {24, "<p>x</p><!--[if mso]><a href=\"http://a.com/\">o</a><![endif]-->",
         "<p>x</p><!--[if mso]><a href=\"http://a.com/?t=1\">o</a><![endif]-->"},
        {24, "<div><!--[if gte mso 9]><table><tr><td><a href=\"http://a.com/\">o</a></td></tr></table><![endif]--></div>",
         "<div><!--[if gte mso 9]><table><tr><td><a href=\"http://a.com/?t=1\">o</a></td></tr></table><![endif]--></div>"},
        {23, "<div><!--[if mso]><a href=\"http://a.com/\">o</a><![endif]--></div>",
         "<div><!--[if mso]><a href=\"http://a.com/?t=1\">o</a><![endif]--></div>"},
    };
    for (auto const& c : cases) {
        LinkSettings settings = tagging();
        auto changed = parse(c.version, c.html)->modify(settings);
        ASSERT_TRUE(changed) << c.html;
        EXPECT_EQ(changed->html(), c.expected);
    }
    // "]>" without "<![endif" is no conditional comment; an empty condition (which does not
    // parse with libxml2) stays as it is
    for (std::uint64_t version : {23u, 24u}) {
        std::string html = "<div><!-- a]><a href=\"http://a.com/\">o</a> --><!--[if mso]><![endif]-->"
                           "<a href=\"http://b.com/\">b</a></div>";
        LinkSettings settings = tagging();
        auto changed = parse(version, html)->modify(settings);
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed->html(), "<div><!-- a]><a href=\"http://a.com/\">o</a> --><!--[if mso]><![endif]-->"
                                   "<a href=\"http://b.com/?t=1\">b</a></div>")
            << version;
    }
}

TEST(ResponsiveRawHtml, Images) {
    for (std::uint64_t version : {23u, 24u}) {
        SCOPED_TRACE(version);
        auto raw = parse(version, "<p><IMG src=\"a.png\" alt=\"x\"><img src=\"b.png\"></p>");
        Images images("new.png");
        auto changed = raw->modify(images);
        ASSERT_TRUE(changed);
        EXPECT_EQ(images.seen, (std::vector<std::string>{"a.png", "b.png"}));
        EXPECT_EQ(changed->html().find("a.png"), std::string::npos) << changed->html();
        EXPECT_NE(raw->html().find("a.png"), std::string::npos);

        // removing an attribute removes it on both trees (no valueless attribute is left)
        Images strip(nullptr, "alt");
        auto stripped = raw->modify(strip);
        ASSERT_TRUE(stripped);
        EXPECT_EQ(stripped->html().find("alt"), std::string::npos) << stripped->html();

        // a modifier that only reads changes nothing
        Images reader(nullptr);
        EXPECT_FALSE(raw->modify(reader));
    }
}

TEST(ResponsiveRawHtml, ImageAndLinkModifier) {
    std::string const html = "<p><img src=\"a.png\"><a href=\"http://keep/\">k</a><a href=\"http://change/\">c</a></p>";
    std::string const nolink = "<p><img src=\"a.png\"><a href=\"http://keep/\">k</a></p>";
    for (std::uint64_t version : {23u, 24u}) {
        SCOPED_TRACE(version);
        // both changed: the link step works on the image step's copy
        ImagesAndLinks both("new.png");
        auto changed = parse(version, html)->modify(both);
        ASSERT_TRUE(changed);
        EXPECT_NE(changed->html().find("new.png"), std::string::npos);
        EXPECT_NE(changed->html().find("http://changed/"), std::string::npos);
        // only images changed: the image copy
        ImagesAndLinks images("new.png");
        changed = parse(version, nolink)->modify(images);
        ASSERT_TRUE(changed);
        EXPECT_NE(changed->html().find("new.png"), std::string::npos);
        // only links changed
        ImagesAndLinks links(nullptr);
        changed = parse(version, html)->modify(links);
        ASSERT_TRUE(changed);
        EXPECT_NE(changed->html().find("a.png"), std::string::npos);
        EXPECT_NE(changed->html().find("http://changed/"), std::string::npos);
        ImagesAndLinks nothing(nullptr);
        EXPECT_FALSE(parse(version, nolink)->modify(nothing));
    }
}

TEST(ResponsiveRawHtml, ImageChildrenNotVisited) {
    // a text under an img cannot come from HTML; the libxml2 tree gets one by hand
    auto raw = parse(23, "<p><img src=\"a.png\"></p>");
    auto* wrapper = dynamic_cast<HyperText::DomDocumentWrapper*>(raw->document().get());
    ASSERT_TRUE(wrapper);
    Html::Dom::Node p = wrapper->document().firstChild();
    Html::Dom::Element img(p.firstChild());
    img.append("img").attribute("src", "inner.png");
    Images images("x.png");
    ASSERT_TRUE(raw->modify(images));
    EXPECT_EQ(images.seen, std::vector<std::string>{"a.png"});
}

TEST(ResponsiveHyperText, CopyToLeavesOutCommentAttribute) {
    HyperText::MyHtmlFragmentWrapper tree("<p _comment=\"x\" class=\"c\">a<!--n--><b>b</b></p>");
    Html::Dom::Document target("<div></div>", 11, "utf-8", false);
    Html::Dom::Node div = target.firstChild();
    tree.traverse([&](HyperText::NodeWrapper& node) {
        if (node.name() && std::string(node.name()) == "p") node.copyTo(div);
        return false;
    });
    EXPECT_EQ(target.content(), "<div><p class=\"c\">a<!--n--><b>b</b></p></div>");
}

TEST(ResponsiveHyperText, ReplaceMSContent) {
    HyperText::MyHtmlFragmentWrapper tree("<!--[if mso]>old]>x<![endif]-->");
    tree.traverse([&](HyperText::NodeWrapper& node) {
        if (node.isComment()) node.replaceMSContent("<b>new</b>");
        return true;
    });
    EXPECT_EQ(tree.html(), "<!--[if mso]>old]><b>new</b><![endif]-->");
}

} // namespace
