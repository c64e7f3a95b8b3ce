// The HTML page of responsive documents: its shape read back with libxml2's XPath, the
// display conditions, the text block (texts fetched from the Python resource server on
// 127.0.0.1) and the creators' error handling.
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/output/creator.h"
#include "responsive/document/document.h"
#include "responsive/elements/element.h"
#include "responsive/document/implementation.h"
#include "responsive/document/stylesheets.h"
#include "responsive/blocks/textblock.h"
#include "responsive/elements/variables.h"
#include "resource_server.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// what a rendering gave: the serialised page and the errors
struct Rendered {
    std::string html;
    std::list<std::string> errors;
    // Stays false until the creator's callback has run, which tells a page without errors from one
    // that never finished.
    bool completed = false;
};

Rendered render(Document const& document, unsigned flags) {
    Rendered result;
    Html::Dom::Document page = emptyPage();
    DefaultResources resources{Restrictions()};
    // The callback writes into result by reference, so it has to be called before this function
    // returns.
    auto* creator = new HTMLCreator(&resources, page, document.implementation(), flags, [&](Errors const& errors) {
        result.errors = errors;
        result.completed = true;
    });
    creator->run();
    // Fetches go through this object, so it runs before the page is serialised; reading the page
    // earlier could miss blocks that wait for a url.
    resources.run();
    result.html = page.html();
    return result;
}

Rendered render(std::string const& source, unsigned flags = 0, char const* data = nullptr) {
    Document document(json(source));
    // Without data the document is rendered unpersonalised, and variables such as {$name} stay in
    // the page as written.
    if (data) return render(*document.personalize(json(data)), flags);
    return render(document, flags);
}

// the page parsed back for XPath questions
class Parsed {
public:
    // HTML_PARSE_NONET keeps libxml2 off the network, and the two NO flags silence its messages
    // about markup it does not know.
    explicit Parsed(std::string const& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)),
          context_(xmlXPathNewContext(doc_)) {}
    ~Parsed() {
        // The context refers to the document, so it is freed first.
        xmlXPathFreeContext(context_);
        xmlFreeDoc(doc_);
    }
    // The nodes belong to the parsed document and are valid only as long as this object lives. A
    // path that matches nothing, or an expression that is not a node set, gives an empty list.
    std::vector<xmlNode*> nodes(char const* path) const {
        std::vector<xmlNode*> found;
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path), context_);
        if (result && result->nodesetval) {
            for (int i = 0; i < result->nodesetval->nodeNr; ++i) found.push_back(result->nodesetval->nodeTab[i]);
        }
        // Frees the result and its list, not the nodes it points to, so the copied pointers stay
        // usable.
        xmlXPathFreeObject(result);
        return found;
    }
    std::size_t count(char const* path) const { return nodes(path).size(); }
    // the string value of an expression
    std::string text(std::string const& path) const {
        // XPath's string() takes the first node of a set and gives "" for an empty set. A missing
        // node and an empty one therefore look alike; where that matters, the tests use count().
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // the kinds and texts of a node's children: "text:a", "br", "comment:..."
    std::vector<std::string> children(char const* path) const {
        std::vector<std::string> list;
        auto found = nodes(path);
        if (found.empty()) return list;
        // Looks at the first match only, and at its direct children; text inside a child element
        // is not listed.
        for (xmlNode* child = found[0]->children; child; child = child->next) {
            std::string content = child->content ? reinterpret_cast<char const*>(child->content) : "";
            if (child->type == XML_TEXT_NODE) list.push_back("text:" + content);
            else if (child->type == XML_COMMENT_NODE) list.push_back("comment:" + content);
            else list.push_back(reinterpret_cast<char const*>(child->name));
        }
        return list;
    }

private:
    // Has to stay declared before context_: members are initialised in this order, and the context
    // is created from the document.
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// the content cell of the n-th block row (1-based)
std::string cell(int row) {
    // The spaces around @class make "row" match as a whole word, also among other classes. The
    // outer parentheses make the index count rows over the whole page; without them, [2] would
    // mean the second such table within one parent.
    return "(//table[contains(concat(' ',@class,' '),' row ')])[" + std::to_string(row) +
           "]//table[contains(@class,'twelve')]/tr/td[1]";
}

// The extra text is placed directly behind the subject's value, so it must begin with a comma. The
// blocks are given as JSON objects separated by commas, without the brackets.
std::string textDocument(std::string const& blocks, int version = 28, std::string const& extra = "") {
    return R"({"version":)" + std::to_string(version) + R"(,"subject":"Hello {$name}")" + extra +
           R"(,"content":{"blocks":[)" + blocks + "]}}";
}

char const* const doctype =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN "
    "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">";

} // namespace

