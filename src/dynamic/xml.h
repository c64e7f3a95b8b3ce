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

namespace Tavolen::XML {

// true when libxml2 is there; initialises its parser (at every call)
bool initialize();
bool available();

// releases memory that libxml2 allocated (texts of getProp and getContent)
void free(void* pointer);

xmlBufferPtr bufferCreate();
void bufferFree(xmlBufferPtr buffer);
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

} // namespace Tavolen::XML
