/*
 * Runs documents through the libxml2 functions that the XML namespace provides: parse, look up,
 * copy, build, write and free. Strings and documents the library hands out belong to the test and
 * are freed through the same namespace, while nodes belong to their document and go with it.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "dynamic/xml.h"

namespace XML = Tavolen::XML;

namespace {
xmlChar const* x(char const* text) { return reinterpret_cast<xmlChar const*>(text); }
// A null value becomes text, so that a failed lookup shows up as a mismatch and not as a crash.
std::string text(xmlChar const* value) { return value ? reinterpret_cast<char const*>(value) : "(null)"; }
} // namespace

TEST(Xml, ParsesReadsAndFrees) {
    ASSERT_TRUE(XML::available());
    ASSERT_TRUE(XML::initialize());
    std::string source = "<feedback><record id=\"7\"><source_ip>192.0.2.1</source_ip></record></feedback>";
    xmlDocPtr doc = XML::readMemory(source.data(), static_cast<int>(source.size()), nullptr, "UTF-8", 0);
    ASSERT_NE(doc, nullptr);
    xmlNodePtr root = XML::xmlDocGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(text(root->name), "feedback");
    EXPECT_EQ(XML::xmlChildElementCount(root), 1u);
    // The first child is the record element because the source has no blanks between its tags; a
    // blank would come first as a text node.
    xmlNodePtr record = root->children;
    xmlChar* id = XML::getProp(record, x("id"));
    EXPECT_EQ(text(id), "7");
    XML::free(id);
    // hasProp returns the attribute inside the document, so unlike getProp's string it is not
    // freed.
    EXPECT_NE(XML::hasProp(record, x("id")), nullptr);
    EXPECT_EQ(XML::hasProp(record, x("missing")), nullptr);
    xmlChar* content = XML::getContent(record);
    EXPECT_EQ(text(content), "192.0.2.1");
    XML::free(content);

    xmlDocPtr copy = XML::copyDoc(doc, 1);
    // The original goes first, so the dump below shows that the deep copy stands on its own.
    XML::freeDoc(doc);
    ASSERT_NE(copy, nullptr);
    xmlBufferPtr buffer = XML::bufferCreate();
    XML::nodeDump(buffer, copy, XML::xmlDocGetRootElement(copy), 0, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(buffer->content), buffer->use), source);
    XML::bufferFree(buffer);
    XML::freeDoc(copy);

    // what libxml2 refuses comes back as null
    std::string broken = "<open><never-closed></open>";
    EXPECT_EQ(XML::readMemory(broken.data(), static_cast<int>(broken.size()), nullptr, nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
              nullptr);
}

namespace {
// libxml2 takes the returned number as the bytes accepted, and a negative one as an error.
int collect(void* context, char const* data, int length) {
    static_cast<std::string*>(context)->append(data, length);
    return length;
}
} // namespace

TEST(Xml, BuildsWritesAndParsesHtml) {
    ASSERT_TRUE(XML::available());
    htmlDocPtr doc = XML::htmlNewDoc(nullptr, nullptr);
    ASSERT_NE(doc, nullptr);
    // addChild returns the child, which is then the parent in the next call. A document may be
    // passed as a node because both structures start with the same fields.
    xmlNodePtr html = XML::addChild(reinterpret_cast<xmlNodePtr>(doc), XML::newDocNode(doc, nullptr, x("html"), nullptr));
    xmlNodePtr body = XML::addChild(html, XML::newDocNode(doc, nullptr, x("body"), nullptr));
    xmlNodePtr link = XML::addChild(body, XML::newDocNode(doc, nullptr, x("a"), nullptr));
    // The value is given raw; its & is escaped when the document is written.
    XML::setProp(link, x("href"), x("https://example.com/?a=1&b=2"));
    XML::addChild(link, XML::newDocText(doc, x("caf\xc3\xa9 & more")));
    XML::addChild(body, XML::newDocComment(doc, x(" note ")));

    std::string written;
    // There is no close callback, since the test owns the string, which must live until the buffer
    // is closed.
    xmlOutputBufferPtr out = XML::xmlOutputBufferCreateIO(collect, nullptr, &written, XML::xmlFindCharEncodingHandler("UTF-8"));
    ASSERT_NE(out, nullptr);
    XML::htmlDocContentDumpFormatOutput(out, doc, "UTF-8", 0);
    XML::xmlOutputBufferFlush(out);
    XML::xmlOutputBufferClose(out);
    EXPECT_NE(written.find("<a href=\"https://example.com/?a=1&amp;b=2\">caf\xc3\xa9 &amp; more</a><!-- note -->"), std::string::npos) << written;

    xmlChar* memory = nullptr;
    int size = 0;
    XML::htmlDocDumpMemoryFormat(doc, &memory, &size, 0);
    ASSERT_NE(memory, nullptr);
    std::string dumped(reinterpret_cast<char const*>(memory), size);
    XML::free(memory);
    XML::freeDoc(doc);

    // and back through the HTML parser
    htmlParserCtxtPtr ctxt = XML::htmlCreateMemoryParserCtxt(dumped.data(), static_cast<int>(dumped.size()));
    ASSERT_NE(ctxt, nullptr);
    XML::htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    EXPECT_EQ(XML::htmlParseDocument(ctxt), 0);
    // Fetched first because freeing the context does not free the document and would leave no way
    // to reach it.
    htmlDocPtr parsed = ctxt->myDoc;
    XML::htmlFreeParserCtxt(ctxt);
    ASSERT_NE(parsed, nullptr);
    xmlChar* content = XML::getContent(XML::xmlDocGetRootElement(parsed));
    EXPECT_EQ(text(content), "caf\xc3\xa9 & more");
    XML::free(content);
    XML::freeDoc(parsed);

    std::string page = "<p>one<br>two";
    htmlDocPtr loose = XML::htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    ASSERT_NE(loose, nullptr);
    EXPECT_EQ(XML::xmlParseCharEncoding("UTF-8"), XML_CHAR_ENCODING_UTF8);
    XML::freeDoc(loose);
}
