// Separators, spacers, containers and rows of columns: the pages they give read back with
// libxml2's XPath, their JSON, personalised and modified copies, expansion order, and the
// message's text part next to them (read with Python's email package).
#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "responsive/blocks/columns.h"
#include "responsive/blocks/container.h"
#include "responsive/document/document.h"
#include "responsive/html/dom.h"
#include "responsive/downloads/downloader.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/modifier.h"
#include "responsive/blocks/separatorblock.h"
#include "responsive/blocks/spacerblock.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// The text is passed as a C string, so it ends at the first NUL byte. The helpers below build JSON
// by pasting strings, and a mistake in the pasting shows up here, before a document exists.
JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

// The extra text goes in after the subject as it stands, so it must bring its own leading comma,
// as in `,"text":"..."`. The blocks are a comma-separated list of JSON objects without brackets,
// and an empty string gives an empty list.
std::string page(std::string const& blocks, std::string const& extra = "") {
    return R"({"version":28,"subject":"Layout")" + extra + R"(,"content":{"blocks":[)" + blocks + "]}}";
}

// the page of a document; without inlining the styles are the blocks' own
std::string render(std::string const& source, unsigned flags = Flags::noInlining, char const* data = nullptr) {
    // Data, when given, is JSON text, and the page then comes from the personalised copy instead
    // of the document itself. A caller that passes flags replaces the default, so it has to add
    // noInlining again if it wants the blocks' own styles.
    Document document(json(source));
    if (data) return document.personalize(json(data))->html(Restrictions(), flags);
    return document.html(Restrictions(), flags);
}

// an HTML text parsed back for XPath questions
class Parsed {
public:
    // The context is built from doc_, which works because doc_ is declared first and members are
    // initialised in declaration order. Naming utf-8 fixes the encoding whatever the page
    // declares. This parser adds no tbody, so the paths in the tests go straight from table to tr.
    explicit Parsed(std::string const& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), nullptr, "utf-8",
                              HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)),
          context_(xmlXPathNewContext(doc_)) {}
    // The context refers to the document, so it is released first.
    ~Parsed() {
        xmlXPathFreeContext(context_);
        xmlFreeDoc(doc_);
    }
    // The object owns two raw libxml2 pointers; a copy would free both a second time.
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;

    // An expression that fails to evaluate and one that matches nothing both give an empty list,
    // so a mistyped path looks like a missing node. The nodes belong to the parsed document and
    // are valid only as long as this object lives; the result object freed here holds just the
    // references to them.
    std::vector<xmlNode*> nodes(std::string const& path) const {
        std::vector<xmlNode*> found;
        xmlXPathObject* result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(path.c_str()), context_);
        if (result && result->nodesetval) {
            for (int i = 0; i < result->nodesetval->nodeNr; ++i) found.push_back(result->nodesetval->nodeTab[i]);
        }
        xmlXPathFreeObject(result);
        return found;
    }
    std::size_t count(std::string const& path) const { return nodes(path).size(); }
    // XPath's string() takes the first node in document order and joins the text of everything
    // below it. With no match it gives an empty string, so a test that must tell missing from
    // empty checks count() as well.
    std::string text(std::string const& path) const {
        xmlXPathObject* result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + path + ")").c_str()), context_);
        std::string value = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        return value;
    }
    // the values of an attribute on every node of a path, joined with "|"
    std::string all(std::string const& path, char const* attribute) const {
        std::string joined;
        for (xmlNode* node : nodes(path)) {
            // xmlGetProp returns a fresh copy that the caller has to free, and null when the
            // attribute is absent. Absent attributes are written as "(none)" so that they keep
            // their place: two column tables of which only the first has a style read
            // "background-color:#abcdef;|(none)".
            xmlChar* value = xmlGetProp(node, reinterpret_cast<xmlChar const*>(attribute));
            if (!joined.empty()) joined += "|";
            joined += value ? reinterpret_cast<char const*>(value) : "(none)";
            xmlFree(value);
        }
        return joined;
    }

private:
    xmlDoc* doc_;
    xmlXPathContext* context_;
};

// the rows of the main cell, and the content cell of the n-th block row
std::string const rows = "//table[contains(concat(' ',@class,' '),' row ')]";
// The row number starts at 1. The brackets around the path make the index count over the whole
// page; without them XPath would count separately within each parent. The spaces padded around the
// class in `rows` make it match the whole word, so "row show-for-small" is found and "narrow" is
// not.
std::string content(int row) { return "(" + rows + ")[" + std::to_string(row) + "]//table[contains(@class,'twelve')]/tr/td[1]"; }
// the wrapper cells of the n-th row and the tables they hold
std::string wrappers(int row) { return "(" + rows + ")[" + std::to_string(row) + "]/tr/td"; }
// One table per column, in column order. Its first cell, tr/td[1], is the one that carries the
// pixel width and holds the column's blocks.
std::string columnTables(int row) { return wrappers(row) + "/table"; }

