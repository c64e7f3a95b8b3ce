#pragma once
// libxml2, opened at run time: one forwarding function per libxml2 function that the
// program uses, with libxml2's own types. Call them qualified (Tavolen::XML::...):
// several carry the library's own names.
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <functional>
#include <string>

namespace Tavolen::XML {

// true when libxml2 is there; initialises its parser (at every call)
bool initialize();
bool available();

// releases memory that libxml2 allocated (texts of getProp and getContent)
void free(void* pointer);

xmlBufferPtr bufferCreate();
void bufferFree(xmlBufferPtr buffer);
void bufferEmpty(xmlBufferPtr buffer);
xmlOutputBufferPtr xmlOutputBufferCreateIO(xmlOutputWriteCallback write, xmlOutputCloseCallback close, void* context,
                                           xmlCharEncodingHandlerPtr encoder);
int xmlOutputBufferClose(xmlOutputBufferPtr out);
int xmlOutputBufferFlush(xmlOutputBufferPtr out);
xmlCharEncodingHandlerPtr xmlFindCharEncodingHandler(char const* name);
void htmlDocContentDumpFormatOutput(xmlOutputBufferPtr out, xmlDocPtr doc, char const* encoding, int format);
xmlCharEncoding xmlParseCharEncoding(char const* name);
htmlParserCtxtPtr htmlCreateMemoryParserCtxt(char const* buffer, int size);
int htmlCtxtUseOptions(htmlParserCtxtPtr ctxt, int options);
int htmlParseDocument(htmlParserCtxtPtr ctxt);
void htmlFreeParserCtxt(htmlParserCtxtPtr ctxt);
xmlDocPtr newDoc(xmlChar const* version);
xmlDocPtr readMemory(char const* buffer, int size, char const* url, char const* encoding, int options);
xmlDocPtr copyDoc(xmlDocPtr doc, int recursive);
xmlNodePtr newDocText(xmlDocPtr doc, xmlChar const* content);
xmlNodePtr newDocNode(xmlDocPtr doc, xmlNsPtr ns, xmlChar const* name, xmlChar const* content);
xmlNodePtr newDocComment(xmlDocPtr doc, xmlChar const* content);
xmlNodePtr newReference(xmlDocPtr doc, xmlChar const* name);
xmlNodePtr addChild(xmlNodePtr parent, xmlNodePtr child);
xmlNodePtr copyNode(xmlNodePtr node, int recursive);
void freeNode(xmlNodePtr node);
void unlinkNode(xmlNodePtr node);
void freeDoc(xmlDocPtr doc);
htmlDocPtr htmlNewDoc(xmlChar const* uri, xmlChar const* externalId);
int nodeDump(xmlBufferPtr buffer, xmlDocPtr doc, xmlNodePtr node, int level, int format);
xmlChar* getProp(xmlNodePtr node, xmlChar const* name);
xmlAttrPtr hasProp(xmlNodePtr node, xmlChar const* name);
xmlAttrPtr setProp(xmlNodePtr node, xmlChar const* name, xmlChar const* value);
xmlChar* getContent(xmlNodePtr node);
void setContent(xmlNodePtr node, xmlChar const* content);
int removeProp(xmlAttrPtr attribute);
xmlNodePtr xmlDocGetRootElement(xmlDocPtr doc);
unsigned long xmlChildElementCount(xmlNodePtr node);
void htmlDocDumpMemoryFormat(xmlDocPtr doc, xmlChar** text, int* size, int format);
xmlChar const* htmlGetMetaEncoding(htmlDocPtr doc);
htmlDocPtr htmlReadMemory(char const* buffer, int size, char const* url, char const* encoding, int options);

// A light, copyable view of one node (null for none).
class Node {
public:
    explicit Node(xmlNodePtr node = nullptr) : node_(node) {}
    Node(Node const&) = default;
    Node& operator=(Node const&) = default;
    virtual ~Node() = default;

    xmlNodePtr get() const { return node_; }
    // libxml2's name of the node ("text" for text nodes, "comment" for comments)
    std::string name() const;
    // an element whose name is exactly the text (byte for byte)
    bool element(char const* name) const;

    // Calls the callback for each child in document order; when it answers true for a
    // child, that child's children are walked the same way before the next sibling.
    // Entity references, entity declarations and the DTD are never entered: their
    // children are declarations, not document content. Iterative (no recursion). An
    // empty callback throws std::bad_function_call.
    void traverse(std::function<bool(Node const&)> const& callback) const;

    // The serialised text (xmlNodeDump: "&" comes out as "&amp;") of every text node
    // below the node, in document order, through child elements; a CDATA section adds
    // its text escaped the same way; entity references and comments add nothing; empty
    // without children.
    std::string textContent() const;
    // the value of the node's attribute of that name; empty when it has none
    std::string operator[](char const* name) const;

protected:
    xmlNodePtr node_;
};

// Owns (or borrows) one libxml2 document.
class Document {
public:
    // no document
    Document() = default;
    // takes over the document unless borrowed
    explicit Document(xmlDocPtr document, bool borrowed = false) : document_(document), borrowed_(borrowed) {}
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;
    virtual ~Document();

    xmlDocPtr get() const { return document_; }
    bool borrowed() const { return borrowed_; }

    // walks the document's top-level nodes as Node::traverse does
    void traverse(std::function<bool(Node const&)> const& callback) const;

private:
    xmlDocPtr document_ = nullptr;
    bool borrowed_ = false;
};

} // namespace Tavolen::XML
