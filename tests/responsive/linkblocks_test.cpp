// Buttons, link blocks and headings: the pages they give read back with libxml2's XPath
// for the older and newer layouts, the link container's address, parameters, title and
// attributes, its JSON, and link modifiers that copy a block only when they write.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/blocks/buttonblock.h"
#include "responsive/document/document.h"
#include "responsive/html/dom.h"
#include "responsive/downloads/downloader.h"
#include "responsive/blocks/headingblock.h"
#include "responsive/document/implementation.h"
#include "responsive/blocks/linkblock.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// The extra text is spliced in right after the subject, so it has to bring its own leading comma,
// as in `,"rewrite":{...}`. Several blocks go in as one comma-separated text, because they land
// directly inside the array brackets.
std::string page(std::string const& blocks, int version = 28, std::string const& extra = "") {
    return R"({"version":)" + std::to_string(version) + R"(,"subject":"Links")" + extra +
           R"(,"content":{"blocks":[)" + blocks + "]}}";
}

// Null data and "{}" differ here: null renders the document as written, with template texts left
// raw, while "{}" runs the personalisation with no variables set. Passing flags replaces the
// default, so a caller that wants one more flag has to repeat noInlining.
std::string render(std::string const& source, unsigned flags = Flags::noInlining, char const* data = nullptr) {
    Document document(json(source));
    if (data) return document.personalize(json(data))->html(Restrictions(), flags);
    return document.html(Restrictions(), flags);
}