// The content is pasted between quotes unescaped, so it has to be valid inside a JSON string
// already. Placeholders such as {$name} need no escaping.
std::string text(char const* content) { return std::string(R"({"type":"text","content":")") + content + R"("})"; }

// As with page(), the extra members need a leading comma, while the entries are the bare list of
// column objects.
std::string columns(std::string const& entries, std::string const& extra = "") {
    return R"({"type":"columns")" + extra + R"(,"columns":[)" + entries + "]}";
}

// n column entries, each with one text block
std::string entries(int n, std::string const& size = "") {
    // The size is a whole member such as `"size":4`, and the comma after it is added here.
    // entries(2) gives {"blocks":[c0]},{"blocks":[c1]} with c0 and c1 as text blocks, so a test
    // can look for "c0" to see whether a column's content was written.
    std::string list;
    for (int i = 0; i < n; ++i) {
        if (i) list += ",";
        list += "{" + size + (size.empty() ? "" : ",") + R"("blocks":[)" + text(("c" + std::to_string(i)).c_str()) + "]}";
    }
    return list;
}

class TestContext : public Context {
public:
    // Fixed answers in place of a document's own context, so that a single element can be built
    // and asked directly. The version matches the one page() writes.
    TestContext(bool nested, int width) : nested_(nested), width_(width) {}
    bool nested() const override { return nested_; }
    int width() const override { return width_; }
    Responsive::Version const& version() const override { return version_; }

private:
    // version() hands out a reference, so the value has to live in the object and not be made on
    // each call.
    Responsive::Version version_{28};
    bool nested_;
    int width_;
};

} // namespace

TEST(LayoutSeparator, RuleByWidthAndSettings) {
    // The widths are what is left after margins and paddings. In the column, a padding of 10
    // counts on both sides: 280 - 10 - 10 = 260. With sides given one by one, 580 - 5 - 15 - 20 =
    // 540. A missing height gives 4 pixels, but a height that is present as null gives 0.
    struct Case {
        char const* block;
        bool inColumn;  // inside a column of size 6 (280 pixels)
        char const* width;
        // A run of neighbouring declarations to find in the cell's style, so their order matters
        // too; null leaves the border unchecked.
        char const* border;
    } const cases[] = {
        {R"({"type":"separator"})", false, "580", "border-top-color:#cccccc;border-top-style:solid;border-top-width:4px;"},
        {R"({"type":"separator","padding":10})", true, "260", "border-top-width:4px;"},
        {R"({"type":"separator","margin":{"left":5,"right":15},"padding":{"left":20}})", false, "540", nullptr},
        {R"({"type":"separator","height":1,"color":"#000000","style":"dashed"})", false, "580",
         "border-top-color:#000000;border-top-style:dashed;border-top-width:1px;"},
        {R"({"type":"separator","height":null})", false, "580", "border-top-width:0px;"},
        {R"({"type":"separator","height":"2"})", false, "580", "border-top-width:2px;"},
        {R"({"type":"separator","height":-3,"color":7})", false, "580", "border-top-color:7;border-top-style:solid;border-top-width:-3px;"},
    };
    for (auto const& c : cases) {
        // The second, empty column fills the row without adding a separator, which keeps the count
        // of one below true for both places.
        std::string block = c.inColumn ? columns(R"({"size":6,"blocks":[)" + std::string(c.block) + "]},{}") : c.block;
        Parsed html(render(page(block)));
        std::string table = "//table[contains(@class,'fluid-separator')]";
        // The checks that follow read joined attribute values, which would be hard to make sense
        // of with no table or with two, so the test stops here.
        ASSERT_EQ(html.count(table), 1u) << c.block;
        EXPECT_EQ(html.all(table, "width"), c.width) << c.block;
        EXPECT_EQ(html.all(table, "style"), "margin:0 auto;") << c.block;
        std::string cell = table + "/tr/td";
        EXPECT_EQ(html.all(cell, "class"), "separator") << c.block;
        std::string style = html.all(cell, "style");
        // The width is expected twice, as the table's attribute and with !important in the cell's
        // style; both have to follow the same calculation.
        EXPECT_NE(style.find(std::string("width:") + c.width + "px!important;"), std::string::npos) << style;
        if (c.border) {
            EXPECT_NE(style.find(c.border), std::string::npos) << c.block << ": " << style;
        }
        // the non-breaking space of the entity reference, and nothing else
        EXPECT_EQ(html.text(cell), "\xc2\xa0") << c.block;
    }
    // the reference itself is written, not the character
    EXPECT_NE(render(page(R"({"type":"separator"})")).find(">&nbsp;</td>"), std::string::npos);
}

