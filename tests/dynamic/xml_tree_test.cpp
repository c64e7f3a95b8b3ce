// The document and node views: the walk's order and its choice of what to enter, the
// text below an element, ownership of the document.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "dynamic/xml.h"

namespace XML = Tavolen::XML;

namespace {

XML::Document parse(std::string const& text) {
    return XML::Document(XML::readMemory(text.data(), int(text.size()), nullptr, nullptr, 2144));
}

XML::Node first(XML::Document const& document, char const* name) {
    XML::Node found;
    document.traverse([&](XML::Node const& node) {
        if (!found.get() && node.element(name)) found = node;
        return !found.get();
    });
    return found;
}

} // namespace

TEST(XmlTree, WalkOrderAndEntering) {
    auto document = parse("<!-- top --><a><b><c/></b><!-- x --><d>t</d></a>");
    ASSERT_NE(document.get(), nullptr);
    std::string all, shallow;
    document.traverse([&](XML::Node const& node) {
        all += node.name() + " ";
        return true;
    });
    EXPECT_EQ(all, "comment a b c comment d text ");
    // b is not entered: c is skipped, the walk goes on with b's siblings
    document.traverse([&](XML::Node const& node) {
        shallow += node.name() + " ";
        return node.name() != "b";
    });
    EXPECT_EQ(shallow, "comment a b comment d text ");
    // names are exact; text and comment nodes are no elements
    EXPECT_NE(first(document, "d").get(), nullptr);
    EXPECT_EQ(first(document, "D").get(), nullptr);
    EXPECT_EQ(first(document, "text").get(), nullptr);
    EXPECT_THROW(document.traverse(nullptr), std::bad_function_call);
    EXPECT_THROW(first(document, "a").traverse(nullptr), std::bad_function_call);
}

TEST(XmlTree, TextContent) {
    struct Case {
        char const* xml;
        char const* text;
    };
    Case const cases[] = {
        {"<e>plain</e>", "plain"},
        {"<e/>", ""},
        {"<e> a <i>b</i> c </e>", " a b c "},
        {"<e>x &amp; y &lt;</e>", "x &amp; y &lt;"},
        // a CDATA section reads like text of the same characters
        {"<e>a<![CDATA[cdata]]>b<!-- note -->c</e>", "acdatabc"},
        {"<e><![CDATA[<p>x & y</p>]]></e>", "&lt;p&gt;x &amp; y&lt;/p&gt;"},
        {"<!DOCTYPE e [<!ENTITY w \"word\">]><e>a&w;b</e>", "ab"},
        {"<e>\n  reject\n</e>", "\n  reject\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xml);
        auto document = parse(c.xml);
        ASSERT_NE(document.get(), nullptr);
        EXPECT_EQ(first(document, "e").textContent(), c.text);
    }
    EXPECT_EQ(XML::Node().textContent(), "");
}

TEST(XmlTree, AttributeLookup) {
    auto document = parse("<e a=\"x &amp; y\" empty=\"\"/>");
    XML::Node node = first(document, "e");
    EXPECT_EQ(node["a"], "x & y");
    EXPECT_EQ(node["empty"], "");
    EXPECT_EQ(node["missing"], "");
    EXPECT_EQ(XML::Node()["a"], "");
}

TEST(XmlTree, DocumentOwnership) {
    auto owned = parse("<a/>");
    ASSERT_NE(owned.get(), nullptr);
    XML::Document moved(std::move(owned));
    EXPECT_EQ(owned.get(), nullptr);
    // a borrowed document is not freed by its view (ASan would report a double free)
    {
        XML::Document borrowed(moved.get(), true);
        EXPECT_TRUE(borrowed.borrowed());
    }
    XML::Document fresh(XML::newDoc(reinterpret_cast<xmlChar const*>("1.0")));
    ASSERT_NE(fresh.get(), nullptr);
    fresh = std::move(moved);
    EXPECT_NE(fresh.get(), nullptr);
    std::string names;
    fresh.traverse([&](XML::Node const& node) {
        names += node.name();
        return true;
    });
    EXPECT_EQ(names, "a");
}