TEST(ResponsivePage, EmptyPageDocument) {
    Html::Dom::Document page = emptyPage();
    std::string html = page.html();
    // A result of 0 from rfind with start position 0 means that the string begins with the
    // doctype; a failed match gives npos.
    EXPECT_EQ(html.rfind(doctype, 0), 0u) << html;
    EXPECT_EQ(html.find("SYSTEM"), std::string::npos);
    // The search starts behind the doctype's own <, so any further tag would be found.
    EXPECT_EQ(html.find('<', 1), std::string::npos) << "an element in " << html;
}

// Head, body and main table for the versions and flags that choose the stylesheet and
// the inlining.
TEST(ResponsivePage, ShapeByVersionAndFlags) {
    struct Case {
        int version;
        unsigned flags;
        // True for versions 27 and 28 with inlining on, unless completeStylesheet asks for all
        // rules. With noInlining the head has to hold the complete sheet, since no rule reaches
        // the elements otherwise.
        bool mediaOnly;  // the head's style holds the media queries alone
        // Independent of mediaOnly: version 12 and completeStylesheet write the whole sheet into
        // the head and still inline it.
        bool inlined;
    } const cases[] = {
        {12, 0, false, true},   {27, 0, true, true},  {27, Flags::noInlining, false, false},
        {27, Flags::completeStylesheet, false, true}, {28, 0, true, true},
        {28, Flags::formatted, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " flags " + std::to_string(c.flags));
        Rendered rendered = render(textDocument(R"({"type":"text","content":"one"})", c.version), c.flags);
        ASSERT_TRUE(rendered.completed);
        EXPECT_TRUE(rendered.errors.empty());
        EXPECT_EQ(rendered.html.rfind(doctype, 0), 0u);
        Parsed page(rendered.html);
        EXPECT_EQ(page.text("/html/@xmlns"), "http://www.w3.org/1999/xhtml");
        std::vector<std::string> head;
        for (auto const& entry : page.children("/html/head")) {
            // Cuts comments down to the bare "comment:", so that this list checks the order of the
            // entries; their texts are compared further down. Element names hold no colon and pass
            // unchanged.
            head.push_back(entry.find(':') == std::string::npos ? entry : entry.substr(0, entry.find(':') + 1));
        }
        EXPECT_EQ(head, (std::vector<std::string>{"meta", "meta", "comment:", "meta", "comment:", "style", "title"}));
        EXPECT_EQ(page.text("/html/head/meta[1]/@http-equiv"), "content-type");
        EXPECT_EQ(page.text("/html/head/meta[1]/@content"), "text/html; charset=utf-8");
        EXPECT_EQ(page.text("/html/head/meta[2]/@content"), "width=device-width");
        EXPECT_EQ(page.text("/html/head/meta[3]/@content"), "IE=edge");
        // The two comments enclose the third meta element as a conditional comment. Outlook skips
        // what lies between them, while other programs see two ordinary comments with a meta
        // element in the middle.
        EXPECT_EQ(page.text("/html/head/comment()[1]"), "[if !mso]><!-- ");
        EXPECT_EQ(page.text("/html/head/comment()[2]"), "<![endif]");
        EXPECT_EQ(page.text("/html/head/title"), "Hello {$name}");

        // The expected style comes from the same stylesheet object the library offers, so the test
        // checks which sheet and which form are chosen, not the rules in it.
        auto const& record = Stylesheet::instance().forVersion(c.version);
        auto const& helper = c.mediaOnly ? record.mediaQueries() : record.complete();
        std::string expected = c.flags & Flags::formatted ? helper.pretty() : helper.minified();
        EXPECT_EQ(page.text("/html/head/style"), expected);
        EXPECT_EQ(page.text("/html/head/style/@type"), "text/css");

        // body table, top-aligned cell, centred container, main cell, one row per block
        char const* main = "/html/body/table[@class='body']/tr/td[@valign='top']/table[@class='container'][@align='center']/tr/td";
        // Stops here if the path does not match exactly once, since text() could not tell a
        // missing cell from an empty one.
        ASSERT_EQ(page.count(main), 1u);
        EXPECT_EQ(page.text(std::string(main) + "/@style"), "padding:0px;");
        // text blocks from version 15 on (before, "text" meant an HTML block: the same row)
        EXPECT_EQ(page.count((std::string(main) + "/table[@class='row']").c_str()), 1u);
        EXPECT_EQ(page.text(cell(1)), "one");
        // the inliner styles the tables; without it only what the page and the generators wrote
        EXPECT_EQ(page.text("/html/body/table/@style").find("width:100%") != std::string::npos, c.inlined);
        if (c.version == 12) {
            // The record's number is not the version asked for: version 12 is served by record 17.
            EXPECT_EQ(record.record(), 17);
            // In version 12 the sheet's font also reaches the body's own style attribute, unlike
            // the version 28 document in the next test.
            EXPECT_NE(page.text("/html/body/@style").find("font-family:Arial, Helvetica, sans-serif"), std::string::npos);
        }
    }
}

