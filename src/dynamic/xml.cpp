#include "dynamic/xml.h"
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include "dynamic/library.h"

namespace Tavolen::XML {

namespace {

char const* versions[] = {
    "libxml2.so", "libxml2.so.2", "libxml2.so.2.9", "libxml2.so.2.9.4", "libxml2.so.2.9.3", "libxml2.so.2.9.2", "libxml2.so.2.9.1",
    nullptr,
};

// opened during static initialisation, before main
Dynamic::Library library(versions);

using Dynamic::Function;

} // namespace

// forwarder: binds the libxml2 function on the first call
#define POSTVANE_XML(result, name, symbol, params, args)                 \
    result name params {                                                 \
        static Function<result params> function(library, #symbol);       \
        return function args;                                            \
    }

bool initialize() {
    if (!library.valid()) return false;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    static Function<void()> init(library, "xmlInitParser");
    init();
    return true;
}

bool available() { return initialize(); }

void free(void* pointer) {
    using FreeFunction = void (*)(void*);
    static std::unique_ptr<Function<FreeFunction*()>> threadedFree = []() -> std::unique_ptr<Function<FreeFunction*()>> {
        try {
            return std::make_unique<Function<FreeFunction*()>>(library, "__xmlFree");
        } catch (std::runtime_error const&) {
            return nullptr;
        }
    }();
    if (threadedFree) {
        FreeFunction* function = (*threadedFree)();
        if (function && *function) (*function)(pointer);
        return;
    }
    static FreeFunction* variable = static_cast<FreeFunction*>(library.symbol("xmlFree"));
    // without either, libxml2 is absent or broken and allocated nothing to release
    if (variable && *variable) (*variable)(pointer);
}

POSTVANE_XML(xmlBufferPtr, bufferCreate, xmlBufferCreate, (), ())
POSTVANE_XML(void, bufferFree, xmlBufferFree, (xmlBufferPtr buffer), (buffer))
POSTVANE_XML(void, bufferEmpty, xmlBufferEmpty, (xmlBufferPtr buffer), (buffer))
POSTVANE_XML(xmlOutputBufferPtr, xmlOutputBufferCreateIO, xmlOutputBufferCreateIO,
             (xmlOutputWriteCallback write, xmlOutputCloseCallback close, void* context, xmlCharEncodingHandlerPtr encoder),
             (write, close, context, encoder))
POSTVANE_XML(int, xmlOutputBufferClose, xmlOutputBufferClose, (xmlOutputBufferPtr out), (out))
POSTVANE_XML(int, xmlOutputBufferFlush, xmlOutputBufferFlush, (xmlOutputBufferPtr out), (out))
POSTVANE_XML(xmlCharEncodingHandlerPtr, xmlFindCharEncodingHandler, xmlFindCharEncodingHandler, (char const* name), (name))
POSTVANE_XML(void, htmlDocContentDumpFormatOutput, htmlDocContentDumpFormatOutput,
             (xmlOutputBufferPtr out, xmlDocPtr doc, char const* encoding, int format), (out, doc, encoding, format))
POSTVANE_XML(xmlCharEncoding, xmlParseCharEncoding, xmlParseCharEncoding, (char const* name), (name))
POSTVANE_XML(htmlParserCtxtPtr, htmlCreateMemoryParserCtxt, htmlCreateMemoryParserCtxt, (char const* buffer, int size), (buffer, size))
POSTVANE_XML(int, htmlCtxtUseOptions, htmlCtxtUseOptions, (htmlParserCtxtPtr ctxt, int options), (ctxt, options))
POSTVANE_XML(int, htmlParseDocument, htmlParseDocument, (htmlParserCtxtPtr ctxt), (ctxt))
POSTVANE_XML(void, htmlFreeParserCtxt, htmlFreeParserCtxt, (htmlParserCtxtPtr ctxt), (ctxt))
POSTVANE_XML(xmlDocPtr, newDoc, xmlNewDoc, (xmlChar const* version), (version))
POSTVANE_XML(xmlDocPtr, readMemory, xmlReadMemory, (char const* buffer, int size, char const* url, char const* encoding, int options),
             (buffer, size, url, encoding, options))
POSTVANE_XML(xmlDocPtr, copyDoc, xmlCopyDoc, (xmlDocPtr doc, int recursive), (doc, recursive))
POSTVANE_XML(xmlNodePtr, newDocText, xmlNewDocText, (xmlDocPtr doc, xmlChar const* content), (doc, content))
POSTVANE_XML(xmlNodePtr, newDocNode, xmlNewDocNode, (xmlDocPtr doc, xmlNsPtr ns, xmlChar const* name, xmlChar const* content),
             (doc, ns, name, content))
POSTVANE_XML(xmlNodePtr, newDocComment, xmlNewDocComment, (xmlDocPtr doc, xmlChar const* content), (doc, content))
POSTVANE_XML(xmlNodePtr, newReference, xmlNewReference, (xmlDocPtr doc, xmlChar const* name), (doc, name))
POSTVANE_XML(xmlNodePtr, addChild, xmlAddChild, (xmlNodePtr parent, xmlNodePtr child), (parent, child))
POSTVANE_XML(xmlNodePtr, copyNode, xmlCopyNode, (xmlNodePtr node, int recursive), (node, recursive))
POSTVANE_XML(void, freeNode, xmlFreeNode, (xmlNodePtr node), (node))
POSTVANE_XML(void, unlinkNode, xmlUnlinkNode, (xmlNodePtr node), (node))
POSTVANE_XML(void, freeDoc, xmlFreeDoc, (xmlDocPtr doc), (doc))
POSTVANE_XML(htmlDocPtr, htmlNewDoc, htmlNewDoc, (xmlChar const* uri, xmlChar const* externalId), (uri, externalId))
POSTVANE_XML(int, nodeDump, xmlNodeDump, (xmlBufferPtr buffer, xmlDocPtr doc, xmlNodePtr node, int level, int format),
             (buffer, doc, node, level, format))
POSTVANE_XML(xmlChar*, getProp, xmlGetProp, (xmlNodePtr node, xmlChar const* name), (node, name))
POSTVANE_XML(xmlAttrPtr, hasProp, xmlHasProp, (xmlNodePtr node, xmlChar const* name), (node, name))
POSTVANE_XML(xmlAttrPtr, setProp, xmlSetProp, (xmlNodePtr node, xmlChar const* name, xmlChar const* value), (node, name, value))
POSTVANE_XML(xmlChar*, getContent, xmlNodeGetContent, (xmlNodePtr node), (node))
POSTVANE_XML(void, setContent, xmlNodeSetContent, (xmlNodePtr node, xmlChar const* content), (node, content))
POSTVANE_XML(int, removeProp, xmlRemoveProp, (xmlAttrPtr attribute), (attribute))
POSTVANE_XML(xmlNodePtr, xmlDocGetRootElement, xmlDocGetRootElement, (xmlDocPtr doc), (doc))
POSTVANE_XML(unsigned long, xmlChildElementCount, xmlChildElementCount, (xmlNodePtr node), (node))
POSTVANE_XML(void, htmlDocDumpMemoryFormat, htmlDocDumpMemoryFormat, (xmlDocPtr doc, xmlChar** text, int* size, int format),
             (doc, text, size, format))
POSTVANE_XML(xmlChar const*, htmlGetMetaEncoding, htmlGetMetaEncoding, (htmlDocPtr doc), (doc))
POSTVANE_XML(htmlDocPtr, htmlReadMemory, htmlReadMemory, (char const* buffer, int size, char const* url, char const* encoding, int options),
             (buffer, size, url, encoding, options))

namespace {

// whether a node's children are document content that a walk may enter
bool enterable(xmlNodePtr node) {
    switch (node->type) {
    case XML_ENTITY_REF_NODE:
    case XML_ENTITY_DECL:
    case XML_ENTITY_NODE:
    case XML_DTD_NODE:
    case XML_ATTRIBUTE_DECL:
    case XML_ELEMENT_DECL:
        return false;
    default:
        return true;
    }
}

void walk(xmlNodePtr first, std::function<bool(Node const&)> const& callback) {
    if (!callback) throw std::bad_function_call();
    // the siblings still to visit on each level above the current one
    std::vector<xmlNodePtr> pending;
    xmlNodePtr node = first;
    for (;;) {
        if (!node) {
            if (pending.empty()) return;
            node = pending.back();
            pending.pop_back();
            continue;
        }
        Node view(node);
        bool enter = callback(view);
        if (enter && node->children && enterable(node)) {
            pending.push_back(node->next);
            node = node->children;
        } else {
            node = node->next;
        }
    }
}

} // namespace

std::string Node::name() const {
    if (!node_ || !node_->name) return std::string();
    return reinterpret_cast<char const*>(node_->name);
}

bool Node::element(char const* name) const {
    return node_ && node_->type == XML_ELEMENT_NODE && node_->name &&
           std::strcmp(reinterpret_cast<char const*>(node_->name), name) == 0;
}

void Node::traverse(std::function<bool(Node const&)> const& callback) const {
    if (!callback) throw std::bad_function_call();
    if (node_ && enterable(node_)) walk(node_->children, callback);
}

std::string Node::textContent() const {
    if (!node_ || !node_->children) return std::string();
    std::string text;
    xmlBufferPtr buffer = nullptr;
    walk(node_->children, [&](Node const& child) {
        xmlNodePtr node = child.get();
        if (node->type == XML_TEXT_NODE) {
            if (!buffer) buffer = bufferCreate();
            if (buffer) {
                nodeDump(buffer, node->doc, node, 0, 0);
                text.append(reinterpret_cast<char const*>(buffer->content), buffer->use);
                bufferEmpty(buffer);
            }
            return false;
        }
        if (node->type == XML_CDATA_SECTION_NODE) {
            // as a text node of the same characters would be written
            for (xmlChar const* c = node->content; c && *c; ++c) {
                switch (*c) {
                case '&': text += "&amp;"; break;
                case '<': text += "&lt;"; break;
                case '>': text += "&gt;"; break;
                case '\r': text += "&#13;"; break;
                default: text += static_cast<char>(*c);
                }
            }
            return false;
        }
        return node->type == XML_ELEMENT_NODE;
    });
    if (buffer) bufferFree(buffer);
    return text;
}

std::string Node::operator[](char const* name) const {
    if (!node_ || node_->type != XML_ELEMENT_NODE) return std::string();
    xmlChar const* key = reinterpret_cast<xmlChar const*>(name);
    if (!hasProp(node_, key)) return std::string();
    xmlChar* value = getProp(node_, key);
    std::string result = value ? reinterpret_cast<char const*>(value) : "";
    if (value) free(value);
    return result;
}

Document::Document(Document&& other) noexcept : document_(other.document_), borrowed_(other.borrowed_) {
    other.document_ = nullptr;
}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        if (document_ && !borrowed_) freeDoc(document_);
        document_ = other.document_;
        borrowed_ = other.borrowed_;
        other.document_ = nullptr;
    }
    return *this;
}

Document::~Document() {
    if (document_ && !borrowed_) freeDoc(document_);
}

void Document::traverse(std::function<bool(Node const&)> const& callback) const {
    if (!callback) throw std::bad_function_call();
    if (document_) walk(document_->children, callback);
}

} // namespace Tavolen::XML
