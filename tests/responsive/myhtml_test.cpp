/*
 * Checks that HTML parsed into a node tree is written back as it was read, except where a node was
 * changed. A test parses a string, finds nodes by walking the tree, sets or removes an attribute
 * or a node's value, and compares source() with the exact text expected. An untouched part keeps
 * its odd quoting and missing end tags, while a changed start tag is written anew as a whole.
 * Nodes the parser adds by itself appear in the walk but leave no trace in the output. The last
 * test covers the parse limits and the status texts.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "responsive/html/myhtml.h"

namespace MyHTML = Tavolen::MyHTML;

namespace {

// Shared by nearly all tests, often with several fragments alive at once, so a parse must not
// disturb trees made earlier. LimitsAndStatusTexts builds its own handles because limits are given
// to the handle, not to the fragment.
MyHTML::Handle handle;

// the first node (in traversal order) with that tag name
MyHTML::Node find(MyHTML::Fragment& fragment, std::string const& name, int skip = 0) {
    // A default-constructed node is not valid, which serves both as "nothing found yet" and as the
    // result when no tag matches.
    MyHTML::Node found;
    fragment.traverse([&](MyHTML::Node& node) {
        // The order of the tests matters: skip is counted down only for nodes whose name matches.
        // With name "a" and skip 1, the first link turns 1 into 0 and the second one is taken.
        if (!found.valid() && node.tagName() == name && skip-- == 0) found = node;
        // False only keeps the walk out of this node's children; later siblings are still visited.
        // The found.valid() test above therefore has to protect the first match from being
        // overwritten.
        return !found.valid();
    });
    return found;
}

std::string names(MyHTML::Fragment& fragment) {
    std::string result;
    fragment.traverse([&](MyHTML::Node& node) {
        // Each name is followed by a space, so expected strings end in one, and an empty tree
        // gives an empty string.
        result += node.tagName() + " ";
        return true;
    });
    return result;
}

} // namespace

TEST(MyHtml, UnchangedTextComesBackByteForByte) {
    // Several of these sources make the parser repair its tree, for instance by adding a tbody or
    // cloning a misnested b. None of those repairs may show in the output, and neither may bytes
    // that are not valid UTF-8 be replaced.
    for (std::string source : {
             std::string("<p>Hello</p>  <b>x</b>"),
             std::string("<table><tr><td class=x>a<td>b</table>"),
             std::string("<!--[if mso]><table><tr><td><![endif]--><p>&nbsp;&amp;&copy;&#169;&foo;</p>"),
             std::string("<a href='x' TITLE=\"y\" data-z=z>t</A><br/><img src=x alt>"),
             std::string("<b><p>x</b>y"),
             std::string("<table>x<tr><td>y</td></tr>z</table>"),
             std::string("<p>unclosed <i>italic <div>block"),
             std::string("<html><body bgcolor=red><p>x</p></body></html>"),
             std::string("<svg viewBox='0 0 1 1'><foreignObject/></svg><![CDATA[x]]>"),
             std::string(""),
             std::string("\xFF\xFE<p>\x80</p>"),
         }) {
        MyHTML::Fragment fragment(handle, source);
        EXPECT_EQ(fragment.source(), source);
    }
}

TEST(MyHtml, ChangedHrefRewritesOnlyItsStartTag) {
    std::string source = "<a href='one' class=x>1</a> <A  HREF=\"two\"  id=b>2</A>";
    MyHTML::Fragment fragment(handle, source);
    MyHTML::Node second = find(fragment, "a", 1);
    ASSERT_TRUE(second.valid());
    // The value is given as plain text and is escaped only on writing: the ampersand, the double
    // quotes and the no-break space (C2 A0) come out as entities.
    MyHTML::Attribute(second.tree(), second.node(), "href") = "http://x/?a=1&b=\"2\"\xC2\xA0";
    // In the rewritten tag the name is in lower case, values are in double quotes, and the changed
    // attribute moves behind id. The first link keeps its single quotes, and the end tag its
    // capital A.
    EXPECT_EQ(fragment.source(), "<a href='one' class=x>1</a> <a id=\"b\" href=\"http://x/?a=1&amp;b=&quot;2&quot;&nbsp;\">2</A>");
}

TEST(MyHtml, AttributeRemoval) {
    MyHTML::Fragment fragment(handle, "<p id=a title=t>x</p>");
    MyHTML::Node p = find(fragment, "p");
    // Removing an attribute that is not there must not mark the node as changed. Otherwise the tag
    // would be rewritten and id=a would gain quotes.
    MyHTML::Attribute(p.tree(), p.node(), "missing") = nullptr;
    EXPECT_EQ(fragment.source(), "<p id=a title=t>x</p>");
    EXPECT_EQ(MyHTML::nodeStatus(fragment.tree(), p.node()), 0u);
    MyHTML::Attribute(p.tree(), p.node(), "id") = nullptr;
    EXPECT_EQ(fragment.source(), "<p title=\"t\">x</p>");
    EXPECT_EQ(MyHTML::nodeStatus(fragment.tree(), p.node()), 1u);
}

TEST(MyHtml, TextAndCommentChanges) {
    MyHTML::Fragment fragment(handle, "<p>a &amp; b<!--c--></p><style>p{}</style>");
    MyHTML::Node p = find(fragment, "p");
    MyHTML::Node text = p.firstChild();
    EXPECT_EQ(text.tagId(), MyHTML::TagText);
    EXPECT_EQ(text.tagName(), "-text");
    // Reading gives the decoded text, so the source's &amp; is a single character here.
    EXPECT_EQ(text.text(), "a & b");
    EXPECT_TRUE(text.setNodeValue("<x> & \xC2\xA0"));
    EXPECT_TRUE(text.next().setNodeValue("new"));
    EXPECT_EQ(text.next().tagName(), "_comment");
    // Style content is raw text in HTML, where entities are not decoded, so the > has to be
    // written unescaped.
    find(fragment, "style").firstChild().setNodeValue("a>b{}");
    // An element has no value of its own; the call reports false and leaves its children alone.
    EXPECT_FALSE(p.setNodeValue("no"));
    // The comment's text counts as part of textContent, hence the trailing "new".
    EXPECT_EQ(p.textContent(), "<x> & \xC2\xA0new");
    EXPECT_EQ(fragment.source(), "<p>&lt;x&gt; &amp; &nbsp;<!--new--></p><style>a>b{}</style>");
}

// New texts cannot end a comment or a script early
TEST(MyHtml, ChangedTextsStayInsideTheirNode) {
    MyHTML::Fragment fragment(handle, "<!--a--><script>x</script><style>y</style><p>z</p>");
    MyHTML::Node comment(&fragment.tree(), fragment.tree().first());
    // A space goes in before the > of both "-->" and "--!>", since HTML ends a comment at either.
    // The final "<!--" can stay as it is.
    comment.setNodeValue("--><b>in</b>--!><!--");
    // Only the end tag of the enclosing element gets a backslash, whatever its case: </SCRIPT is
    // changed and </b> is not. Inside a JavaScript string, <\/ still means </.
    find(fragment, "script").firstChild().setNodeValue("s('</SCRIPT><b>in</b>')");
    find(fragment, "style").firstChild().setNodeValue("</style><b>in</b>");
    std::string written = fragment.source();
    EXPECT_EQ(written, "<!---- ><b>in</b>--! ><!---->"
                       "<script>s('<\\/SCRIPT><b>in</b>')</script><style><\\/style><b>in</b></style><p>z</p>");
    // Parsing the output again shows that no b element came out of the new texts.
    MyHTML::Fragment again(handle, written);
    EXPECT_EQ(names(again), "_comment script -text style -text p -text ");
}

// Start tags are rewritten only where the source has a clean one, under the name the
// tokenizer read
TEST(MyHtml, OddStartTags) {
    MyHTML::Fragment junk(handle, "</><p>x</p>");
    MyHTML::Node p = find(junk, "p");
    MyHTML::Attribute(p.tree(), p.node(), "id") = "a";
    EXPECT_EQ(junk.source(), "</><p>x</p>");

    // The explicit length of 11 is needed because the string holds a NUL, at which a plain C
    // string would end.
    std::string source("<q\0X y=1/>t", 11);
    MyHTML::Fragment nul(handle, source);
    MyHTML::Node element(&nul.tree(), nul.tree().first());
    // The tokenizer turns the NUL into U+FFFD (EF BF BD) and the X into lower case.
    EXPECT_EQ(element.tagName(), "q\xEF\xBF\xBDx");
    MyHTML::Attribute(element.tree(), element.node(), "z") = "2";
    // In an unquoted value the slash belongs to the value, so y is "1/" and the tag does not close
    // itself.
    EXPECT_EQ(nul.source(), "<q\xEF\xBF\xBDx y=\"1/\" z=\"2\">t");
}

TEST(MyHtml, VirtualNodes) {
    MyHTML::Fragment fragment(handle, "<table><tr><td>x</td></tr></table>");
    EXPECT_EQ(names(fragment), "table tbody tr td -text ");
    MyHTML::Node tbody = find(fragment, "tbody");
    EXPECT_TRUE(MyHTML::virtualNode(tbody.node()));
    EXPECT_FALSE(MyHTML::ignoredNode(fragment.tree(), tbody.node()));
    // With no start tag in the source to rewrite, setting the attribute leaves the status at 0 and
    // the output unchanged.
    MyHTML::Attribute(tbody.tree(), tbody.node(), "class") = "x";
    EXPECT_EQ(MyHTML::nodeStatus(fragment.tree(), tbody.node()), 0u);
    EXPECT_EQ(fragment.source(), "<table><tr><td>x</td></tr></table>");

    // the clone of a misnested formatting element has no start tag of its own
    MyHTML::Fragment misnested(handle, "<b><p>x</b>y");
    EXPECT_EQ(names(misnested), "b p b -text -text ");
    MyHTML::Node clone = find(misnested, "b", 1);
    EXPECT_TRUE(MyHTML::virtualNode(clone.node()));
    MyHTML::Attribute(clone.tree(), clone.node(), "id") = "c";
    MyHTML::Node original = find(misnested, "b");
    MyHTML::Attribute(original.tree(), original.node(), "id") = "o";
    EXPECT_EQ(misnested.source(), "<b id=\"o\"><p>x</b>y");

    // foster-parented text sits before the table in the tree, after its tag in the source
    MyHTML::Fragment fostered(handle, "<table>x<tr><td>y</td></tr></table>");
    EXPECT_EQ(names(fostered), "-text table tbody tr td -text ");
    MyHTML::Node table = find(fostered, "table");
    MyHTML::Attribute(table.tree(), table.node(), "width") = "1";
    find(fostered, "-text").setNodeValue("X");
    // Both changes land at their places in the source, although the walk meets the text before the
    // table. Writing in tree order would put X ahead of the table tag.
    EXPECT_EQ(fostered.source(), "<table width=\"1\">X<tr><td>y</td></tr></table>");
}

TEST(MyHtml, WalksAndEmptyInput) {
    // the first node is visited even when it holds nothing from the source
    MyHTML::Fragment closing(handle, "</p>x");
    EXPECT_TRUE(MyHTML::ignoredNode(closing.tree(), closing.tree().first()));
    EXPECT_EQ(names(closing), "p -text ");
    EXPECT_EQ(closing.source(), "</p>x");

    MyHTML::Fragment empty(handle, "");
    EXPECT_EQ(names(empty), "");
    EXPECT_EQ(empty.source(), "");

    MyHTML::Fragment fragment(handle, "<p>a</p><custom-Tag>b</custom-Tag><div><i>c</i><u>d</u></div>");
    EXPECT_EQ(names(fragment), "p -text custom-tag -text div i -text u -text ");
    MyHTML::Node div = find(fragment, "div");
    EXPECT_EQ(div.firstChild().tagName(), "i");
    EXPECT_EQ(div.lastChild().tagName(), "u");
    EXPECT_EQ(div.lastChild().prev().tagName(), "i");
    EXPECT_EQ(div.textContent(), "cd");
    // not descending
    std::string top;
    fragment.traverse([&](MyHTML::Node& node) {
        top += node.tagName() + " ";
        // Returning false skips the children but not the siblings, so just the top level is
        // listed.
        return false;
    });
    EXPECT_EQ(top, "p custom-tag div ");
}

TEST(MyHtml, WholeDocument) {
    std::string source = "<!DOCTYPE html><title>t</title><p class=a>x";
    MyHTML::Document document(handle, source);
    std::string seen;
    MyHTML::Node p;
    document.traverse([&](MyHTML::Node& node) {
        seen += node.tagName() + " ";
        if (node.tagName() == "p") p = node;
        return true;
    });
    // A whole document gains html, head and body in the tree. The doctype is not visited, yet it
    // is kept in the output.
    EXPECT_EQ(seen, "html head title -text body p -text ");
    MyHTML::Attribute(p.tree(), p.node(), "class") = "b";
    EXPECT_EQ(document.source(), "<!DOCTYPE html><title>t</title><p class=\"b\">x");
}

TEST(MyHtml, LimitsAndStatusTexts) {
    MyHTML::Limits limits;
    limits.maxSize = 10;
    try {
        MyHTML::Fragment fragment(MyHTML::Handle(limits), "<p>01234567890</p>");
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "failed to parse fragment: Source text exceeds the size limit");
    }
    // Starting again from the defaults leaves one cap in force at a time. With maxSize still 10,
    // the 300 bytes of div tags would fail for their size, not their depth.
    limits = MyHTML::Limits();
    limits.maxDepth = 50;
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += "<div>";
    EXPECT_THROW(MyHTML::Fragment(MyHTML::Handle(limits), deep), std::runtime_error);
    limits = MyHTML::Limits();
    limits.maxMemory = 4096;
    try {
        MyHTML::Fragment fragment(MyHTML::Handle(limits), std::string(20000, 'x'));
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "failed to parse fragment: Failed to allocate memory");
    }
    // deep nesting within the default caps walks and writes back without recursion
    std::string nested;
    for (int i = 0; i < 1000; ++i) nested += "<span>";
    MyHTML::Fragment fragment(handle, nested);
    EXPECT_EQ(fragment.source(), nested);

    EXPECT_STREQ(MyHTML::myhtml_status_to_string(98), "No more free slots available");
    // Codes without a text of their own still give a string, not a null pointer.
    EXPECT_STREQ(MyHTML::myhtml_status_to_string(1), "Unknown error");
    EXPECT_STREQ(MyHTML::myhtml_status_to_string(99), "Unknown error");
    EXPECT_STREQ(MyHTML::myhtml_status_to_string(2), "Failed to allocate memory");
}