// The body and the main cell keep only their own properties: built-in rules that match
// them reach them through the head's style alone.
TEST(ResponsivePage, BodyAndMainCellKeepTheirOwnStyle) {
    std::string source = R"({"version":28,"subject":"","background":{"color":"#eeeeee"},"font":{"color":"#333333"},)"
                         R"("css":{"margin":"3px"},"attributes":{"lang":"en"},)"
                         R"("content":{"css":{"padding":"10px"},"background":{"color":"#ffffff"},)"
                         R"("blocks":[{"type":"text","content":"x"}]}})";
    Rendered rendered = render(source);
    ASSERT_TRUE(rendered.errors.empty()) << rendered.errors.front();
    Parsed page(rendered.html);
    // An exact comparison, so it fixes the order as well: background, font colour, then the css
    // entries. One property added by the inliner would make it fail.
    EXPECT_EQ(page.text("/html/body/@style"), "background-color:#eeeeee;color:#333333;margin:3px;");
    EXPECT_EQ(page.text("/html/body/@lang"), "en");
    // the content padding reaches the container; the main cell's own comes last
    EXPECT_NE(page.text("//table[@class='container']/@style").find("padding:10px"), std::string::npos);
    // The padding of 10px must not show up here; the cell ends with its own padding of 0px.
    EXPECT_EQ(page.text("//table[@class='container']/tr/td/@style"), "background-color:#ffffff;padding:0px;");
}

// an empty title still gets its text node (the serialised page cannot show it)
TEST(ResponsivePage, EmptyTitleHasATextNode) {
    Html::Dom::Document page = emptyPage();
    HtmlTag html(page);
    HeadTag head(html, "", 28, 0);
    // The title is the last child that the head gets, so it can be reached without a search.
    xmlNode* title = head.node()->last;
    ASSERT_STREQ(reinterpret_cast<char const*>(title->name), "title");
    ASSERT_NE(title->children, nullptr);
    EXPECT_EQ(title->children->type, XML_TEXT_NODE);
    EXPECT_STREQ(reinterpret_cast<char const*>(title->children->content), "");
}

TEST(ResponsivePage, RawDocumentIsParsedAsItIs) {
    // Content given as a string instead of an object with blocks is the page itself. Variables are
    // still replaced, but no head, style sheet or inline style is added.
    Rendered rendered = render(R"({"subject":"s","content":"<p>Hi {$name}</p>"})", 0, R"({"name":"Ann"})");
    EXPECT_TRUE(rendered.errors.empty());
    Parsed page(rendered.html);
    EXPECT_EQ(page.text("/html/body/p"), "Hi Ann");
    EXPECT_EQ(page.count("//head"), 0u);
    EXPECT_EQ(page.count("//style"), 0u);
    EXPECT_EQ(page.count("//*[@style]"), 0u);
}

// --- display conditions