// an HTML text parsed back for XPath questions
class Parsed {
public:
    // The context is built from doc_, which works because members are initialised in the order
    // they are declared, not in the order of this list. The parser options silence errors and
    // warnings, so broken markup is repaired quietly and shows up only through the XPath answers.
    explicit Parsed(std::string const& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)),
          context_(xmlXPathNewContext(doc_)) {}
    // The context points into the document, so it is released first.
    ~Parsed() {
        xmlXPathFreeContext(context_);
        xmlFreeDoc(doc_);
    }
    // Both pointers are owned and freed in the destructor, so a copy would free them twice.
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;

    // An expression that fails to evaluate, or gives something other than a node set, counts as 0
    // just like a path that matches nothing. A check for 0 is therefore only as good as the
    // spelling of its path.
    std::size_t count(std::string const& path) const {
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        std::size_t n = result && result->nodesetval ? std::size_t(result->nodesetval->nodeNr) : 0;
        xmlXPathFreeObject(result);
        return n;
    }
    // XPath's string() takes the first node in document order and gives "" for an empty node set,
    // so this alone can't tell a missing node from an empty one. The value is copied before the
    // result object that holds it is freed.
    std::string text(std::string const& path) const {
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // an attribute of the first node of a path; "(none)" when there is none
    std::string attr(std::string const& path, char const* name) const {
        // The count comes first because text() gives "" in both cases: title="" answers "" here,
        // while an element without a title answers "(none)". Several tests rely on that
        // difference.
        if (count(path + "/@" + name) == 0) return "(none)";
        return text(path + "/@" + name);
    }

private:
    // Has to stay above context_, whose initialiser reads it.
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// the content cell of the first block row
std::string const cell = "(//table[contains(concat(' ',@class,' '),' row ')])[1]//table[contains(@class,'twelve')]/tr/td[1]";
// Both paths are put together from cell during start-up, in order of definition, so they have to
// stay below it. The [1] inside cell limits them to the first block row; tests on later rows spell
// out their own paths.
std::string const buttonTable = cell + "/table";
std::string const buttonCell = buttonTable + "/tr/td";

// the inline style property of a style text, "(none)" when absent
std::string property(std::string const& style, std::string const& name) {
    std::string key = name + ":";
    std::size_t at = 0;
    while ((at = style.find(key, at)) != std::string::npos) {
        // A hit counts only at the start of the text or right after a semicolon, so one property
        // is not found inside another. Looking for color in "background-color:red;color:blue"
        // first hits at 11, after a "-", moves on, and then hits at 21 and returns "blue". A space
        // after the semicolon would hide the property.
        if (at == 0 || style[at - 1] == ';') {
            std::size_t end = style.find(';', at);
            return style.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        ++at;
    }
    return "(none)";
}

// Stands in for a document, so that a test can create a single element and look at its JSON or its
// links without rendering a page.
class TestContext : public Context {
public:
    explicit TestContext(int version) : version_(version) {}
    bool nested() const override { return false; }
    int width() const override { return 580; }
    // Hands out a reference to the member, which is valid only while the context lives.
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_;
};

// a modifier that records what it is shown and may rewrite it
class Recorder : public LinkModifier {
public:
    // An empty replacement makes the recorder a pure reader; with any other text it writes that
    // address to each link it is shown.
    explicit Recorder(std::string replacement = "") : replacement_(std::move(replacement)) {}
    void replaceLink(Link& link) override {
        // Recorded before the write below, so seen holds the address the block had and not the
        // replacement.
        seen.push_back(link.url());
        // The label can be null, as it is for headings, and a std::string can't be built from a
        // null pointer.
        labels.push_back(link.label() ? link.label() : "(null)");
        if (!replacement_.empty()) link.url(replacement_.c_str());
    }
    std::vector<std::string> seen;
    std::vector<std::string> labels;

private:
    std::string replacement_;
};

} // namespace

TEST(LinkContainer, AddressParametersAndTitle) {
    // The rows fix these rules: a "url" member wins over "href" even when it is null, and a
    // parameter takes out every query entry of its name and goes to the end, so ?a=1&b=2&a=3 with
    // a=9 becomes ?b=2&a=9. A null parameter leaves the query alone. Addresses such as mailto:,
    // relative ones and "http:/broken" keep their text and get no parameters.
    struct Case {
        char const* link;
        char const* href;
        char const* title;
    } const cases[] = {
        {R"("http://x.org/a")", "http://x.org/a", ""},
        {R"({"url":"http://a/","href":"http://b/","title":"T"})", "http://a/", "T"},
        {R"({"url":null,"href":"http://b/"})", "", ""},
        {R"({"href":"http://b/"})", "http://b/", ""},
        {R"({"url":"http://x/p?a=1&b=2&a=3","params":{"a":"9"}})", "http://x/p?b=2&a=9", ""},
        {R"({"url":"http://x/p?a=1","params":{"a":null}})", "http://x/p?a=1", ""},
        {R"({"url":"http://x/","params":{"n":5,"c":"x y"}})", "http://x/?n=5&c=x+y", ""},
        // recipient values never reach the query unescaped
        {R"({"url":"http://x/","params":{"p":"a&b=c#d"}})", "http://x/?p=a%26b%3dc%23d", ""},
        // names and values are stored decoded, then printed in the URL writer's form; the
        // name is looked up as written, so an encoded name removes nothing
        {R"({"url":"http://x/?a+b=1","params":{"a%20b":"%41%2b"}})", "http://x/?a+b=1&a+b=A%2b", ""},
        {R"({"url":"http://x/?a+b=1","params":{"a b":"2"}})", "http://x/?a+b=2", ""},
        {R"({"url":"mailto:a@b.c","params":{"n":5}})", "mailto:a@b.c", ""},
        {R"({"url":"/relative?q","params":{"n":5}})", "/relative?q", ""},
        {R"({"url":"http:/broken","params":{"n":5}})", "http:/broken", ""},
        // no parameters: the text exactly as written, not printed again
        {R"({"url":"http://x?q=a%20b","params":{}})", "http://x?q=a%20b", ""},
        {R"({"url":"http://x/?u={$id}","title":"For {$name}"})", "http://x/?u=7", "For Ann"},
        {R"({"url":7})", "", ""},
        {"null", "", ""},
    };
    Responsive::Version version(28);
    Variables data(json(R"({"id":7,"name":"Ann"})"));
    for (auto const& c : cases) {
        LinkContainer container(version, json(c.link), &data);
        EXPECT_STREQ(container.attribute("href"), c.href) << c.link;
        EXPECT_STREQ(container.attribute("title"), c.title) << c.link;
        // A container counts as linked exactly when its address is not empty, so {"url":7} and
        // null are both unlinked.
        EXPECT_EQ(container.linked(), *c.href != 0) << c.link;
    }
    // the texts handed out stay valid, and asking again adds none
    LinkContainer container(version, json(R"({"url":"http://x/"})"), nullptr);
    char const* first = container.attribute("href");
    // EXPECT_EQ on two char pointers compares the pointers and not the texts, so this demands the
    // very same buffer on each call. EXPECT_STREQ would also pass for a fresh copy.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(container.attribute("href"), first);
}

TEST(LinkContainer, AnchorAndJson) {
    Responsive::Version version(28);
    // The title begins with a quote and a bracket, which would end the attribute and open a real b
    // element if it were written unescaped. The null members check that an attribute or CSS
    // property without a value is left out.
    JSON::Value link = json(R"({"url":"http://x/","title":"\"><b>t</b>","params":{"a":1},
        "attributes":{"href":"http://other/","data-n":3,"gone":null,"target":"_blank"},
        "css":{"color":"red","margin":null,"padding":2}})");
    LinkContainer container(version, link, nullptr);

    Html::Dom::Document document("<p></p>", 7, "utf-8", false);
    Html::Dom::Element p(document.firstChild());
    {
        Html::Dom::Element anchor = p.append("a");
        container.shared().css(anchor);
        container.attributes(anchor);
    }
    Parsed html(document.html());
    // The container's own address, with its parameters, wins over the "href" among the attributes.
    // In link blocks the block's own attributes win instead, as AnchorAlignAndOverrides shows.
    EXPECT_EQ(html.attr("//a", "href"), "http://x/?a=1");
    EXPECT_EQ(html.attr("//a", "title"), "\"><b>t</b>");
    EXPECT_EQ(html.count("//b"), 0u);
    EXPECT_EQ(html.attr("//a", "data-n"), "3");
    EXPECT_EQ(html.attr("//a", "gone"), "(none)");
    EXPECT_EQ(html.attr("//a", "target"), "_blank");
    EXPECT_EQ(html.attr("//a", "style"), "color:red;padding:2;");
    // Names other than the address and title are looked up among the attributes, and a number
    // comes back as text. A null member and a missing one both answer nullptr, whereas a missing
    // title answers "".
    EXPECT_STREQ(container.attribute("data-n"), "3");
    EXPECT_EQ(container.attribute("gone"), nullptr);
    EXPECT_EQ(container.attribute("absent"), nullptr);

    JSON::Value written = container.json();
    // The address is written with its parameters already in the query, and "params" is written as
    // well. Reading this back doesn't double them, because a parameter replaces the query entry of
    // the same name.
    EXPECT_EQ(written.get("url").str(), "http://x/?a=1");
    EXPECT_EQ(written.get("params").get("a").numeric(), 1);
    EXPECT_EQ(written.get("title").str(), "\"><b>t</b>");
    EXPECT_EQ(written.get("attributes").get("target").str(), "_blank");
    // the anchor's CSS is written back, so a document written out keeps it
    EXPECT_EQ(written.get("css").get("color").str(), "red");

    // nothing to write: no members at all
    LinkContainer empty(version, json(R"({"url":"","title":"","params":{},"attributes":{},"css":{}})"), nullptr);
    EXPECT_EQ(empty.json().size(), 0u);
}

TEST(LinkContainer, WritesGoToAPrivateCopy) {
    Responsive::Version version(28);
    JSON::Value link = json(R"({"url":"http://x/","title":"t","attributes":{"href":"h","rel":"r"}})");
    auto source = std::make_shared<LinkContainer const>(version, link, nullptr);

    ContainerLink reader(source);
    EXPECT_STREQ(reader.url(), "http://x/");
    std::vector<std::string> seen;
    reader.attributes([&](char const* name, char const* value) { seen.push_back(std::string(name) + "=" + value); });
    // The address and title come first, then the attributes in their written order. An "href"
    // among the attributes is reported as an entry of its own, so a callback can see the same name
    // twice.
    EXPECT_EQ(seen, (std::vector<std::string>{"href=http://x/", "title=t", "href=h", "rel=r"}));
    // Reading makes no copy; modified() stays null until the first write.
    EXPECT_FALSE(reader.modified());

    ContainerLink writer(source);
    writer.attribute("rel", "nofollow");
    // Taken after the first write, to show that the second write goes into the same copy and
    // doesn't make another one.
    auto const* copy = writer.modified().get();
    // A null value doesn't remove the attribute: it stays as a member holding JSON null, which is
    // checked below.
    writer.attribute("data-x", nullptr);
    EXPECT_EQ(writer.modified().get(), copy);
    // Removing "href" has to clear both places it can come from, the address itself and the member
    // among the attributes. If the member stayed, "h" would still be there to be found.
    writer.removeAttribute("href");
    ASSERT_TRUE(writer.modified());
    EXPECT_STREQ(writer.url(), "");
    EXPECT_EQ(writer.attribute("href"), std::string(""));
    EXPECT_STREQ(writer.attribute("rel"), "nofollow");
    EXPECT_FALSE(writer.modified()->attributesValue().contains("href"));
    EXPECT_EQ(writer.modified()->attributesValue().get("data-x").type(), fjson_type_null);
    // the source and the document JSON are as they were
    EXPECT_STREQ(source->attribute("href"), "http://x/");
    EXPECT_STREQ(source->attribute("rel"), "r");
    EXPECT_EQ(link.get("attributes").get("href").str(), "h");
    EXPECT_FALSE(link.get("attributes").contains("data-x"));

    // a new address drops the parameters; a new title is a template of the version
    auto params = std::make_shared<LinkContainer const>(version, json(R"({"url":"http://x/","params":{"a":1}})"), nullptr);
    Variables data(json(R"({"name":"Bo"})"));
    // The view gets its data from this personalised container, which is why a title written later
    // as "Hi {$name}" reads back as "Hi Bo".
    auto personal = std::make_shared<LinkContainer const>(*params, &data);
    ContainerLink view(personal);
    view.url("http://y/");
    view.attribute("title", "Hi {$name}");
    EXPECT_STREQ(view.url(), "http://y/");
    EXPECT_STREQ(view.attribute("title"), "Hi Bo");
}

TEST(ButtonBlock, LayoutsByVersion) {
    // The rows sit on both sides of each change of layout. At 21 and 28 the cell is centred, has a
    // bgcolor, and takes its paddings from "size": 6 sets all four sides, an object sets the
    // missing sides to 0, and a word falls back to 10px above and below. At 19 and 20 the paddings
    // come from "padding". Up to 18 "size" picks the table class and no padding is written. At 15
    // "red" and "grey" turn into fixed colours, matched by exact case, so "Red" passes through.
    struct Case {
        int version;
        char const* block;
        char const* tableClass;
        char const* background;
        char const* bgcolor;
        char const* align;
        // padding-top/right/bottom/left of the button cell, or null when not written
        char const* padding;
    } const cases[] = {
        {28, R"({"type":"button","label":"Go","color":"red"})", "button", "red", "red", "center", "10px/0px/10px/0px"},
        {21, R"({"type":"button","label":"Go"})", "button", "#2ba6cb", "#2ba6cb", "center", "10px/0px/10px/0px"},
        {21, R"({"type":"button","size":6})", "button", "#2ba6cb", "#2ba6cb", "center", "6px/6px/6px/6px"},
        {21, R"({"type":"button","size":{"left":20}})", "button", "#2ba6cb", "#2ba6cb", "center", "0px/0px/0px/20px"},
        {21, R"({"type":"button","size":"large"})", "button", "#2ba6cb", "#2ba6cb", "center", "10px/0px/10px/0px"},
        {20, R"({"type":"button","padding":{"top":3,"left":4}})", "button", "#2ba6cb", "(none)", "(none)", "3px/0px/0px/4px"},
        {19, R"({"type":"button","color":"red"})", "button", "red", "(none)", "(none)", "0px/0px/0px/0px"},
        {18, R"({"type":"button"})", "small-button", "#2ba6cb", "(none)", "(none)", nullptr},
        {18, R"({"type":"button","size":"button"})", "button", "#2ba6cb", "(none)", "(none)", nullptr},
        {18, R"({"type":"button","size":"large","corners":"radius"})", "radius large-button", "#2ba6cb", "(none)", "(none)", nullptr},
        {16, R"({"type":"button","color":"red"})", "small-button", "red", "(none)", "(none)", nullptr},
        {15, R"({"type":"button","color":"red"})", "small-button", "#c60f13", "(none)", "(none)", nullptr},
        {15, R"({"type":"button","color":"grey"})", "small-button", "#e9e9e9", "(none)", "(none)", nullptr},
        {15, R"({"type":"button","color":"Red"})", "small-button", "Red", "(none)", "(none)", nullptr},
        {15, R"({"type":"button","color":7})", "small-button", "7", "(none)", "(none)", nullptr},
    };
    for (auto const& c : cases) {
        std::string label = std::to_string(c.version) + " " + c.block;
        Parsed html(render(page(c.block, c.version)));
        // An assertion and not an expectation, since all checks below read this one cell and would
        // only repeat the same failure.
        ASSERT_EQ(html.count(buttonCell), 1u) << label;
        EXPECT_EQ(html.attr(buttonTable, "class"), c.tableClass) << label;
        std::string style = html.attr(buttonCell, "style");
        EXPECT_EQ(property(style, "background"), c.background) << label;
        EXPECT_EQ(html.attr(buttonCell, "bgcolor"), c.bgcolor) << label;
        EXPECT_EQ(html.attr(buttonCell, "align"), c.align) << label;
        std::string padding = property(style, "padding-top") + "/" + property(style, "padding-right") + "/" +
                              property(style, "padding-bottom") + "/" + property(style, "padding-left");
        // property() answers "(none)" for each side, so a row without paddings is compared with
        // four of them joined by slashes.
        EXPECT_EQ(padding, c.padding ? c.padding : "(none)/(none)/(none)/(none)") << label;
        // not linked: the label is the cell's text, in the default white font
        EXPECT_EQ(html.count(buttonCell + "/a"), 0u) << label;
        EXPECT_EQ(property(style, "color"), "#ffffff") << label;
    }
}

TEST(ButtonBlock, OldRowAndContentCell) {
    // up to version 20: no margin cell, the width less margins and paddings, and from 19
    // the content cell's paddings are taken away again
    std::string block = R"({"type":"button","label":"Go","margin":{"left":10,"right":20,"top":5},"padding":{"left":7,"right":8}})";
    for (int version : {19, 20, 18}) {
        Parsed html(render(page(block, version)));
        std::string rowCell = "(//table[contains(concat(' ',@class,' '),' row ')])[1]/tr/td";
        EXPECT_EQ(html.attr(rowCell, "class"), "wrapper last") << version;
        std::string content = rowCell + "/table[@class='twelve columns']/tr/td[1]";
        ASSERT_EQ(html.count(content), 1u) << version;
        // The full width of 580 less the margins 10 and 20 and the paddings 7 and 8 leaves 535. It
        // is the same for all three versions, although only version 18 still shows paddings on the
        // cell.
        EXPECT_EQ(html.attr(content, "width"), "535") << version;
        EXPECT_EQ(html.attr(rowCell + "/table/tr/td[2]", "class"), "expander") << version;
        std::string style = html.attr(content, "style");
        // In version 18 the cell carries the margins as its paddings, 5px from the top margin and
        // 10px from the left one.
        EXPECT_EQ(property(style, "padding-top"), version == 18 ? "5px" : "(none)") << version;
        EXPECT_EQ(property(style, "padding-left"), version == 18 ? "10px" : "(none)") << version;
    }
    // a margin that leaves no room gives a negative width
    Parsed narrow(render(page(R"({"type":"button","margin":{"left":600}})", 20)));
    // 580 less 600 is written as it comes out, without being clamped to 0.
    EXPECT_EQ(narrow.attr("//table[@class='twelve columns']/tr/td[1]", "width"), "-20");
}

TEST(ButtonBlock, LinkedButton) {
    std::string block = R"({"type":"button","label":"Buy <now>","font":{"family":"Arial"},
        "css":{"border":"1px solid"},"attributes":{"data-a":"1"},"visibility":{"device":"desktop"},
        "link":{"url":"http://shop/?x=1","title":"Shop","css":{"text-decoration":"none"},"params":{"r":"{$id}"}}})";
    // The anchor gets the block's attributes in each of these versions; the cell gets them too in
    // 20 and 15, but not in 28.
    struct Case {
        int version;
        char const* cellAttribute;  // the block's attribute on the cell
    } const cases[] = {{28, "(none)"}, {20, "1"}, {15, "1"}};
    for (auto const& c : cases) {
        Parsed html(render(page(block, c.version)));
        std::string anchor = buttonCell + "/a";
        ASSERT_EQ(html.count(anchor), 1u) << c.version;
        EXPECT_EQ(html.text(anchor), "Buy <now>") << c.version;
        // The label moves into the anchor entirely. Text left directly in the cell would show it
        // twice.
        EXPECT_EQ(html.count(buttonCell + "/text()"), 0u) << c.version;
        // The page is rendered without data, so the parameter is still the raw text {$id}, and its
        // braces and dollar sign are escaped like those of any other value.
        EXPECT_EQ(html.attr(anchor, "href"), "http://shop/?x=1&r=%7b%24id%7d") << c.version;
        EXPECT_EQ(html.attr(anchor, "title"), "Shop") << c.version;
        EXPECT_EQ(html.attr(anchor, "data-a"), "1") << c.version;
        EXPECT_EQ(html.attr(buttonCell, "data-a"), c.cellAttribute) << c.version;
        // The styles are split: the link's CSS and the block's font, including the default white,
        // go to the anchor, while the block's own CSS, here the border, stays on the cell.
        std::string anchorStyle = html.attr(anchor, "style");
        EXPECT_EQ(property(anchorStyle, "text-decoration"), "none") << c.version;
        EXPECT_EQ(property(anchorStyle, "color"), "#ffffff") << c.version;
        EXPECT_EQ(property(anchorStyle, "font-family"), "Arial") << c.version;
        std::string cellStyle = html.attr(buttonCell, "style");
        EXPECT_EQ(property(cellStyle, "border"), "1px solid") << c.version;
        EXPECT_EQ(property(cellStyle, "color"), "(none)") << c.version;
        // Found at position 0, so the class has to start with hide-for-small, which is what the
        // desktop-only visibility puts in front of the button's class.
        EXPECT_EQ(html.attr(buttonTable, "class").find("hide-for-small"), 0u) << c.version;
    }
    // an address that personalises to nothing: the label as cell text, no anchor
    Parsed empty(render(page(R"({"type":"button","label":"L","link":{"url":"{$none}"}})"), Flags::noInlining, "{}"));
    EXPECT_EQ(empty.count(buttonCell + "/a"), 0u);
    EXPECT_EQ(empty.text(buttonCell), "L");
}

TEST(ButtonBlock, JsonAndDefaultFont) {
    auto context = std::make_shared<TestContext const>(28);
    JSON::Value entry = json(R"({"type":"button","label":"Hi {$name}","font":{"size":"12px"},"link":"http://x/","color":"red"})");
    Element::Pointer button = Element::create(context, entry);
    ASSERT_STREQ(button->type(), "button");
    Variables data(json(R"({"name":"Ann"})"));
    JSON::Value written = button->personalize(&data)->json();
    EXPECT_EQ(written.get("label").str(), "Hi Ann");
    // The link was given as a plain string but is written as an object, so code that reads the
    // JSON back has to expect the second form.
    EXPECT_EQ(written.get("link").get("url").str(), "http://x/");
    EXPECT_EQ(written.get("color").str(), "red");
    // the default colour went into the block's own font object
    EXPECT_EQ(written.get("font").get("color").str(), "#ffffff");
    EXPECT_EQ(written.get("font").get("size").str(), "12px");
    // empty label and link keep the members as written
    JSON::Value bare = Element::create(context, json(R"({"type":"button","label":"","link":{"url":""}})"))->json();
    EXPECT_EQ(bare.get("label").str(), "");
    EXPECT_EQ(bare.get("link").get("url").str(), "");
}

TEST(LinkBlock, AnchorAlignAndOverrides) {
    // Without "align" a link block is aligned left. Its own "attributes" replace the link's
    // address and title, and its own CSS wins over the link's: blue over red leaves a single color
    // entry. Unlike a button or heading, a link block without an address still writes an anchor,
    // with an empty href.
    struct Case {
        char const* block;
        char const* align;
        char const* href;
        char const* title;
        char const* style;
    } const cases[] = {
        {R"({"type":"link","label":"L","link":"http://x/"})", "left", "http://x/", "", "(none)"},
        {R"({"type":"unsubscribe","label":"L","link":"http://u/","align":"center"})", "center", "http://u/", "", "(none)"},
        {R"({"type":"webversion","label":"L","link":{"url":"http://w/","title":"T"}})", "left", "http://w/", "T", "(none)"},
        {R"({"type":"link","label":"L","link":"http://x/","attributes":{"href":"http://mine/","title":"M"}})", "left",
         "http://mine/", "M", "(none)"},
        {R"({"type":"link","label":"L","link":{"url":"http://x/","css":{"color":"red"}},"css":{"color":"blue"},"font":{"size":"9px"}})",
         "left", "http://x/", "", "color:blue;font-size:9px;"},
        {R"({"type":"link","label":"L"})", "left", "", "", "(none)"},
    };
    for (auto const& c : cases) {
        Parsed html(render(page(c.block)));
        // The alignment is written twice, as the attribute and as text-align in the style, and the
        // two have to agree.
        EXPECT_EQ(html.attr(cell, "align"), c.align) << c.block;
        EXPECT_EQ(property(html.attr(cell, "style"), "text-align"), c.align) << c.block;
        ASSERT_EQ(html.count(cell + "/a"), 1u) << c.block;
        EXPECT_EQ(html.text(cell + "/a"), "L") << c.block;
        EXPECT_EQ(html.attr(cell + "/a", "href"), c.href) << c.block;
        EXPECT_EQ(html.attr(cell + "/a", "title"), c.title) << c.block;
        // Compared as a whole text, so the order of the properties and the closing semicolon
        // matter; "(none)" means that no style attribute is written at all.
        EXPECT_EQ(html.attr(cell + "/a", "style"), c.style) << c.block;
    }
    // the other link types answer "link" and keep their own type in the JSON
    auto context = std::make_shared<TestContext const>(28);
    Element::Pointer unsubscribe = Element::create(context, json(R"({"type":"unsubscribe","label":"U","link":"http://u/"})"));
    EXPECT_STREQ(unsubscribe->type(), "link");
    EXPECT_EQ(unsubscribe->json().get("type").str(), "unsubscribe");
    // data-type with flag 0x20 names the link type for all three
    Parsed typed(render(page(R"({"type":"webversion","label":"W"})"), Flags::noInlining | Flags::dataType));
    EXPECT_EQ(typed.attr("//table[@data-type]", "data-type"), "link");
}

TEST(LinkBlock, LabelLenientOnlyAfterALenientRendering) {
    auto context = std::make_shared<TestContext const>(28);
    // Two variables with nothing between them are a syntax error in a template, so this label can
    // never be compiled.
    JSON::Value entry = json(R"({"type":"link","label":"{$a $b}","link":"http://x/"})");
    Variables data(json("{}"));
    Element::Pointer strict = Element::create(context, entry)->personalize(&data);
    EXPECT_THROW(strict->json(), std::runtime_error);
    // A second element from the same entry, because prepare() below changes how the element treats
    // its label from then on, and the strict one has to stay untouched by that.
    Element::Pointer lenient = Element::create(context, entry)->personalize(&data);
    lenient->prepare(nullptr, Flags::lenient);
    // After a lenient prepare() the label that doesn't compile comes out as its raw text, where
    // the strict element throws.
    EXPECT_EQ(lenient->json().get("label").str(), "{$a $b}");
    // The argument alone decides here: true reports the error as false, and false throws even
    // though the element was rendered leniently before.
    EXPECT_FALSE(lenient->compile(true));
    EXPECT_THROW(lenient->compile(false), std::runtime_error);
}

TEST(HeadingBlock, LevelsAlignAndLink) {
    // The level is read as a whole number and held between 1 and 6: 9 gives h6, 0 and -2 give h1,
    // and 2.9 is cut to 2. A numeric text such as "4" counts as its number, while "x" and a
    // missing size give h1.
    struct Case {
        char const* block;
        char const* element;
    } const cases[] = {
        {R"({"type":"heading","content":"H"})", "h1"},          {R"({"type":"heading","content":"H","size":3})", "h3"},
        {R"({"type":"heading","content":"H","size":9})", "h6"},  {R"({"type":"heading","content":"H","size":0})", "h1"},
        {R"({"type":"heading","content":"H","size":-2})", "h1"}, {R"({"type":"heading","content":"H","size":"4"})", "h4"},
        {R"({"type":"heading","content":"H","size":2.9})", "h2"}, {R"({"type":"heading","content":"H","size":"x"})", "h1"},
    };
    for (auto const& c : cases) {
        Parsed html(render(page(c.block)));
        EXPECT_EQ(html.count(cell + "/" + c.element), 1u) << c.block;
        EXPECT_EQ(html.text(cell + "/" + c.element), "H") << c.block;
        // A heading has no default alignment; without "align" nothing is written, unlike a link
        // block, which writes left.
        EXPECT_EQ(html.attr(cell, "align"), "(none)") << c.block;
    }

    Parsed linked(render(page(R"({"type":"heading","content":"<b>A&B</b>","size":2,"align":"center",
        "font":{"color":"#123456"},"link":{"url":"http://x/","css":{"color":"red"}}})")));
    EXPECT_EQ(linked.attr(cell, "align"), "center");
    EXPECT_EQ(property(linked.attr(cell, "style"), "text-align"), "center");
    // The anchor goes around the heading and not inside it.
    ASSERT_EQ(linked.count(cell + "/a/h2"), 1u);
    // The content is text and not markup: the tags read back as characters, and the count of b
    // elements below stays 0.
    EXPECT_EQ(linked.text(cell + "/a/h2"), "<b>A&B</b>");
    EXPECT_EQ(linked.count("//b"), 0u);
    EXPECT_EQ(linked.attr(cell + "/a", "href"), "http://x/");
    // An empty title is still written as an attribute, otherwise attr() would answer "(none)".
    EXPECT_EQ(linked.attr(cell + "/a", "title"), "");
    // The link's CSS stays on the anchor and the font goes to the h2, so the heading keeps its own
    // colour inside a red link.
    EXPECT_EQ(linked.attr(cell + "/a", "style"), "color:red;");
    EXPECT_EQ(property(linked.attr(cell + "/a/h2", "style"), "color"), "#123456");

    Parsed typed(render(page(R"({"type":"heading","content":"H"})"), Flags::noInlining | Flags::dataType));
    EXPECT_EQ(typed.attr("//table[@data-type]", "data-type"), "heading");

    Parsed unlinked(render(page(R"({"type":"heading","content":"H","link":{"url":""}})")));
    EXPECT_EQ(unlinked.count(cell + "/a"), 0u);
    EXPECT_EQ(unlinked.count(cell + "/h1"), 1u);
}

TEST(HeadingBlock, Json) {
    auto context = std::make_shared<TestContext const>(28);
    JSON::Value written = Element::create(context, json(R"({"type":"heading","content":"H","align":7})"))->json();
    // The level that was worked out is written and not the member as given: a missing size becomes
    // the integer 1, and "12" further down becomes 6.
    EXPECT_EQ(written.get("size").type(), fjson_type_int);
    EXPECT_EQ(written.get("size").numeric(), 1);
    EXPECT_EQ(written.get("align").str(), "7");
    // Without a link in the source, no empty one is added to the JSON.
    EXPECT_FALSE(written.contains("link"));
    JSON::Value clamped = Element::create(context, json(R"({"type":"heading","size":"12","link":"http://x/"})"))->json();
    EXPECT_EQ(clamped.get("size").numeric(), 6);
    EXPECT_EQ(clamped.get("link").get("url").str(), "http://x/");
}

TEST(LinkBlocks, ModifiersCopyOnlyWhatTheyWrite) {
    auto context = std::make_shared<TestContext const>(28);
    std::string const entries[] = {
        R"({"type":"button","label":"B","link":"http://x/"})",
        R"({"type":"link","label":"L","link":"http://x/"})",
        R"({"type":"heading","content":"H","link":"http://x/"})",
    };
    for (auto const& entry : entries) {
        JSON::Value source = json(entry);
        Element::Pointer block = Element::create(context, source);
        Recorder reader;
        // modify() answers null when the modifier wrote nothing, so a caller keeps using the old
        // block in that case.
        EXPECT_FALSE(block->modify(reader)) << entry;
        ASSERT_EQ(reader.seen.size(), 1u) << entry;
        EXPECT_EQ(reader.seen[0], "http://x/");
        // Buttons and link blocks show their label to the modifier; a heading passes none, so the
        // recorder notes "(null)".
        std::string const expectedLabel = std::string(block->type()) == "heading" ? "(null)" : source.get("label").str();
        EXPECT_EQ(reader.labels[0], expectedLabel) << entry;

        Recorder writer("http://y/");
        Element::Pointer changed = block->modify(writer);
        ASSERT_TRUE(changed) << entry;
        EXPECT_STREQ(changed->type(), block->type());
        EXPECT_EQ(changed->json().get("link").get("url").str(), "http://y/") << entry;
        EXPECT_EQ(block->json().get("link").get("url").str(), "http://x/") << entry;
        // The link is still the plain string it was, so neither creating the block nor changing
        // its copy wrote into the source JSON.
        EXPECT_EQ(source.get("link").str(), "http://x/") << entry;
        // Compares addresses: the changed block refers to the same shared part as the original,
        // and only the link was copied.
        EXPECT_EQ(&changed->shared(), &block->shared()) << entry;
        Parsed html(render(page(entry)));
        EXPECT_EQ(html.attr("//a", "href"), "http://x/") << entry;
    }
    // links that are not real are never shown, and own rules do not touch them
    for (char const* url : {"#top", "mailto:a@b.c", ""}) {
        // The recorder would write to any link it was shown, and the block's own rule has no
        // condition and so would match any address. A null result with nothing seen therefore
        // proves that neither of them was reached.
        for (char const* type : {"button", "link", "heading"}) {
            std::string entry = std::string(R"({"type":")") + type + R"(","link":")" + url +
                                R"(","rewrite":{"links":[{"params":{"x":"1"}}]}})";
            Recorder recorder("http://y/");
            EXPECT_FALSE(Element::create(context, json(entry))->modify(recorder)) << entry;
            EXPECT_TRUE(recorder.seen.empty()) << entry;
        }
    }
}

TEST(LinkBlocks, OwnAndDocumentRules) {
    // the document's rules run per recipient over every block; buttons and link blocks
    // then apply their own rules, headings have none
    std::string blocks = R"({"type":"button","label":"B","link":"http://shop.com/b","rewrite":{"links":[{"params":{"own":"b"}}]}},
        {"type":"link","label":"L","link":"http://shop.com/l","rewrite":{"links":[{"params":{"own":"l"}}]}},
        {"type":"heading","content":"H","link":"http://other.com/h","rewrite":{"links":[{"params":{"own":"h"}}]}})";
    // The document's rule asks for the domain shop.com, which the button and the link block meet
    // and the heading on other.com doesn't.
    std::string source = page(blocks, 28, R"(,"rewrite":{"links":[{"domain":{"equals":"shop.com"},"params":{"who":"{$name}"}}]})");
    Parsed html(render(source, Flags::noInlining, R"({"name":"A&B c"})"));
    // The order of the parameters shows the order of the rules: "who" from the document comes
    // before "own" from the block. The name "A&B c" is escaped to A%26B+c, so its & can't start
    // another parameter.
    EXPECT_EQ(html.attr(buttonCell + "/a", "href"), "http://shop.com/b?who=A%26B+c&own=b");
    EXPECT_EQ(html.attr("(//table[contains(concat(' ',@class,' '),' row ')])[2]//td/a", "href"),
              "http://shop.com/l?who=A%26B+c&own=l");
    // Left as written for two reasons: the document's rule doesn't match this domain, and the
    // heading's own "rewrite" is not applied.
    EXPECT_EQ(html.attr("(//table[contains(concat(' ',@class,' '),' row ')])[3]//td/a", "href"), "http://other.com/h");
    // unpersonalised, the blocks are as written
    Parsed plain(render(source));
    // Not even the block's own rule has run, so rewriting belongs to personalisation and a plain
    // rendering keeps the address.
    EXPECT_EQ(plain.attr(buttonCell + "/a", "href"), "http://shop.com/b");
}