TEST(LayoutSeparator, OwnCssThenAttributes) {
    Parsed html(render(page(
        R"({"type":"separator","css":{"border-top-color":"red","opacity":"0.5"},"attributes":{"title":"rule","bgcolor":"#ffffff"}})")));
    std::string cell = "//td[@class='separator']";
    std::string style = html.all(cell, "style");
    // The block's own CSS wins over the default color #cccccc, and a property that the separator
    // does not set itself, such as opacity, is added.
    EXPECT_NE(style.find("border-top-color:red;"), std::string::npos) << style;
    EXPECT_NE(style.find("opacity:0.5;"), std::string::npos) << style;
    EXPECT_EQ(html.all(cell, "title"), "rule");
    EXPECT_EQ(html.all(cell, "bgcolor"), "#ffffff");
    // an attribute "style" comes after the CSS and replaces it
    Parsed replaced(render(page(R"({"type":"separator","attributes":{"style":"color:blue"}})")));
    EXPECT_EQ(replaced.all(cell, "style"), "color:blue");
}

TEST(LayoutSpacer, HeightAndCell) {
    // How a height becomes a whole number: fractions are cut (20.7 gives 20), true counts as 1, a
    // string is read up to its first non-digit ("35px" gives 35), and a value too large for an int
    // stops at 2147483647. A missing height means 50, while null means 0. Negative values are
    // written as they are.
    struct Case {
        char const* block;
        char const* height;
    } const cases[] = {
        {R"({"type":"spacer"})", "50"},           {R"({"type":"spacer","height":20.7})", "20"},
        {R"({"type":"spacer","height":true})", "1"}, {R"({"type":"spacer","height":-8})", "-8"},
        {R"({"type":"spacer","height":null})", "0"}, {R"({"type":"spacer","height":"35px"})", "35"},
        {R"({"type":"spacer","height":99999999999})", "2147483647"},
    };
    for (auto const& c : cases) {
        Parsed html(render(page(c.block)));
        std::string table = "//table[@class='spacer']";
        ASSERT_EQ(html.count(table), 1u) << c.block;
        std::string cell = table + "/tr/td";
        ASSERT_EQ(html.count(cell), 1u) << c.block;
        EXPECT_EQ(html.all(cell, "height"), c.height) << c.block;
        EXPECT_EQ(html.all(cell, "style"), "font-size:0;line-height:0;") << c.block;
        // A plain space here, unlike the separator's non-breaking one.
        EXPECT_EQ(html.text(cell), " ") << c.block;
    }
}

TEST(LayoutSpacer, AttributesThenCss) {
    // The order is the reverse of the separator's. There the attributes come last, and a "style"
    // among them wipes out the CSS; here the CSS comes last and is merged into whatever style the
    // attributes left.
    Parsed html(render(page(
        R"({"type":"spacer","attributes":{"bgcolor":"#ff0000","style":"color:red","height":"7"},"css":{"background-color":"#00ff00","line-height":"3px"}})")));
    std::string cell = "//table[@class='spacer']/tr/td";
    EXPECT_EQ(html.all(cell, "bgcolor"), "#ff0000");
    // the attributes come after the height and the first properties
    EXPECT_EQ(html.all(cell, "height"), "7");
    // the attribute "style" replaced the cell's first properties; the CSS is merged into it
    EXPECT_EQ(html.all(cell, "style"), "background-color:#00ff00;color:red;line-height:3px;");
}

TEST(LayoutSeparatorSpacer, TypesCopiesAndFactory) {
    // The elements are made without a document, through the factory alone, so the type() answers
    // show that it picked the class by the entry's "type".
    auto context = std::make_shared<TestContext const>(false, 580);
    for (char const* type : {"separator", "spacer"}) {
        JSON::Value entry = json(std::string(R"({"type":")") + type + R"(","height":3})");
        Element::Pointer element = Element::create(context, entry);
        EXPECT_STREQ(element->type(), type);
        EXPECT_TRUE(element->json().equals(entry));
        Element::Pointer copy = element->personalize(nullptr);
        EXPECT_STREQ(copy->type(), type);
        // Addresses are compared, not contents: personalising must hand on the same shared part
        // and not an equal copy of it.
        EXPECT_EQ(&copy->shared(), &element->shared());
        // the generator is kept per flags value; a copy has its own
        EXPECT_EQ(element->prepare(nullptr, 0), element->prepare(nullptr, 0));
        EXPECT_NE(element->prepare(nullptr, 0), copy->prepare(nullptr, 0));
    }
    Document doc(json(page(R"({"type":"separator"},{"type":"spacer"},{"type":"separator"})")));
    // The count is by type name over the document's blocks, and the two separators need not stand
    // next to each other.
    EXPECT_EQ(doc.implementation()->count("separator"), 2u);
    EXPECT_EQ(doc.implementation()->count("spacer"), 1u);
}

TEST(LayoutColumns, SizesClassesAndWidths) {
    // Without a size, each column gets twelve divided by the number of columns, rounded down: five
    // columns get 2 each and seven get 1, leaving the rest of the row free. The pixel widths in a
    // 580 pixel row fit 50 * size - 20, so size 4 is 180 and size 8 is 380. Size 262 comes out as
    // 6, its value modulo 256. Size 13 keeps the class of twelve, but its width goes on to 630.
    struct Case {
        std::string entries;
        char const* classes;  // of the column tables, joined with "|"
        char const* widths;   // of their width cells
    } const cases[] = {
        {entries(1), "twelve columns", "580"},
        {entries(2), "six columns|six columns", "280|280"},
        {entries(3), "four columns|four columns|four columns", "180|180|180"},
        {entries(4), "three columns|three columns|three columns|three columns", "130|130|130|130"},
        {entries(5), "two columns|two columns|two columns|two columns|two columns", "80|80|80|80|80"},
        {entries(7), "one column|one column|one column|one column|one column|one column|one column",
         "30|30|30|30|30|30|30"},
        {R"({"size":8},{"size":4})", "eight columns|four columns", "380|180"},
        {R"({"size":13})", "twelve columns", "630"},
        {R"({"size":262})", "six columns", "280"},
        {R"({"size":true},{"size":"5 wide"},{"size":11.9})", "one column|five columns|eleven columns", "30|230|530"},
        // a present size is never replaced by the default; 0 leaves the column no room
        {R"({"size":0},{"size":null},{"size":"none"})", "twelve columns|twelve columns|twelve columns", "0|0|0"},
        // entries that are no objects: default size, no background, no blocks
        {R"(1,"x",[{"type":"text","content":"no"}])", "four columns|four columns|four columns", "180|180|180"},
    };
    for (auto const& c : cases) {
        std::string html = render(page(columns(c.entries)));
        Parsed parsed(html);
        EXPECT_EQ(parsed.all(columnTables(1), "class"), c.classes) << c.entries;
        EXPECT_EQ(parsed.all(columnTables(1) + "/tr/td[1]", "width"), c.widths) << c.entries;
        // every wrapper but the last is "wrapper"
        std::string classes = parsed.all(wrappers(1), "class");
        // With a single column there is no "|": rfind gives npos, adding 1 wraps it to 0, and the
        // whole string is compared.
        EXPECT_EQ(classes.substr(classes.rfind('|') + 1), "wrapper last") << c.entries;
        // The exact match on 'wrapper' leaves out "wrapper last", so there must be one fewer of
        // these than cells in the row.
        EXPECT_EQ(parsed.count(wrappers(1) + "[@class='wrapper']") + 1, parsed.count(wrappers(1))) << c.entries;
        // The array entry contains a text block with "no". Finding it on the page would mean that
        // an array was read as a column or as a list of blocks.
        EXPECT_EQ(html.find(">no<"), std::string::npos) << c.entries;
    }
}

TEST(LayoutColumns, ColumnCellsHoldTheirBlocks) {
    // The second column names its list "rows" instead of "blocks"; both are read as the column's
    // children.
    std::string html = render(page(columns(
        R"({"size":4,"backgroundColor":"#abcdef","blocks":[{"type":"text","content":"left","padding":5},{"type":"spacer","height":9}]},)"
        R"({"size":8,"rows":[{"type":"separator"}]})",
        R"(,"background":{"color":"#123456"})")));
    Parsed parsed(html);
    EXPECT_EQ(parsed.all("(" + rows + ")[1]", "class"), "row");
    EXPECT_EQ(parsed.all("(" + rows + ")[1]/tr", "style"), "background-color:#123456;");
    EXPECT_EQ(parsed.all(columnTables(1), "style"), "background-color:#abcdef;|(none)");
    // each child writes the cell frame with the column's width; the separator sizes itself by it
    std::string first = "(" + columnTables(1) + ")[1]/tr/td[1]";
    // The first column has two children, a text and a spacer, and each brings its own full-width
    // table. The column's 180 pixels (50 * 4 - 20) therefore appear once per child.
    EXPECT_EQ(parsed.all(first + "/table", "width"), "100%|100%");
    EXPECT_EQ(parsed.all(first + "/table/tr/td/table/tr/td", "width"), "180|180");
    EXPECT_EQ(parsed.text(first + "/table[1]"), "left");
    EXPECT_EQ(parsed.count(first + "/table[2]//table[@class='spacer']"), 1u);
    // This separator stands in the column of size 8, without padding, so it takes the full 50 * 8
    // - 20 = 380 pixels.
    EXPECT_EQ(parsed.all("//table[contains(@class,'fluid-separator')]", "width"), "380");
    // after the width cell: the expander between the two halves of a conditional comment
    for (int i = 1; i <= 2; ++i) {
        std::string line = "(" + columnTables(1) + ")[" + std::to_string(i) + "]/tr";
        // The comment texts are compared exactly, trailing space included. The first one closes
        // itself before the cell, so other clients read the expander as ordinary markup while
        // Outlook skips up to the endif.
        EXPECT_EQ(parsed.text(line + "/comment()[1]"), "[if !mso]><!-- ");
        EXPECT_EQ(parsed.text(line + "/comment()[2]"), "<![endif]");
        EXPECT_EQ(parsed.all(line + "/td", "class"), "(none)|expander");
        // Just one comment in front of the second cell means that the other one follows it, so the
        // pair really encloses the expander.
        EXPECT_EQ(parsed.count(line + "/td[2]/preceding-sibling::comment()"), 1u);
    }
    // no data-type on the row of columns, whatever the flags
    Parsed typed(render(page(columns(entries(2))), Flags::noInlining | Flags::dataType));
    EXPECT_EQ(typed.all("(" + rows + ")[1]", "data-type"), "(none)");
}

TEST(LayoutColumns, ThirteenOrMoreGiveAnEmptyRow) {
    // The default size of twelve divided by the number of columns rounds down to 0 for both lists,
    // whether the columns have blocks or not.
    for (std::string list : {entries(13), std::string(R"({},{},{},{},{},{},{},{},{},{},{},{},{},{})")}) {
        Parsed parsed(render(page(columns(list))));
        EXPECT_EQ(parsed.count(rows), 1u);
        // The row table and its tr are still written, without any cell. The * in the next path
        // counts elements only.
        EXPECT_EQ(parsed.count("(" + rows + ")[1]/tr"), 1u);
        EXPECT_EQ(parsed.count("(" + rows + ")[1]/tr/*"), 0u);
    }
    // twelve is still a row of columns
    EXPECT_EQ(Parsed(render(page(columns(entries(12))))).count(wrappers(1)), 12u);
}

// A column of size 0 is 0 pixels wide for its blocks, not -20 (nor the unsigned value of
// -20 in a cell's width).
TEST(LayoutColumns, ZeroSizeGivesNoNegativeWidth) {
    // Worked through: one twelfth of 580 + 20 is 50, and size 0 gives 50 * 0 - 20 = -20, which is
    // raised to 0. For a row of 280 a twelfth is 25, so size 6 gives 25 * 6 - 20 = 130. A row of
    // width 0 would also fall below zero and ends at 0.
    EXPECT_EQ(Column::ReadOnly::columnWidth(580, 0), 0);
    EXPECT_EQ(Column::ReadOnly::columnWidth(0, 1), 0);
    EXPECT_EQ(Column::ReadOnly::columnWidth(580, 12), 580);
    EXPECT_EQ(Column::ReadOnly::columnWidth(280, 6), 130);
    std::string html = render(page(columns(R"({"size":0,"blocks":[{"type":"text","content":"narrow"}]})")));
    Parsed parsed(html);
    EXPECT_EQ(parsed.all(columnTables(1) + "/tr/td[1]//td[@width][contains(.,'narrow')]", "width"), "0");
    EXPECT_EQ(html.find("-20"), std::string::npos);
    // These are the leading digits of 18446744073709551596, which is what -20 becomes as an
    // unsigned 64-bit number.
    EXPECT_EQ(html.find("18446744"), std::string::npos);
}

TEST(LayoutColumns, VisibilityAndDevice) {
    // A device setting keeps the row and adds a class, leaving the choice to the client. The
    // output setting and the conditions are decided while rendering and remove the row. The data
    // has age 40, so ">= 18" holds and "< 18" does not.
    struct Case {
        char const* visibility;
        unsigned flags;
        char const* rowClass;  // null: no row
    } const cases[] = {
        {R"({})", 0, "row"},
        {R"({"device":"mobile"})", 0, "row show-for-small"},
        {R"({"device":"desktop"})", 0, "row hide-for-small"},
        {R"({"output":"mailonly"})", 0, "row"},
        {R"({"output":"mailonly"})", Flags::web, nullptr},
        {R"({"output":"webonly"})", 0, nullptr},
        {R"({"output":"webonly"})", Flags::web, "row"},
        {R"({"conditions":{"statements":[{"field":"{$age}","operator":">=","value":18}]}})", 0, "row"},
        {R"({"conditions":{"statements":[{"field":"{$age}","operator":"<","value":18}]}})", 0, nullptr},
    };
    for (auto const& c : cases) {
        std::string block = columns(entries(2), std::string(R"(,"visibility":)") + c.visibility);
        Parsed parsed(render(page(block), Flags::noInlining | c.flags, R"({"age":40})"));
        if (c.rowClass) {
            EXPECT_EQ(parsed.all(rows, "class"), c.rowClass) << c.visibility;
        } else {
            EXPECT_EQ(parsed.count(rows), 0u) << c.visibility;
        }
    }
    // a columns element made for a nested place hides from one more client
    auto nested = std::make_shared<TestContext const>(true, 280);
    // Built directly with Columns::make and a context that says it is nested, since a columns
    // block listed inside a column is dropped when the document is read (see
    // NoColumnsInsideAColumn).
    Element::Pointer element = Columns::make(nested, json(columns(entries(1), R"(,"visibility":{"device":"mobile"})")));
    Html::Dom::Document scratch;
    Html::Dom::Element parent = scratch.createElement("div");
    // outerrow appends to the element it is given, so the row is the first child of an otherwise
    // empty div.
    element->prepare(nullptr, 0)->outerrow(parent);
    EXPECT_EQ(Html::Dom::Element(parent.firstChild()).attribute("class").value_or(""), "row show-for-small hide-from-gmail");
}

TEST(LayoutColumns, NoColumnsInsideAColumn) {
    std::string inner = columns(entries(2));
    // The inner row appears twice, directly in the column and inside a container in that column,
    // because the nested state has to pass through the container as well. The texts beside it must
    // survive in both places.
    std::string block = columns(R"({"blocks":[)" + inner + "," + text("kept") + R"(,{"type":"container","blocks":[)" + inner +
                                "," + text("kept too") + "]}]}");
    std::string html = render(page(block));
    Parsed parsed(html);
    EXPECT_EQ(parsed.count("//td[contains(@class,'wrapper')]"), 1u) << html;
    EXPECT_NE(html.find("kept too"), std::string::npos);
    // "c0" is the text of the first inner column, so its absence shows that the content went
    // together with the cells.
    EXPECT_EQ(html.find("c0"), std::string::npos);

    Document doc(json(page(block)));
    // Both casts are to references: a block of another type throws std::bad_cast and fails the
    // test instead of giving a null pointer. The references point into doc, which has to stay
    // alive.
    auto const& column = *dynamic_cast<Columns const&>(*doc.implementation()->blocks().list()[0]).columns()[0];
    ASSERT_EQ(column.children().size(), 2u);
    EXPECT_STREQ(column.children().list()[1]->type(), "container");
    EXPECT_EQ(dynamic_cast<Container const&>(*column.children().list()[1]).children().size(), 1u);
    // The column hands its children a context marked as nested, although the document's own row is
    // not.
    EXPECT_TRUE(column.shared()->nested());
}

TEST(LayoutColumns, JsonPersonaliseAndModify) {
    std::string source = columns(R"({"size":8,"blocks":[{"type":"text","content":"Hi {$name}"}]},{"rows":[{"type":"spacer"}]},{})",
                                 R"(,"visibility":{"conditions":{"statements":[{"field":"{$name}","operator":"==","value":"Ann"}]}})");
    Document doc(json(page(source)));
    auto const& element = *doc.implementation()->blocks().list()[0];
    JSON::Value written = element.json();
    // The three columns cover three cases: a list named "blocks", one named "rows", and no list.
    // The written JSON adds "blocks" to the second and keeps its "rows", while the third gets
    // neither.
    EXPECT_EQ(written.get("columns").size(), 3u);
    EXPECT_EQ(written.get("columns").get(0).get("size").numeric(), 8);
    EXPECT_EQ(written.get("columns").get(1).get("blocks").get(0).get("type").str(), "spacer");
    EXPECT_EQ(written.get("columns").get(1).get("rows").size(), 1u);
    EXPECT_FALSE(written.get("columns").get(2).contains("blocks"));
    // a deep copy: the document's own JSON stays as it was
    EXPECT_FALSE(json(page(source)).get("content").get("blocks").get(0).get("columns").get(1).contains("blocks"));

    // personalised: the text and the conditions see the data; the column contexts are shared
    auto ann = doc.personalize(json(R"({"name":"Ann"})"));
    EXPECT_NE(ann->html(Restrictions(), Flags::noInlining).find("Hi Ann"), std::string::npos);
    // Bob fails the condition on the name, so the whole row is missing from his page, not just the
    // greeting.
    EXPECT_EQ(doc.personalize(json(R"({"name":"Bob"})"))->html(Restrictions(), Flags::noInlining).find("Hi Bob"),
              std::string::npos);
    auto const& copy = dynamic_cast<Columns const&>(*ann->implementation()->blocks().list()[0]);
    auto const& original = dynamic_cast<Columns const&>(element);
    EXPECT_EQ(copy.columns()[0]->shared(), original.columns()[0]->shared());
    EXPECT_EQ(&copy.shared(), &original.shared());

    // a block modifier that turns spacers into separators reaches into the columns
    struct Spacers : BlockModifier {
        // Returning the block as it came means no change; another value is built into a new
        // element. The modifier also sees the row of columns itself, which is why it checks the
        // type first.
        JSON::Value replaceBlock(JSON::Value const& block) override {
            if (block.get("type").str() != "spacer") return block;
            return json(R"({"type":"separator"})");
        }
    } spacers;
    // modify() answers with a new element and leaves the original alone, which the last two checks
    // on the second column show: a separator in the new one, still a spacer in the old.
    Element::Pointer modified = element.modify(spacers);
    ASSERT_TRUE(modified);
    auto const& changed = dynamic_cast<Columns const&>(*modified);
    EXPECT_STREQ(changed.columns()[1]->children().list()[0]->type(), "separator");
    EXPECT_STREQ(original.columns()[1]->children().list()[0]->type(), "spacer");
    // a modifier that replaces nothing here keeps the column contexts
    struct Images : ImageModifier {
        void replaceImage(Image&) override {}
    } images;
    Element::Pointer same = element.modify(images);
    ASSERT_TRUE(same);
    EXPECT_EQ(dynamic_cast<Columns const&>(*same).columns()[1]->shared(), original.columns()[1]->shared());

    // a modifier that replaces the whole row answers with its replacement
    struct Flatten : BlockModifier {
        JSON::Value replaceBlock(JSON::Value const& block) override {
            if (block.get("type").str() == "columns") return json(R"({"type":"spacer"})");
            return block;
        }
    } flatten;
    // Once the row itself has been replaced, the answer is no longer a Columns object, so callers
    // should not cast the result of modify() without checking.
    EXPECT_STREQ(element.modify(flatten)->type(), "spacer");
}

TEST(LayoutContainer, RowsOfItsChildrenWhereItStands) {
    // The container says "webonly", yet its texts are expected in the mail output too: its own
    // visibility has no effect, and each child decides for itself. Of the four children, "minors"
    // is missing in both cases because the age is 40, and "mail only" goes away with the web flag.
    std::string container = R"({"type":"container","visibility":{"output":"webonly"},"blocks":[)" + text("one") + "," +
                            R"({"type":"text","content":"mail only","visibility":{"output":"mailonly"}},)"
                            R"({"type":"text","content":"minors","visibility":{"conditions":{"statements":[{"field":"{$age}","operator":"<","value":18}]}}},)" +
                            text("two") + "]}";
    struct Case {
        unsigned flags;
        char const* texts;
    } const cases[] = {{Flags::noInlining, "one|mail only|two"}, {Flags::noInlining | Flags::web, "one|two"}};
    for (auto const& c : cases) {
        Parsed parsed(render(page(text("before") + "," + container + "," + text("after")), c.flags, R"({"age":40})"));
        std::string texts;
        std::size_t n = parsed.count(rows);
        // The texts are read row by row in page order, so this checks that the container's
        // children stand between "before" and "after" as rows of their own, with no row around
        // them.
        for (std::size_t i = 1; i <= n; ++i) texts += (i > 1 ? "|" : "") + parsed.text(content(int(i)));
        EXPECT_EQ(texts, std::string("before|") + c.texts + "|after");
    }
    // nothing of its own: an empty container writes nothing
    Parsed empty(render(page(R"({"type":"container","blocks":[]},{"type":"container"})")));
    EXPECT_EQ(empty.count(rows), 0u);

    // in a column the children write cells, the hidden ones none
    std::string html = render(page(columns(R"({"blocks":[)" + container + "]}")), Flags::noInlining | Flags::web,
                              R"({"age":40})");
    Parsed inColumn(html);
    // Two tables for "one" and "two": the children write straight into the column's width cell,
    // and the container adds no table.
    EXPECT_EQ(inColumn.count(columnTables(1) + "/tr/td[1]/table"), 2u);
    EXPECT_EQ(html.find("mail only"), std::string::npos);
    EXPECT_EQ(html.find("minors"), std::string::npos);
}

TEST(LayoutContainer, GeneratorRowIsRefused) {
    auto context = std::make_shared<TestContext const>(false, 580);
    Element::Pointer element = Element::create(context, json(R"({"type":"container"})"));
    auto generator = element->prepare(nullptr, 0);
    // prepare() does give a generator for a container; what it refuses is the call for a single
    // row, since a container may stand for several rows or none.
    ASSERT_TRUE(generator);
    Html::Dom::Document scratch;
    Html::Dom::Element table = scratch.createElement("table");
    try {
        generator->row(table);
        // FAIL() records the failure and returns from the test without throwing, so the handler
        // below cannot swallow it.
        FAIL() << "row did not throw";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "You shouldn't call row on this class!!! You should be calling outerrow!");
    }
}

TEST(LayoutContainer, JsonPersonaliseAndModify) {
    auto context = std::make_shared<TestContext const>(false, 580);
    JSON::Value entry = json(R"({"type":"container","rows":[{"type":"spacer"},{"type":"text","content":"Hi {$name}"}]})");
    Element::Pointer element = Element::create(context, entry);
    JSON::Value written = element->json();
    // The children were listed under "rows". Writing keeps that member and adds "blocks", and the
    // entry that was passed in does not gain it.
    EXPECT_EQ(written.get("rows").size(), 2u);
    ASSERT_EQ(written.get("blocks").size(), 2u);
    EXPECT_EQ(written.get("blocks").get(1).get("content").str(), "Hi {$name}");
    EXPECT_FALSE(entry.contains("blocks"));
    // no children: the JSON as it was
    JSON::Value bare = json(R"({"type":"container","rows":"none"})");
    EXPECT_TRUE(Element::create(context, bare)->json().equals(bare));

    struct Spacers : BlockModifier {
        JSON::Value replaceBlock(JSON::Value const& block) override {
            if (block.get("type").str() != "spacer") return block;
            return json(R"({"type":"separator"})");
        }
    } spacers;
    Element::Pointer modified = element->modify(spacers);
    auto const& changed = dynamic_cast<Container const&>(*modified);
    ASSERT_EQ(changed.children().size(), 2u);
    // The new container holds the separator, while the element it was made from still has its
    // spacer.
    EXPECT_STREQ(changed.children().list()[0]->type(), "separator");
    EXPECT_STREQ(dynamic_cast<Container const&>(*element).children().list()[0]->type(), "spacer");

    struct Replace : BlockModifier {
        JSON::Value replaceBlock(JSON::Value const& block) override {
            if (block.get("type").str() == "container") return json(R"({"type":"spacer"})");
            return block;
        }
    } replace;
    EXPECT_STREQ(element->modify(replace)->type(), "spacer");

    // personalised children render the data
    std::string source = page(entry.c_str());
    // The Document is a temporary that is gone by the end of this statement, so the personalised
    // copy has to hold everything it needs for the rendering below.
    auto ann = Document(json(source)).personalize(json(R"({"name":"Ann"})"));
    EXPECT_NE(ann->html(Restrictions(), Flags::noInlining).find("Hi Ann"), std::string::npos);
}

namespace {

// A child whose expansion answers when the test says so, or throws as a failed fetch does.
class LateBlock : public Element {
public:
    // The leading :: is needed: inside the class the plain name finds the element's own json() and
    // not the helper at the top.
    LateBlock(std::shared_ptr<Context const> const& context, std::vector<std::function<void()>>* pending, bool fail)
        : Element(context, ::json(R"({"type":"late"})")), pending_(pending), fail_(fail) {}
    char const* type() const override { return "late"; }
    // No generator: these blocks are expanded in the tests but not rendered.
    std::shared_ptr<Generator const> prepare(Resources*, unsigned) const override { return {}; }
    Pointer personalize(Quillet::Data const*) const override { return shared_from_this(); }
    // A failure is thrown straight out of expand() and the callback is not called. Otherwise the
    // answer is only queued, and the block counts as expanded when the test runs the queued
    // function. The lambda copies the callback, as the reference may be gone by then, and holds
    // the element so that it lives until it has answered.
    void expand(Resources*, ExpandCallback const& callback) const override {
        if (fail_) throw std::runtime_error("Feed: Unable to retrieve feed");
        auto self = shared_from_this();
        pending_->push_back([self, callback] { callback(Pointer(self)); });
    }

private:
    // Not owned: the vector belongs to the test and has to outlive each call to expand().
    std::vector<std::function<void()>>* pending_;
    bool fail_;
};

// a container of the given children, built through the reader and then given them
Element::Pointer containerOf(std::vector<Element::Pointer> children) {
    auto context = std::make_shared<TestContext const>(false, 580);
    // An empty container is read first, and the second constructor takes it together with the
    // ready-made children. This is how elements that have no JSON type of their own, such as
    // LateBlock, get into a container.
    Container reader(context, json(R"({"type":"container"})"));
    return std::make_shared<Container const>(reader, Elements(std::move(children)));
}

} // namespace

TEST(LayoutContainer, ExpansionKeepsListOrderAndAnswersOnce) {
    auto context = std::make_shared<TestContext const>(false, 580);
    std::vector<std::function<void()>> pending;
    Element::Pointer first = std::make_shared<LateBlock const>(context, &pending, false);
    Element::Pointer second = std::make_shared<LateBlock const>(context, &pending, false);
    Element::Pointer spacer = Element::create(context, json(R"({"type":"spacer"})"));
    Element::Pointer container = containerOf({first, spacer, second});

    int calls = 0;
    Element::Pointer result;
    container->expand(nullptr, [&](Element::Pointer&& expanded) {
        ++calls;
        result = std::move(expanded);
    });
    // Only the two late blocks are waiting; the spacer between them leaves nothing in the queue.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(calls, 0);
    // Answering in reverse order tells a result placed by position from one placed by arrival,
    // which would put `second` ahead of `first`.
    pending[1]();  // the second child answers first
    EXPECT_EQ(calls, 0);
    pending[0]();
    ASSERT_EQ(calls, 1);
    auto const& expanded = dynamic_cast<Container const&>(*result);
    ASSERT_EQ(expanded.children().size(), 3u);
    // Pointers are compared: each child answered with itself, and the container keeps that very
    // object in its old position. The container around them is nevertheless a new one.
    EXPECT_EQ(expanded.children().list()[0], first);
    EXPECT_EQ(expanded.children().list()[1], spacer);
    EXPECT_EQ(expanded.children().list()[2], second);
    EXPECT_NE(result, container);

    // without children: at once, an empty container
    calls = 0;
    // With no child to wait for, no last answer would trigger the callback, so it has to be called
    // during expand() itself; the count is checked right after.
    containerOf({})->expand(nullptr, [&](Element::Pointer&& expanded) {
        ++calls;
        EXPECT_EQ(dynamic_cast<Container const&>(*expanded).children().size(), 0u);
    });
    EXPECT_EQ(calls, 1);
}

TEST(LayoutContainer, FailingChildReportsInsteadOfHanging) {
    auto context = std::make_shared<TestContext const>(false, 580);
    std::vector<std::function<void()>> pending;
    // The order matters: the first child has already queued its answer when the second one throws.
    Element::Pointer container = containerOf({std::make_shared<LateBlock const>(context, &pending, false),
                                              std::make_shared<LateBlock const>(context, &pending, true)});
    int calls = 0;
    EXPECT_THROW(container->expand(nullptr, [&](Element::Pointer&&) { ++calls; }), std::runtime_error);
    // the first child's late answer does not complete the container
    for (auto& answer : pending) answer();
    EXPECT_EQ(calls, 0);
}

TEST(LayoutContainer, CountsAndCompiles) {
    Document doc(json(page(R"({"type":"container","blocks":[{"type":"spacer"},{"type":"container","rows":[{"type":"separator"}]}]},)" +
                           columns(entries(3)))));
    auto const& blocks = doc.implementation()->blocks();
    // One, although a second container sits inside the first: this count covers the list itself
    // and does not go down into the children.
    EXPECT_EQ(blocks.count("container"), 1u);
    EXPECT_EQ(blocks.count("columns"), 1u);
    for (auto const& block : blocks.list()) {
        // Neither the container nor the columns hold an image, so the count is 0 for both, nested
        // children included.
        EXPECT_EQ(block->images(), 0u);
        EXPECT_TRUE(block->compile(true));
    }
    // expanded as a document: the same page
    EXPECT_EQ(doc.expand(Restrictions()).html(Restrictions(), 0), doc.html(Restrictions(), 0));
}

// The text part of the message is the document's own text; the layout blocks add nothing
// to it, and the HTML part is the page.
TEST(LayoutBlocks, MessageTextAndHtmlParts) {
    // The document's text has a placeholder of its own, so the data must reach the text part as
    // well as the blocks. "inside" stands in a container, to show that its children reach the HTML
    // part.
    std::string source = page(R"({"type":"separator"},{"type":"spacer","height":12},)" + columns(entries(3)) +
                                  R"(,{"type":"container","blocks":[)" + text("inside") + "]}",
                              R"(,"text":"Plain text for {$name}")");
    auto doc = Document(json(source)).personalize(json(R"({"name":"Ann"})"));
    Testing::TempDir dir;
    // The stream is a temporary, closed at the end of the statement, so the whole message is on
    // disk before Python opens it. Binary mode keeps the line ends as they were written.
    std::ofstream(dir.file("m.eml"), std::ios::binary) << doc->mimeString(Restrictions(), 0);
    int status = 0;
    std::string out = Testing::capture(
        "/usr/bin/python3 " POSTVANE_SOURCE_DIR "/tests/responsive/checks/mime_check.py " + dir.file("m.eml"), &status);
    // The script's output goes into the failure message, and parsing it as JSON makes sense only
    // after a clean exit.
    ASSERT_EQ(status, 0) << out;
    JSON::Value parsed = json(out);
    EXPECT_EQ(parsed.get("text").str(), "Plain text for Ann");
    std::string html = parsed.get("html").str();
    // Lines in a mail message end in CRLF, so the page rendered directly is converted before the
    // two are compared in full.
    EXPECT_EQ(html, Testing::crlf(doc->html(Restrictions(), 0)));
    EXPECT_NE(html.find("four columns"), std::string::npos);
    EXPECT_NE(html.find("fluid-separator"), std::string::npos);
    EXPECT_NE(html.find("inside"), std::string::npos);
}