TEST(DisplayConditions, Statements) {
    struct Case {
        // A field is read as an integer with C prefixes, so "0x1F" equals 31 and "010" equals 8,
        // and trailing letters are dropped ("12abc" is 12). A value given as a string is read as
        // decimal only: "0x10" counts as 0, so it matches the field "0" and not "16". Fields that
        // are not numbers, such as "abc", are compared as text.
        char const* statement;
        // When false, match() gets a null pointer and variables stay as their literal text, so
        // {$name} equals {$name} without any data.
        bool personalised;
        // An operator that is missing or not known, such as "LT", acts as equality: 5 matches 5
        // but not 6. A statement that is not an object matches, so the block stays visible.
        // Numeric values lose their fraction (7.9 counts as 7), and false counts as 0.
        bool matches;
    } const cases[] = {
        {R"({"field":"{$age}","operator":">","value":18})", true, true},
        {R"({"field":"{$age}","operator":">","value":"18"})", true, true},
        {R"({"field":"{$age}","operator":"<=","value":29})", true, false},
        {R"({"field":"0x1F","operator":"==","value":31})", false, true},
        {R"({"field":"010","operator":"==","value":8})", false, true},
        {R"({"field":"12abc","operator":"==","value":12})", false, true},
        {R"({"field":"abc","operator":"==","value":"abc"})", false, true},
        {R"({"field":"abc","operator":">","value":"abc"})", false, false},
        {R"({"field":"abc","operator":"!=","value":"abd"})", false, true},
        {R"({"field":"abc","operator":"<>","value":"abc"})", false, false},
        {R"({"field":"","operator":"==","value":""})", false, true},
        {R"({"field":""})", false, true},
        {R"("not an object")", false, true},
        {R"({"field":"16","operator":"==","value":"0x10"})", false, false},
        {R"({"field":"0","operator":"==","value":"0x10"})", false, true},
        {R"({"field":"5","operator":"LT","value":5})", false, true},
        {R"({"field":"5","operator":"lt","value":6})", false, false},
        {R"({"field":"5","value":5})", false, true},
        {R"({"field":"{$name}","operator":"==","value":"{$name}"})", false, true},
        {R"({"field":"{$name}","operator":"==","value":"Ann"})", true, true},
        {R"({"field":"{$missing","operator":"==","value":"{$missing"})", true, true},
        {R"({"field":"7","operator":">=","value":7.9})", false, true},
        {R"({"field":"-3","operator":"<","value":false})", false, true},
        // beyond 64 bits: compared as text
        {R"({"field":"99999999999999999999","operator":">","value":1})", false, false},
        {R"({"field":"99999999999999999999","operator":"==","value":"99999999999999999999"})", false, true},
        // recipient data cannot overflow the reading of the value
        {R"({"field":"2147483647","operator":"==","value":"99999999999999999999"})", false, true},
        {R"({"field":"-9223372036854775808","operator":"<=","value":-1e300})", false, true},
        {R"({"field":"{$age}","operator":">","value":"  +18 years"})", true, true},
    };
    Variables data(json(R"({"age":30,"name":"Ann"})"));
    for (auto const& c : cases) {
        // The groups of the next test come from this same call; the shape of the JSON decides what
        // is built.
        auto condition = ConditionBase::create(28, json(c.statement));
        EXPECT_EQ(condition->match(c.personalised ? &data : nullptr), c.matches) << c.statement;
    }
}

TEST(DisplayConditions, Groups) {
    Variables data(json(R"({"age":30})"));
    struct Case {
        // Operators are read without regard to case, and a missing one means "and". For age 30,
        // "Or" over 1 == 2 and age == 30 matches; the same two statements without an operator do
        // not.
        char const* group;
        // An empty list matches, and so does a group whose statements are not an array, even
        // though the 1 == 2 inside it would fail.
        bool matches;
    } const cases[] = {
        {R"({"operator":"and","statements":[]})", true},
        {R"({"operator":"or","statements":[{"field":"1","value":2},{"field":"{$age}","value":31}]})", false},
        {R"({"operator":"Or","statements":[{"field":"1","value":2},{"field":"{$age}","value":30}]})", true},
        {R"({"statements":[{"field":"{$age}","value":30},{"field":"1","value":2}]})", false},
        {R"({"operator":"xor","statements":[{"field":"{$age}","value":30}]})", true},
        {R"({"statements":{"field":"1","value":2}})", true},
        // nested: age 30 and (1 == 2 or age > 20)
        {R"({"statements":[{"field":"{$age}","value":30},
             {"operator":"OR","statements":[{"field":"1","value":2},{"field":"{$age}","operator":">","value":20}]}]})",
         true},
    };
    for (auto const& c : cases) EXPECT_EQ(ConditionBase::create(28, json(c.group))->match(&data), c.matches) << c.group;
}

