/*
 * Parses HTML text into a libxml2 tree, lets callers read and change it through handles, and
 * serialises it back. A Document frees its tree unless it is a view, while Text, Comment and
 * Element handles share a count kept in the node itself. Inline styles and conditional comments
 * are edited as parsed copies that their destructors write back, so the tree must outlive those
 * handles. The libxml2 functions are reached through XML, which prepare() sets up before a tree is
 * first made.
 */
#include "responsive/html/dom.h"
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include "dynamic/xml.h"

namespace Tavolen::Html::Dom {

namespace {

// Only a cast: nothing is copied, and null stays null.
xmlChar const* X(char const* text) { return reinterpret_cast<xmlChar const*>(text); }

// libxml2 text handed back as a string; frees the libxml2 copy
std::optional<std::string> adopt(xmlChar* text) {
    // Null becomes nullopt, which keeps an absent attribute apart from an empty one.
    if (!text) return std::nullopt;
    std::string result(reinterpret_cast<char const*>(text));
    XML::free(text);
    return result;
}

std::string trim(std::string const& text) {
    // For " a b " begin stops at 1 and end at 4, giving "a b"; a text of blanks only gives an
    // empty string. The casts below keep bytes above 127 from reaching isspace as negative values.
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// libxml2's global state, set up once before the first document
void prepare() {
    // A local static runs its initialiser once, even when several threads arrive together; if it
    // throws, the next call tries again.
    static bool const ready = XML::initialize();
    (void)ready;
}

// Without the huge option libxml2 stops at 256 nested elements and keeps only what came
// before; the depth is bounded here instead, with an error.
constexpr int parseOptions = HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR | HTML_PARSE_NODEFDTD | XML_PARSE_HUGE;

// the deepest nesting of elements taken (as deep as the HTML5 tree takes)
constexpr unsigned maxDepth = 1024;

// whether the tree nests elements deeper than maxDepth; walked without recursion
bool tooDeep(xmlNode* root) {
    unsigned depth = 0;
    xmlNode* node = root->children;
    while (node) {
        if (node->type == XML_ELEMENT_NODE && node->children) {
            // Depth grows only on entering an element's children, so a childless element adds
            // nothing: 1024 nested parents pass, and the 1025th returns true.
            if (++depth > maxDepth) return true;
            node = node->children;
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling, undoing one level of depth for
        // each step; coming back to the root means the whole tree was seen.
        while (node && !node->next) {
            node = node->parent;
            if (node == root || !node) return false;
            --depth;
        }
        if (node) node = node->next;
    }
    return false;
}

} // namespace

// ---- ownership of detached nodes -------------------------------------------------------

namespace Ownership {

// The count of owning handles lives in the node's application pointer, which neither the
// parser nor the serialiser touches.
void acquire(xmlNode* node) {
    if (!node) return;
    // The pointer is used as a number and never followed. Null counts as zero, and the addition is
    // not atomic, so handles on one node need to stay within one thread at a time.
    node->_private = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(node->_private) + 1);
}

void release(xmlNode* node) {
    if (!node) return;
    uintptr_t count = reinterpret_cast<uintptr_t>(node->_private);
    // The test keeps a count of zero from wrapping round to a huge number.
    if (count > 0) --count;
    node->_private = reinterpret_cast<void*>(count);
    // A node that has a parent stays when its count reaches zero, because it is freed with its
    // tree.
    if (count == 0 && !node->parent) XML::freeNode(node);
}

} // namespace Ownership

// ---- Node -------------------------------------------------------------------------------

char const* Node::name() const {
    if (!_node || !_node->name) return nullptr;
    // The result points into the node and is valid only as long as the node keeps this name.
    return reinterpret_cast<char const*>(_node->name);
}

std::optional<std::string> Node::attribute(char const* name) const {
    if (!_node || _node->type != XML_ELEMENT_NODE) return std::nullopt;
    return adopt(XML::getProp(_node, X(name)));
}

void Node::attribute(char const* name, char const* value) {
    if (!_node) return;
    XML::setProp(_node, X(name), X(value));
}

void Node::removeAttribute(char const* name) {
    if (!_node) return;
    // removeProp unlinks the attribute and frees it too, so the pointer is dead after the call.
    if (xmlAttrPtr attribute = XML::hasProp(_node, X(name))) XML::removeProp(attribute);
}

// Adds the name unless it is already there, ignoring case: with the class "Foo bar", adding "foo"
// matches the first word and leaves the attribute untouched.
void Node::addClass(std::string const& name) {
    if (!_node) return;
    std::string current = attribute("class").value_or("");
    size_t position = 0;
    while (position < current.size()) {
        while (position < current.size() && current[position] == ' ') ++position;
        size_t end = current.find(' ', position);
        if (end == std::string::npos) end = current.size();
        // After trailing blanks position and end both equal the text's size; the first test drops
        // that empty word.
        if (end > position && end - position == name.size() &&
            strncasecmp(current.data() + position, name.data(), name.size()) == 0)
            return;
        position = end;
    }
    std::string value = current.empty() ? name : current + " " + name;
    attribute("class", value.c_str());
}

std::string Node::content() const {
    if (!_node) return {};
    return adopt(XML::getContent(_node)).value_or("");
}

void Node::content(char const* text) {
    if (!_node) return;
    // setContent would parse entity references; a text node keeps the text as it is
    if (_node->type == XML_ELEMENT_NODE) {
        // Null content removes the old children, so the new text stands alone; a null or empty
        // text leaves the element empty.
        XML::setContent(_node, nullptr);
        if (text && *text) XML::addChild(_node, XML::newDocText(_node->doc, X(text)));
    } else {
        // For text and comment nodes setContent stores the string without reading references, so
        // no child node is needed.
        XML::setContent(_node, X(text ? text : ""));
    }
}

Document Node::document() const { return Document(_node ? _node->doc : nullptr, Document::ViewTag{}); }

Node::operator Text() const { return Text(*this); }
Node::operator Comment() const { return Comment(*this); }
// An MSComment can be neither copied nor moved; this works because the returned temporary is built
// directly in the caller's object.
Node::operator MSComment() const { return MSComment(*this); }
Node::operator Element() const { return Element(*this); }

// ---- Document ---------------------------------------------------------------------------

Document::Document() {
    prepare();
    // xmlDoc and xmlNode begin with the same fields, which is what lets a Node hold and walk a
    // document. With both arguments null, libxml2 adds its default document type.
    _node = reinterpret_cast<xmlNode*>(XML::htmlNewDoc(nullptr, nullptr));
}

Document Document::withPublicId(char const* externalId) {
    // Building this first runs prepare() ahead of htmlNewDoc below; its default tree is freed once
    // the replacement exists, or by the destructor on the throw.
    Document document;
    htmlDocPtr doc = XML::htmlNewDoc(nullptr, reinterpret_cast<xmlChar const*>(externalId));
    if (!doc) throw std::bad_alloc();
    if (document._node) XML::freeDoc(document.doc());
    document._node = reinterpret_cast<xmlNode*>(doc);
    return document;
}

Document::Document(char const* text, size_t length, char const* encoding, bool implied) {
    parse(text, length, encoding, implied);
}

void Document::parse(char const* text, size_t length, char const* encoding, bool implied) {
    prepare();
    // MSComment arrives here as a view and owns the tree from now on. The old _node is overwritten
    // without being freed, so the handle must not hold a tree yet.
    _view = false;
    // libxml2 creates no parser for zero bytes, so empty input gets an empty document instead of
    // an error.
    if (!text || length == 0) {
        _node = reinterpret_cast<xmlNode*>(XML::htmlNewDoc(nullptr, nullptr));
        return;
    }
    // Without implied elements libxml2 ignores the end tag of the first top-level element
    // and nests every following top-level node inside it. A fragment is therefore parsed
    // inside a body element, which is taken away again afterwards.
    std::string wrapped;
    if (!implied) {
        wrapped.reserve(length + 13);
        wrapped.append("<body>").append(text, length).append("</body>");
        // The parser reads these bytes after this block has ended, which is why wrapped is
        // declared outside it.
        text = wrapped.data();
        length = wrapped.size();
    }
    // Checked after wrapping, so the 13 added bytes count too; libxml2 takes the length as an int.
    if (length > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("HTML context could not be constructed");
    htmlParserCtxtPtr context = XML::htmlCreateMemoryParserCtxt(text, static_cast<int>(length));
    if (!context) throw std::runtime_error("HTML context could not be constructed");
    XML::htmlCtxtUseOptions(context, implied ? parseOptions : parseOptions | HTML_PARSE_NOIMPLIED);
    int code = encoding ? XML::xmlParseCharEncoding(encoding) : 0;
    // An unknown encoding name gives a negative code and is treated like no name at all.
    if (code < 0) code = 0;
    context->charset = code;
    XML::htmlParseDocument(context);
    // a parser that stopped early (a fatal error) left out the rest of the text
    bool stopped = context->disableSAX != 0 && context->instate == XML_PARSER_EOF;
    // Freeing the context does not free its document, so the pointer is taken out first and this
    // handle becomes the owner.
    _node = reinterpret_cast<xmlNode*>(context->myDoc);
    XML::htmlFreeParserCtxt(context);
    if (_node && (stopped || tooDeep(_node))) {
        // When this throws out of Document's constructor, no destructor runs, so the tree is freed
        // here. For MSComment the Document base is already complete and its destructor does run;
        // the null keeps it from freeing twice.
        XML::freeDoc(doc());
        _node = nullptr;
        throw std::runtime_error(stopped ? "HTML could not be parsed to its end"
                                         : "HTML nested deeper than " + std::to_string(maxDepth) + " elements");
    }
    if (!implied) unwrap();
}

void Document::unwrap() {
    if (!_node) return;
    xmlNode* body = _node->children;
    while (body && body->type != XML_ELEMENT_NODE) body = body->next;
    if (!body || !body->name || std::strcmp(reinterpret_cast<char const*>(body->name), "body") != 0) return;
    // the top level becomes: what came before the body, its children, what came after
    std::vector<xmlNode*> after;
    // Collected before anything moves, because addChild appends at the end. With c, body(a, b), d
    // the children first give c, d, a, b; moving d last restores the order c, a, b, d.
    for (xmlNode* node = body->next; node; node = node->next) after.push_back(node);
    XML::unlinkNode(body);
    while (xmlNode* child = body->children) {
        XML::unlinkNode(child);
        // addChild may merge a text into the text before it and free the added node, so child is
        // not used after this.
        XML::addChild(_node, child);
    }
    for (xmlNode* node : after) {
        XML::unlinkNode(node);
        XML::addChild(_node, node);
    }
    XML::freeNode(body);
}

Document::Document(Document&& other) noexcept : Node(other._node), _view(other._view) {
    // The source is left as a null view, so its destructor frees nothing.
    other._node = nullptr;
    other._view = true;
}

Document& Document::operator=(Document&& other) noexcept {
    if (this == &other) return *this;
    if (_node && !_view) XML::freeDoc(doc());
    _node = other._node;
    _view = other._view;
    other._node = nullptr;
    other._view = true;
    return *this;
}

Document::~Document() {
    // This frees the nodes whatever their handle counts say, so Text, Comment and Element handles
    // on them must be gone by then.
    if (_node && !_view) XML::freeDoc(doc());
}

std::string Document::html(bool format) const {
    OutputBuffer buffer;
    if (!buffer.output()) throw std::runtime_error("failed to allocate output buffer");
    XML::htmlDocContentDumpFormatOutput(buffer.output(), doc(), nullptr, format ? 1 : 0);
    return buffer.take();
}

std::string Document::content() const {
    std::string result;
    if (!_node) return result;
    for (xmlNode* child = _node->children; child; child = child->next) {
        // Top-level comments, texts and the document type are left out: a comment followed by two
        // paragraphs gives just the two paragraphs, joined without a separator.
        if (child->type != XML_ELEMENT_NODE) continue;
        xmlBufferPtr buffer = XML::bufferCreate();
        if (!buffer) throw std::bad_alloc();
        XML::nodeDump(buffer, doc(), child, 0, 0);
        if (buffer->content) result.append(reinterpret_cast<char const*>(buffer->content), buffer->use);
        XML::bufferFree(buffer);
    }
    return result;
}

Document Document::clone() const {
    // Starting as a null view avoids building an empty document only to replace it.
    Document copy(nullptr, ViewTag{});
    copy._view = false;
    if (_node) {
        copy._node = reinterpret_cast<xmlNode*>(XML::copyDoc(doc(), 1));
        if (!copy._node) throw std::bad_alloc();
    }
    return copy;
}

Element Document::createElement(char const* tag) const {
    xmlNode* node = XML::newDocNode(doc(), nullptr, X(tag), nullptr);
    if (!node) throw std::bad_alloc();
    node->_private = nullptr;
    try {
        return Element(Node(node));
    } catch (...) {
        // No handle counts the node when the constructor throws, so it is freed here.
        XML::freeNode(node);
        throw;
    }
}

// ---- Text and Comment -------------------------------------------------------------------

Text::Text(Node const& node) : Node(node.node()) {
    // The check comes before the count goes up, since a constructor that throws never reaches the
    // destructor that would lower it again.
    if (!_node || _node->type != XML_TEXT_NODE) throw std::bad_cast();
    Ownership::acquire(_node);
}
Text::Text(Text const& other) : Node(other._node) { Ownership::acquire(_node); }
Text& Text::operator=(Text const& other) {
    // Two handles on the same node can stop here, as the count would end up unchanged.
    if (this == &other || _node == other._node) return *this;
    Ownership::acquire(other._node);
    Ownership::release(_node);
    _node = other._node;
    return *this;
}
Text::~Text() { Ownership::release(_node); }

Comment::Comment(Node const& node) : Node(node.node()) {
    if (!_node || _node->type != XML_COMMENT_NODE) throw std::bad_cast();
    Ownership::acquire(_node);
}
Comment::Comment(Comment const& other) : Node(other._node) { Ownership::acquire(_node); }
Comment& Comment::operator=(Comment const& other) {
    if (this == &other || _node == other._node) return *this;
    Ownership::acquire(other._node);
    Ownership::release(_node);
    _node = other._node;
    return *this;
}
Comment::~Comment() { Ownership::release(_node); }

// ---- MSComment --------------------------------------------------------------------------

namespace {
constexpr char const* endifMarker = "<![endif";
constexpr char const* openMarker = "]>";

// Cuts a conditional comment down to its HTML. In "[if mso]><p>a</p><![endif]" the end marker is
// at 17 and the text is cut there; "]>" is then found at 7, and erasing 9 characters leaves
// "<p>a</p>". The tail goes first so that a "]>" behind it is not taken for the opening.
std::string inner(std::string text) {
    size_t endif = text.find(endifMarker);
    if (endif != std::string::npos) text.erase(endif);
    size_t open = text.rfind(openMarker);
    if (open != std::string::npos) text.erase(0, open + std::strlen(openMarker));
    return text;
}
} // namespace

// The base starts as a null view, so a bad_cast from _comment leaves nothing to free.
MSComment::MSComment(Node const& node) : Document(nullptr, ViewTag{}), _comment(node) {
    std::string text = _comment.content();
    std::string html = inner(text);
    parse(html.data(), html.size(), "utf-8", false);
    std::string again = _comment.content();
    if (again.find(endifMarker) == std::string::npos || again.find(openMarker) == std::string::npos) {
        // The Document base is complete and its destructor runs after the throw, so the tree is
        // freed and the handle turned back into a null view.
        XML::freeDoc(doc());
        _node = nullptr;
        _view = true;
        throw std::runtime_error("Not a conditonal comment");
    }
}

MSComment::~MSComment() {
    if (!_node) return;
    try {
        // Runs while _comment and the tree both still exist. The markers are taken from the
        // comment's present text, and the write happens whether or not the tree was changed.
        std::string text = _comment.content();
        size_t open = text.rfind(openMarker);
        std::string head = open == std::string::npos ? std::string() : text.substr(0, open + std::strlen(openMarker));
        size_t endif = text.find(endifMarker);
        std::string tail = endif == std::string::npos ? std::string() : text.substr(endif);
        // the serialiser ends the document with a line break of its own; keeping it would
        // add one more blank line to the comment at every round trip
        std::string inner = html(false);
        if (!inner.empty() && inner.back() == '\n') inner.pop_back();
        std::string rebuilt = head + inner + tail;
        XML::setContent(_comment.node(), X(rebuilt.c_str()));
    } catch (...) {
        // a destructor reports nothing; the comment keeps its old text
    }
}

// ---- InlineCss --------------------------------------------------------------------------

InlineCss::InlineCss(xmlNode* node) : _node(node) {
    std::optional<std::string> style = Node(node).attribute("style");
    if (!style || style->empty()) return;
    // declarations end at ";"; the name runs to the first ":", the value (which may hold
    // further ":") to the end of the declaration. An empty value drops the declaration.
    std::string const& text = *style;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find(';', position);
        if (end == std::string::npos) end = text.size();
        size_t begin = position;
        while (begin < end && text[begin] == ':') ++begin;
        size_t colon = text.find(':', begin);
        // A colon beyond the end belongs to a later declaration: in "color;top:1px" the first
        // declaration ends at 5 and the colon is at 9, so "color" is dropped.
        if (colon != std::string::npos && colon < end) {
            std::string name = trim(text.substr(begin, colon - begin));
            std::string value = trim(text.substr(colon + 1, end - colon - 1));
            // A repeated name keeps its last value.
            if (!name.empty() && !value.empty()) _properties[name] = value;
        }
        position = end + 1;
    }
}

void InlineCss::set(std::string const& name, std::string const& value) {
    if (value.empty()) {
        // Removing a property that is not there leaves the style unchanged, so nothing is written
        // back for it.
        if (_properties.erase(name)) _changed = true;
        return;
    }
    _properties[name] = value;
    _changed = true;
}

InlineCss::~InlineCss() {
    // An unchanged style is not rewritten, which keeps the attribute's original spelling and
    // order.
    if (!_changed || !_node) return;
    std::string style;
    // The map yields names in sorted order: setting width and then color writes
    // "color:red;width:1px;". With no properties left, the attribute stays with an empty value.
    for (auto const& [name, value] : _properties) {
        if (value.empty()) continue;
        style += name;
        style += ':';
        style += value;
        style += ';';
    }
    try {
        XML::setProp(_node, X("style"), X(style.c_str()));
    } catch (...) {
    }
}

// ---- Element ----------------------------------------------------------------------------

Element::Element(Node const& node) : Node(node.node()) {
    if (!_node || _node->type != XML_ELEMENT_NODE) throw std::bad_cast();
    Ownership::acquire(_node);
}

// Copies share one parsed style and see each other's changes. An Element built anew from the same
// node parses its own.
Element::Element(Element const& other) : Node(other._node), _css(other._css) { Ownership::acquire(_node); }

Element& Element::operator=(Element const& other) {
    if (this == &other) return *this;
    xmlNode* node = other._node;
    std::shared_ptr<InlineCss> css = other._css;
    // Two handles may sit on the same node with different styles, so that case is not skipped.
    // Counting up before letting go keeps the count from touching zero in between.
    Ownership::acquire(node);
    letGo();
    _node = node;
    _css = std::move(css);
    return *this;
}

Element::~Element() { letGo(); }

void Element::letGo() {
    // The last owner of the style writes it to the node as it is destroyed, so this must come
    // before release(), which may free the node.
    _css.reset();
    xmlNode* node = _node;
    _node = nullptr;
    Ownership::release(node);
}

Element Element::append(char const* tag, char const* text) {
    xmlNode* child = XML::newDocNode(_node->doc, nullptr, X(tag), nullptr);
    if (!child) throw std::bad_alloc();
    // Null adds no text child; an empty string adds an empty one.
    if (text) {
        xmlNode* content = XML::newDocText(_node->doc, X(text));
        if (content) XML::addChild(child, content);
    }
    XML::addChild(_node, child);
    return Element(Node(child));
}

void Element::css(std::string const& name, std::string const& value) {
    // The style is parsed on first use. The attribute itself keeps its old text until the last
    // handle sharing this style lets go.
    if (!_css) _css = std::make_shared<InlineCss>(_node);
    _css->set(name, value);
}

// ---- Attribute --------------------------------------------------------------------------

Attribute::Attribute(xmlNode* node, char const* name) : _node(node), _name(name) { read(); }

Attribute::~Attribute() {
    if (_value) XML::free(_value);
}

void Attribute::read() {
    // Each read frees the previous text, so a pointer from value() holds only until the next
    // assignment.
    if (_value) XML::free(_value);
    _value = nullptr;
    _exists = _node && XML::hasProp(_node, X(_name.c_str())) != nullptr;
    if (_exists) _value = reinterpret_cast<char*>(XML::getProp(_node, X(_name.c_str())));
}

Attribute& Attribute::operator=(char const* value) {
    // Set before read() frees the old text, so the attribute's own value() may be passed in.
    if (_node) XML::setProp(_node, X(_name.c_str()), X(value));
    read();
    return *this;
}

// ---- OutputBuffer -----------------------------------------------------------------------

OutputBuffer::OutputBuffer() {
    // This handler writes characters outside ASCII as references.
    xmlCharEncodingHandlerPtr html = XML::xmlFindCharEncodingHandler("HTML");
    // libxml2 keeps this address for its callbacks, so the object must stay where it is while the
    // output is open.
    _output = XML::xmlOutputBufferCreateIO(&OutputBuffer::write, &OutputBuffer::close, this, html);
}

OutputBuffer::~OutputBuffer() {
    if (_output) XML::xmlOutputBufferClose(_output);
}

int OutputBuffer::write(void* buffer, char const* bytes, int count) {
    if (count > 0) static_cast<OutputBuffer*>(buffer)->_text.append(bytes, static_cast<size_t>(count));
    // Returning the full count tells libxml2 that all bytes were taken.
    return count;
}

int OutputBuffer::close(void*) { return 0; }

std::string OutputBuffer::take() {
    if (!_output) return {};
    // libxml2 holds bytes back in its own buffer; without the flush the end of the text would be
    // missing.
    XML::xmlOutputBufferFlush(_output);
    std::string text = std::move(_text);
    _text.clear();
    XML::xmlOutputBufferClose(_output);
    // Null stops the destructor from closing again and makes a second take() return an empty
    // string.
    _output = nullptr;
    return text;
}

} // namespace Tavolen::Html::Dom
