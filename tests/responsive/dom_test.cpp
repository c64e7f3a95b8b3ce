/*
 * Parses HTML into libxml2 trees and checks the handles that walk, change and write them. A handle
 * parses the style attribute when a property is set and writes it back when it goes away; a view
 * of a conditional comment does the same with the markup inside it. For this reason the changes
 * sit in inner blocks and the output is checked after them. Handles also decide who frees a node:
 * one in a tree goes with its document, a detached one with its last handle.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"
#include "responsive/html/entity.h"

namespace Dom = Tavolen::Html::Dom;
namespace Entity = Tavolen::Html::Entity;

namespace {

// With implied set, the missing html and body elements are added around the markup; without it a
// fragment stays a fragment.
Dom::Document parse(std::string const& html, bool implied = false) { return Dom::Document(html.data(), html.size(), "utf-8", implied); }

// the first node (in document order) with that name
Dom::Node find(Dom::Node const& root, char const* name) {
    Dom::Node found;
    // The callback returns false once a node is found, which ends the walk. Nodes without a name
    // are passed over, and if nothing matches the result is an invalid node.
    root.traverse([&](Dom::Node& node) {
        if (!found.valid() && node.name() && std::string(node.name()) == name) found = node;
        return !found.valid();
    });
    return found;
}

} // namespace

TEST(HtmlDocument, ParsesAndSerialises) {
    // A null pointer with length 0 is valid input and gives an empty document, not an error.
    Dom::Document empty(nullptr, 0, "utf-8", true);
    ASSERT_TRUE(empty.valid());
    EXPECT_EQ(empty.node()->type, XML_HTML_DOCUMENT_NODE);

    EXPECT_EQ(parse("<p>x</p>").html(false), "<p>x</p>\n");
    EXPECT_EQ(parse("<p>x</p>", true).html(false), "<html><body><p>x</p></body></html>\n");
    // unknown encoding names parse as if none was given
    std::string text = "<p>x</p>";
    EXPECT_EQ(Dom::Document(text.data(), text.size(), "no-such-charset", false).html(false), "<p>x</p>\n");
    // output is pure ASCII: named where HTML 4 names the character, numeric otherwise
    EXPECT_EQ(parse("<p>\xC3\xA9\xE2\x82\xAC\xE2\x9C\x93</p>").html(false), "<p>&eacute;&euro;&#10003;</p>\n");
    std::string formatted = parse("<div><p>a</p><p>b</p></div>").html(true);
    std::string flat = parse("<div><p>a</p><p>b</p></div>").html(false);
    std::string stripped;
    for (char c : formatted)
        if (c != '\n') stripped += c;
    // Formatting may add line breaks but nothing else. All of them were stripped, so the one that
    // ends the flat output is added again.
    EXPECT_EQ(stripped + "\n", flat);
    EXPECT_EQ(parse("<p>a</p>text<b>c</b>", true).content(), "<html><body><p>a</p>text<b>c</b></body></html>");
    // top-level siblings of a fragment stay siblings
    EXPECT_EQ(parse("<p>a</p>text<b>c</b>").content(), "<p>a</p><b>c</b>");
    EXPECT_EQ(parse("<b>x</b><i>y</i>").html(false), "<b>x</b><i>y</i>\n");
    EXPECT_EQ(parse("<table><tr><td>x</td></tr></table><p>y</p>").html(false), "<table><tr><td>x</td></tr></table><p>y</p>\n");
    EXPECT_EQ(parse("x<!--c--><b>y</b>").html(false), "x<!--c--><b>y</b>\n");
}

TEST(HtmlDocument, DeepNestingKeepsEverythingOrFails) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<div>";
        text += "deep";
        for (int i = 0; i < depth; ++i) text += "</div>";
        return text + "<p>after</p>";
    };
    // beyond libxml2's own limit of 256: nothing is lost, deep content and what follows
    for (bool implied : {false, true}) {
        std::string html = parse(nested(1000), implied).html(false);
        EXPECT_NE(html.find("deep"), std::string::npos);
        EXPECT_NE(html.find("<p>after</p>"), std::string::npos);
    }
    // beyond the bound: an error, never a shortened tree
    try {
        // 1100 levels lie above the bound of 1024, while the 1000 used before lie below it and far
        // above 256.
        parse(nested(1100));
        ADD_FAILURE() << "parsed";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "HTML nested deeper than 1024 elements");
    }
}

TEST(HtmlDocument, DocumentViewsNeverFree) {
    Dom::Document document = parse("<p>x</p>");
    {
        // The view ends with this block. The checks on document further down would read freed
        // memory if the view had taken the tree with it.
        Dom::Document view = find(document, "p").document();
        EXPECT_EQ(view.doc(), document.doc());
    }
    Dom::Document none = Dom::Node().document();
    EXPECT_EQ(none.doc(), nullptr);
    EXPECT_EQ(document.html(false), "<p>x</p>\n");
    Dom::Document copy = document.clone();
    // Changes the clone only, which proves that it is a deep copy and not another view.
    Dom::Element(find(copy, "p")).attribute("id", "c");
    EXPECT_EQ(document.html(false), "<p>x</p>\n");
    EXPECT_EQ(copy.html(false), "<p id=\"c\">x</p>\n");
}

TEST(HtmlNode, CheckedViews) {
    Dom::Document document = parse("<p>x<!--c--></p>");
    Dom::Node p = find(document, "p");
    Dom::Node text = p.firstChild();
    Dom::Node comment = text.next();
    EXPECT_NO_THROW(Dom::Element{p});
    EXPECT_NO_THROW(Dom::Text{text});
    EXPECT_NO_THROW(Dom::Comment{comment});
    EXPECT_THROW(Dom::Element{text}, std::bad_cast);
    EXPECT_THROW(Dom::Text{p}, std::bad_cast);
    EXPECT_THROW(Dom::Comment{text}, std::bad_cast);
    // An empty node is refused just like one of the wrong type, so a checked view always has a
    // node behind it.
    EXPECT_THROW(Dom::Element{Dom::Node()}, std::bad_cast);
    EXPECT_THROW(Dom::MSComment{text}, std::bad_cast);
    EXPECT_EQ(document.html(false), "<p>x<!--c--></p>\n");
}

TEST(HtmlNode, AddClass) {
    struct Case {
        char const* before;
        char const* expected;
    } cases[] = {{nullptr, "x"}, {"", "x"}, {"a", "a x"}, {"a  X", "a  X"}, {"  ", "   x"}, {"a\tx", "a\tx x"}};
    // The class is found whatever its case, so "a  X" stays as it is, spacing included. Only
    // spaces separate names: "a\tx" counts as one name, and x is added after it. A value that is
    // not empty gets a space first, which turns two blanks into three.
    for (auto const& c : cases) {
        Dom::Document document = parse("<p>x</p>");
        Dom::Node p = find(document, "p");
        // A null leaves the element without the attribute, which is a different case from an empty
        // one.
        if (c.before) p.attribute("class", c.before);
        p.addClass("x");
        EXPECT_EQ(p.attribute("class").value_or("(none)"), c.expected) << (c.before ? c.before : "(none)");
    }
}

TEST(HtmlElement, AppendAndInlineStyle) {
    Dom::Document document = parse("<div></div>");
    {
        Dom::Element div = find(document, "div");
        // The second argument is text, not markup, so the b tags come out escaped.
        Dom::Element cell = div.append("td", "<b>&</b>");
        cell.css("color", "red");
        cell.css("width", "100%");
        Dom::Element copy = cell; // shares the parsed style
        // An empty value removes the property. Since both handles share one parsed style, the
        // color set through cell disappears as well.
        copy.css("color", "");
    }
    EXPECT_EQ(document.html(false), "<div><td style=\"width:100%;\">&lt;b&gt;&amp;&lt;/b&gt;</td></div>\n");
}

TEST(HtmlElement, StyleWrittenBackEvenWhenEmpty) {
    Dom::Document document = parse("<p>x</p>");
    {
        Dom::Element p = find(document, "p");
        p.css("color", "red");
        p.css("color", "");
        p.css("Color", "a");
        p.css("color", "b");
        // Property names keep their case, so "Color" and "color" are two entries.
        EXPECT_EQ(p.inlineCss()->properties().size(), 2u);
        p.css("Color", "");
        p.css("color", "");
    }
    EXPECT_EQ(document.html(false), "<p style=\"\">x</p>\n");
    {
        Dom::Element p = find(document, "p");
        p.css("missing", ""); // nothing changed: not rewritten
        // The unusual spacing is a marker: writing the style back would turn it into "a:b;", so
        // its survival shows that the handle wrote nothing.
        p.attribute("style", "a : b ;");
    }
    EXPECT_EQ(document.html(false), "<p style=\"a : b ;\">x</p>\n");
}

TEST(HtmlElement, InlineStyleParsing) {
    struct Case {
        char const* style;
        char const* expected; // the style after one change that sets "z:1"
    } cases[] = {
        {"color : red ; font-size:12px;", "color:red;font-size:12px;z:1;"},
        {"COLOR:Red", "COLOR:Red;z:1;"},
        {"a:1;a:2", "a:2;z:1;"},
        {"background:url(a:b)", "background:url(a:b);z:1;"},
        {"color:;width:1px", "width:1px;z:1;"},
        {"a:1;dangling", "a:1;z:1;"},
        {"", "z:1;"},
    };
    for (auto const& c : cases) {
        Dom::Document document = parse("<p>x</p>");
        {
            Dom::Element p = find(document, "p");
            // Set before css(), which has to parse this text. The added "z:1" is a real change and
            // so forces the style to be written back.
            p.attribute("style", c.style);
            p.css("z", "1");
        }
        EXPECT_EQ(find(document, "p").attribute("style").value_or(""), c.expected) << c.style;
    }
}

TEST(HtmlElement, AssignmentSharesNodeAndStyle) {
    Dom::Document document = parse("<p>a</p><b>b</b>");
    Dom::Element p = find(document, "p");
    Dom::Element b = find(document, "b");
    p.css("color", "red");
    // Self-assignment must not release the node or the style, which the comparisons below would
    // reveal.
    p = p;
    b = p;
    EXPECT_EQ(b.node(), p.node());
    EXPECT_EQ(b.inlineCss(), p.inlineCss());
}

// Two handles on one detached node: the node is freed once, by the last handle (the
// sanitizer build catches a double free or a leak here).
TEST(HtmlElement, DetachedNodesFreedOnceByTheLastHandle) {
    Dom::Document document = parse("<p>x</p>");
    Dom::Element outer = document.createElement("div");
    {
        Dom::Element child = outer.append("span", "t");
        Dom::Element copy = outer;
        Dom::Element other = document.createElement("i");
        other = copy; // lets go of (and frees) the detached i
        copy.css("color", "red");
    }
    EXPECT_EQ(outer.attribute("style").value_or(""), "color:red;");
    {
        Dom::Element p = find(document, "p");
        // Once unlinked, the node no longer goes with the tree, so the handle p has to free it at
        // the end of the block.
        Tavolen::XML::unlinkNode(p.node());
    }
    EXPECT_EQ(document.html(false), "\n");
}

TEST(HtmlAttribute, ReadsAndSets) {
    Dom::Document document = parse("<a href=\"x\">y</a>");
    Dom::Node a = find(document, "a");
    Dom::Attribute href(a.node(), "href");
    EXPECT_TRUE(href.exists());
    EXPECT_STREQ(href.value(), "x");
    Dom::Attribute title(a.node(), "title");
    EXPECT_FALSE(title.exists());
    // Assigning creates the attribute. The value reads back as given, and the ampersand is escaped
    // only in the output.
    title = "t&";
    EXPECT_STREQ(title.value(), "t&");
    EXPECT_EQ(document.html(false), "<a href=\"x\" title=\"t&amp;\">y</a>\n");
}

TEST(HtmlMSComment, RoundTrip) {
    Dom::Document document = parse("<div><!--[if mso]><table><tr><td>x</td></tr></table><![endif]--></div>");
    Dom::Node comment = find(document, "div").firstChild();
    {
        Dom::MSComment view = comment;
        // Declared after view and so destroyed before it: the style reaches the td first, and view
        // then writes the changed markup into the comment.
        Dom::Element td = find(view, "td");
        td.css("color", "red");
    }
    std::string once = "<div><!--[if mso]><table><tr><td style=\"color:red;\">x</td></tr></table><![endif]--></div>\n";
    EXPECT_EQ(document.html(false), once);
    // Parsing and writing back must be stable, or the comment would change a little each time a
    // view is opened on it.
    for (int round = 0; round < 2; ++round) {
        Dom::MSComment again = comment; // further round trips change nothing
    }
    EXPECT_EQ(document.html(false), once);
    Dom::Document b = parse("<!--[if mso]><b>x</b><i>y</i><![endif]-->");
    {
        Dom::MSComment view = b.firstChild();
        EXPECT_TRUE(find(view, "b").valid());
        Dom::Element(find(view, "i")).attribute("id", "z");
    }
    EXPECT_EQ(b.html(false), "<!--[if mso]><b>x</b><i id=\"z\">y</i><![endif]-->\n");
    // The first text lacks the closing endif, the second is an ordinary comment. Both are comment
    // nodes, so the error is a runtime error and not the bad cast that a text node gives, and the
    // document stays as it was.
    for (char const* html : {"<!--[if mso]>x-->", "<!--hello-->"}) {
        Dom::Document plain = parse(html);
        try {
            Dom::MSComment view = plain.firstChild();
            ADD_FAILURE() << html;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "Not a conditonal comment");
        }
        EXPECT_EQ(plain.html(false), std::string(html) + "\n");
    }
}

TEST(HtmlEntity, Decode) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"a &lt; b", "a < b"}, {"&Aacute;&aacute;", "\xC3\x81\xC3\xA1"}, {"&frac12;", "\xC2\xBD"}, {"&nbsp;", " "},
        {"&foo;", "foo"},       {"&amp", "&amp"},                        {"&#169;", "&#169;"},       {"not", "not"},
        {"x&lt;&gt;y", "x<>y"}, {"&lang;&rang;&apos;", "\xE3\x80\x88\xE3\x80\x89'"}, {"&&amp;;", "&&;"}, {"&;", "&;"},
    };
    // Only known names that end in a semicolon are decoded. An unknown name loses its ampersand
    // and semicolon, numeric references stay, and the result is not decoded again: "&&amp;;" gives
    // "&&;".
    for (auto const& c : cases) EXPECT_EQ(Entity::decode(c.input), c.expected) << c.input;
    size_t count = 0;
    // The table ends at an entry with a null name. Each name must be strictly greater than the one
    // before, which rules out duplicates too; the first entry is skipped because pair[-1] would
    // lie outside the table.
    for (auto const* pair = Entity::map; pair->name; ++pair, ++count) {
        if (count) {
            EXPECT_LT(std::string(pair[-1].name), std::string(pair->name));
        }
    }
    EXPECT_EQ(count, 253u);
}

// Author HTML may nest deeply: libxml2 stops at its own depth limit (256), and walking,
// styling and writing back do not recurse.
TEST(HtmlDocument, DeepNesting) {
    std::string html;
    // The tags are left open on purpose, so the parser has to close all 1000 itself.
    for (int i = 0; i < 1000; ++i) html += "<span>";
    html += "x";
    Dom::Document document = parse(html, true);
    size_t elements = 0;
    document.traverse([&](Dom::Node& node) {
        if (node.isElement()) {
            ++elements;
            // Styles every fiftieth element during the walk. The temporary handle writes its style
            // back at the end of the statement, so the tree changes while it is being traversed.
            if (node.name() && std::string(node.name()) == "span" && elements % 50 == 0) Dom::Element(node).css("color", "red");
        }
        return true;
    });
    // every element is kept (with the implied html and body)
    EXPECT_GE(elements, 1000u);
    EXPECT_LE(elements, 1002u);
    std::string out = document.html(false);
    EXPECT_NE(out.find("<span style=\"color:red;\">"), std::string::npos);
    // far beyond the bound: an error, quickly, and no tree
    std::string deeper;
    for (int i = 0; i < 100000; ++i) deeper += "<span>";
    EXPECT_THROW(parse(deeper, true), std::runtime_error);
}
