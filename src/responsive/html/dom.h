#pragma once
// A thin object layer over the libxml2 HTML tree (opened at run time through Tavolen::XML).
//
// Node is a plain handle that never frees anything. Text, Comment and Element are views
// that own a node while it is detached: each such handle counts itself on the node, and
// the last one to go frees a node that has no parent (with its subtree). A node inside a
// tree is never freed by a handle. Document owns a parsed tree unless it is a view.
#include <libxml/tree.h>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tavolen::Html::Dom {

class Document;
class Text;
class Comment;
class MSComment;
class Element;

class Node {
public:
    Node(xmlNode* node = nullptr) : _node(node) {}
    virtual ~Node() = default;

    xmlNode* node() const { return _node; }
    bool valid() const { return _node != nullptr; }
    explicit operator bool() const { return valid(); }
    bool isElement() const { return _node && _node->type == XML_ELEMENT_NODE; }
    bool isText() const { return _node && _node->type == XML_TEXT_NODE; }
    bool isComment() const { return _node && _node->type == XML_COMMENT_NODE; }

    // the node's name; null when it has none
    char const* name() const;
    Node parent() const { return Node(_node ? _node->parent : nullptr); }
    Node previous() const { return Node(_node ? _node->prev : nullptr); }
    Node next() const { return Node(_node ? _node->next : nullptr); }
    Node firstChild() const { return Node(_node ? _node->children : nullptr); }

    // attribute text; empty when absent
    std::optional<std::string> attribute(char const* name) const;
    void attribute(char const* name, char const* value);
    void removeAttribute(char const* name);
    void addClass(std::string const& name);

    // the text of the node and its descendants
    std::string content() const;
    // replaces the node's content by a text (markup in it is kept as text)
    void content(char const* text);

    // Visits the children of the node depth-first in document order and descends into a
    // child only when the callback answered true for it. Walks without recursion.
    template <class Callback>
    void traverse(Callback&& callback) const {
        if (!_node) return;
        xmlNode* root = _node;
        xmlNode* current = root->children;
        while (current) {
            Node handle(current);
            bool descend = callback(handle);
            if (descend && current->children) {
                current = current->children;
                continue;
            }
            while (current && current != root && !current->next) current = current->parent;
            if (!current || current == root) break;
            current = current->next;
        }
    }

    // a view of the node's document; it never frees the tree
    Document document() const;

    // checked views; std::bad_cast for a null node or a node of another kind
    operator Text() const;
    operator Comment() const;
    operator MSComment() const;
    operator Element() const;

protected:
    xmlNode* _node;
};

// Counting of owning handles on a node; frees a detached node with the last one.
namespace Ownership {
void acquire(xmlNode* node);
void release(xmlNode* node);
} // namespace Ownership

class Document : public Node {
public:
    // an empty HTML document
    Document();
    // an empty HTML document whose document type names only this public identifier
    static Document withPublicId(char const* externalId);
    // parses HTML; implied html/body elements only when `implied` is true
    Document(char const* text, size_t length, char const* encoding, bool implied);
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;
    ~Document() override;

    xmlDoc* doc() const { return reinterpret_cast<xmlDoc*>(_node); }
    // serialised as HTML (pure ASCII); `format` adds libxml2's line breaks
    std::string html(bool format = false) const;
    // XML form of the element nodes directly under the document
    std::string content() const;
    // a deep copy that this handle owns
    Document clone() const;
    // a detached element of this document, owned by the returned handle
    Element createElement(char const* tag) const;

protected:
    friend class Node;
    struct ViewTag {};
    Document(xmlDoc* doc, ViewTag) : Node(reinterpret_cast<xmlNode*>(doc)), _view(true) {}
    void parse(char const* text, size_t length, char const* encoding, bool implied);
    void unwrap();

    // true when this handle only views a tree that it does not own
    bool _view = false;
};

class Text : public Node {
public:
    explicit Text(Node const& node);
    Text(Text const& other);
    Text& operator=(Text const& other);
    ~Text() override;
};

class Comment : public Node {
public:
    explicit Comment(Node const& node);
    Comment(Comment const& other);
    Comment& operator=(Comment const& other);
    ~Comment() override;
};

// A conditional comment ("[if mso]>...<![endif]") whose inner HTML is seen as a document;
// when the view goes, the (possibly changed) tree is written back between the markers.
class MSComment : public Document {
public:
    explicit MSComment(Node const& node);
    MSComment(MSComment&&) = delete;
    ~MSComment() override;

private:
    Comment _comment;
};

class InlineCss {
public:
    explicit InlineCss(xmlNode* node);
    virtual ~InlineCss();
    InlineCss(InlineCss const&) = delete;
    InlineCss& operator=(InlineCss const&) = delete;

    void set(std::string const& name, std::string const& value);
    std::map<std::string, std::string> const& properties() const { return _properties; }
    bool changed() const { return _changed; }

private:
    xmlNode* _node;
    std::map<std::string, std::string> _properties;
    bool _changed = false;
};

class Element : public Node {
public:
    explicit Element(Node const& node);
    Element(Element const& other);
    Element& operator=(Element const& other);
    ~Element() override;

    // a new child element (with a text child when `text` is not null), appended last
    Element append(char const* tag, char const* text = nullptr);
    // sets one property of the inline style; an empty value removes it
    void css(std::string const& name, std::string const& value);
    // the shared parsed style, when one was made
    InlineCss const* inlineCss() const { return _css.get(); }

private:
    void letGo();
    std::shared_ptr<InlineCss> _css;
};

// An attribute read from a node; assigning sets it and reads the value back.
class Attribute {
public:
    Attribute(xmlNode* node, char const* name);
    ~Attribute();
    Attribute(Attribute const&) = delete;
    Attribute& operator=(Attribute const&) = delete;
    Attribute& operator=(char const* value);
    bool exists() const { return _exists; }
    char const* value() const { return _value; }

private:
    void read();
    xmlNode* _node;
    std::string _name;
    bool _exists = false;
    char* _value = nullptr;
};

// The sink of serialisation: collects what libxml2 writes.
class OutputBuffer {
public:
    OutputBuffer();
    ~OutputBuffer();
    OutputBuffer(OutputBuffer const&) = delete;
    OutputBuffer& operator=(OutputBuffer const&) = delete;
    static int write(void* buffer, char const* bytes, int count);
    static int close(void* buffer);
    xmlOutputBuffer* output() const { return _output; }
    std::string take();

private:
    xmlOutputBuffer* _output = nullptr;
    std::string _text;
};

} // namespace Tavolen::Html::Dom