// A block hidden by its conditions or its output contributes no row.
TEST(DisplayConditions, HiddenBlocksGiveNoRow) {
    // Two blocks depend on the recipient's age and two on the kind of output, so each rendering
    // should keep one of each pair.
    std::string blocks =
        R"({"type":"text","content":"adult","visibility":{"conditions":{"statements":[{"field":"{$age}","operator":">=","value":18}]}}},)"
        R"({"type":"text","content":"child","visibility":{"conditions":{"statements":[{"field":"{$age}","operator":"<","value":18}]}}},)"
        R"({"type":"text","content":"mail","visibility":{"output":"mailonly"}},)"
        R"({"type":"text","content":"web","visibility":{"output":"webonly"}})";
    struct Case {
        unsigned flags;
        // With age 40 "child" is hidden in both cases; the web flag swaps "mail" for "web".
        std::vector<std::string> shown;
    } const cases[] = {{0, {"adult", "mail"}}, {Flags::web, {"adult", "web"}}};
    for (auto const& c : cases) {
        Rendered rendered = render(textDocument(blocks), c.flags, R"({"age":40})");
        Parsed page(rendered.html);
        std::vector<std::string> shown;
        // Rows are numbered from 1 without gaps, because a hidden block leaves no empty row
        // behind.
        for (int i = 1; i <= int(page.count("//table[@class='row']")); ++i) shown.push_back(page.text(cell(i)));
        EXPECT_EQ(shown, c.shown) << c.flags;
    }
}

// --- the text block

TEST(TextBlockContent, LinesBecomeBreaks) {
    struct Case {
        char const* block;
        // A newline between two texts becomes a br, while one at the very end adds nothing. Two in
        // a row leave an empty text between two breaks, and a carriage return stays in the text.
        // If a block has both source and content, content wins.
        std::vector<std::string> cell;
    } const cases[] = {
        {R"({"type":"text","content":"first\nsecond"})", {"text:first", "br", "text:second"}},
        {R"({"type":"text","content":"first\n"})", {"text:first"}},
        {R"({"type":"text","content":"a\n\nb"})", {"text:a", "br", "text:", "br", "text:b"}},
        {R"({"type":"text","content":"a\r\nb"})", {"text:a\r", "br", "text:b"}},
        {R"({"type":"text","source":"from source"})", {"text:from source"}},
        {R"({"type":"text","source":"from source","content":"from content"})", {"text:from content"}},
        {R"({"type":"text","content":"<b>bold</b> & co"})", {"text:<b>bold</b> & co"}},
        {R"({"type":"text","content":"Hi {$name}"})", {"text:Hi Ann"}},
    };
    for (auto const& c : cases) {
        Rendered rendered = render(textDocument(c.block), 0, R"({"name":"Ann"})");
        ASSERT_TRUE(rendered.errors.empty()) << c.block;
        Parsed page(rendered.html);
        auto children = page.children(cell(1).c_str());
        // the parser drops an empty text node: compare what the serialised page holds
        std::vector<std::string> expected;
        for (auto const& entry : c.cell) {
            // Removes the empty entry of "a\n\nb", leaving text, br, br, text; the test after this
            // one checks it on the tree.
            if (entry != "text:") expected.push_back(entry);
        }
        EXPECT_EQ(children, expected) << c.block;
    }
    // markup in the text is written as text
    Rendered markup = render(textDocument(R"({"type":"text","content":"<b>bold</b>"})"));
    EXPECT_NE(markup.html.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
}

// the empty text nodes themselves, on the generated tree
TEST(TextBlockContent, EmptyTextNodes) {
    // A document with nothing but a version is enough as context to create a single element.
    auto context = std::make_shared<DocumentImplementation::ReadOnly const>(json(R"({"version":28})"));
    struct Case {
        char const* content;
        std::vector<std::string> cell;
    } const cases[] = {{"", {"text:"}}, {"a\n\nb", {"text:a", "br", "text:", "br", "text:b"}}};
    for (auto const& c : cases) {
        JSON::Value block = json(R"({"type":"text"})");
        // Set as a value instead of being written into the JSON text, where the real line breaks
        // in these strings would need escaping.
        block.set("content", JSON::Value(c.content));
        auto element = Element::create(context, block);
        ASSERT_STREQ(element->type(), "text");
        auto generator = element->prepare(nullptr, 0);
        Html::Dom::Document page;
        Html::Dom::Element root = page.createElement("td");
        // Fills the given element directly, without a creator or a serialised page in between, so
        // empty text nodes are still there to be seen.
        generator->generate(root);
        std::vector<std::string> children;
        for (xmlNode* child = root.node()->children; child; child = child->next) {
            children.push_back(child->type == XML_TEXT_NODE
                                   ? "text:" + std::string(reinterpret_cast<char const*>(child->content))
                                   : reinterpret_cast<char const*>(child->name));
        }
        // Empty content still gives one text node, not a cell without children.
        EXPECT_EQ(children, c.cell) << c.content;
    }
}

TEST(TextBlockContent, JsonCarriesThePersonalisedText) {
    Document document(json(textDocument(R"({"type":"text","source":"Hi {$name}"},{"type":"text","url":"http://x/{$name}","content":"c"})")));
    auto personal = document.personalize(json(R"({"name":"Ann"})"));
    JSON::Value blocks = personal->json().get("content").get("blocks");
    // The personalised text is stored under content, while source keeps its variable. A later
    // reader gets "Hi Ann", since content comes before source.
    EXPECT_EQ(blocks.get(0).get("content").str(), "Hi Ann");
    EXPECT_EQ(blocks.get(0).get("source").str(), "Hi {$name}");
    // The url, in contrast, is replaced in place, and the content next to it is kept.
    EXPECT_EQ(blocks.get(1).get("url").str(), "http://x/Ann");
    EXPECT_EQ(blocks.get(1).get("content").str(), "c");
    // the source the document was read from is untouched
    EXPECT_FALSE(document.implementation()->readOnly()->source().get("content").get("blocks").get(0).contains("content"));
}

// Gives the tests access to the one local resource server, which is shared through instance() and
// not started anew for each test.
class TextBlockFetch : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so a server that is
    // not ready is reported once instead of as failed fetches.
    void SetUp() override { ASSERT_TRUE(server.ready()); }
    Server& server = Server::instance();
};

// Fetched text is written as text; a failed fetch is an error also when lenient, and
// without 0x08 the page is not assembled.
TEST_F(TextBlockFetch, FetchedTextAndFailures) {
    Rendered fetched = render(textDocument(R"({"type":"text","url":")" + server.url("/charset") + R"("},)" +
                                           R"({"type":"text","url":")" + server.url("/text") + R"("})"));
    ASSERT_TRUE(fetched.errors.empty()) << fetched.errors.front();
    Parsed page(fetched.html);
    // The fetched markup is a single text node; had it been parsed, the list would hold a "p"
    // instead.
    EXPECT_EQ(page.children(cell(1).c_str()), (std::vector<std::string>{"text:<p>hello</p>"}));
    EXPECT_EQ(page.children(cell(2).c_str()), (std::vector<std::string>{"text:plain text"}));

    std::string missing = server.url("/missing");
    // The first block needs no fetch and could be shown by itself, which makes the difference
    // between the strict and the lenient page visible.
    std::string source = textDocument(R"({"type":"text","content":"kept"},{"type":"text","url":")" + missing + R"("})");
    Rendered strict = render(source);
    ASSERT_TRUE(strict.completed);
    EXPECT_EQ(strict.errors, (std::list<std::string>{"HTML: Unable to retrieve content " + missing}));
    // One failed block is enough to leave the page as empty as it began; "kept" does not appear
    // either.
    EXPECT_EQ(strict.html, emptyPage().html());

    Rendered lenient = render(source, Flags::lenient);
    EXPECT_EQ(lenient.errors, (std::list<std::string>{"HTML: Unable to retrieve content " + missing}));
    Parsed written(lenient.html);
    // The failed block still gets its row, with an empty cell, so the blocks around it keep their
    // places.
    EXPECT_EQ(written.count("//table[@class='row']"), 2u);
    EXPECT_EQ(written.text(cell(1)), "kept");
    EXPECT_EQ(written.text(cell(2)), "");
}
