#pragma once
// An HTML5 parse tree of author HTML that writes itself back by copying the source text
// and replacing only the tokens of the nodes that were changed, so that untouched HTML
// comes out byte for byte as written.
//
// The tree comes from the gumbo HTML5 parser. Gumbo's tree is read-only here: changes
// (the changed mark, attribute lists, new texts) live in a side table per node. Tag ids:
// 1 for text (whitespace and CDATA included), 2 for comments, other ids for elements.
// A virtual node is an element without a start tag of its own in the source (inserted
// by the tree construction, or a clone made for misnested formatting); an ignored node is
// a virtual node that holds nothing from the source.
//
// Author HTML is outside input: the source size, the parser's memory and the nesting
// depth are capped, and nothing here recurses over the tree.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace Tavolen::MyHTML {

using GumboNode = ::GumboInternalNode;

enum : unsigned {
    TagText = 1,
    TagComment = 2,
};

// status codes of the parser layer; see myhtml_status_to_string
enum : unsigned {
    StatusOk = 0,
    StatusMemory = 2,
    StatusTooLarge = 200,
    StatusTooDeep = 201,
};

char const* myhtml_status_to_string(unsigned status);

struct Limits {
    size_t maxSize = 8u << 20;     // bytes of source text
    size_t maxMemory = 256u << 20; // bytes the parser may hold at once
    size_t maxDepth = 1024;        // element nesting
};

// The parser settings (the parser itself keeps no state between parses).
class Handle {
public:
    Handle() = default;
    explicit Handle(Limits limits) : _limits(limits) {}
    virtual ~Handle() = default;
    Limits const& limits() const { return _limits; }

private:
    Limits _limits;
};

class Tree {
public:
    // parses `text` (which must outlive the tree); throws std::runtime_error
    Tree(Handle const& handle, char const* text, size_t length, bool fragment);
    ~Tree();
    Tree(Tree const&) = delete;
    Tree& operator=(Tree const&) = delete;

    // the first node: for a fragment the first node inside its root, else the html element
    GumboNode* first() const;
    // the node whose children are the top level of the text
    GumboNode* top() const;
    char const* text() const { return _text; }
    size_t length() const { return _length; }

    struct Data {
        unsigned status = 0;
        bool attributesCopied = false;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::optional<std::string> text;
    };
    Data const* data(GumboNode const* node) const;
    Data& data(GumboNode const* node);
    bool ignored(GumboNode const* node) const { return _ignored.count(node) != 0; }

    // every node of the tree in document order
    std::vector<GumboNode*> const& nodes() const { return _nodes; }

private:
    struct Arena;
    std::unique_ptr<Arena> _arena;
    GumboInternalOutput* _output = nullptr;
    char const* _text;
    size_t _length;
    bool _fragment;
    std::vector<GumboNode*> _nodes;
    std::unordered_set<GumboNode const*> _ignored;
    std::unordered_map<GumboNode const*, Data> _data;
};

unsigned nodeStatus(Tree const& tree, GumboNode const* node);
void setNodeStatus(Tree& tree, GumboNode const* node, unsigned status);
bool virtualNode(GumboNode const* node);
bool ignoredNode(Tree const& tree, GumboNode const* node);
// the node's token in the source (start tag, text or whole comment); false when it has none
bool sourceToken(GumboNode const* node, size_t& begin, size_t& length);

class Node {
public:
    Node(Tree* tree = nullptr, GumboNode* node = nullptr) : _tree(tree), _node(node) {}
    virtual ~Node() = default;

    Tree* tree() const { return _tree; }
    GumboNode* node() const { return _node; }
    bool valid() const { return _node != nullptr; }
    explicit operator bool() const { return valid(); }

    unsigned tagId() const;
    // lower-case element name, "-text" or "_comment"
    std::string tagName() const;
    bool isElement() const;
    bool isText() const;
    bool isComment() const;

    // siblings and children that are not ignored
    Node next() const;
    Node prev() const;
    Node firstChild() const;
    Node lastChild() const;
    Node parent() const;

    // the node's own text (text and comment nodes), with changes
    std::string text() const;
    // texts of the node's text and comment descendants, in document order
    std::string textContent() const;
    // replaces the text of a text or comment node and marks it changed
    bool setNodeValue(std::string const& text);

    std::vector<std::pair<std::string, std::string>> attributes() const;
    std::optional<std::string> attribute(char const* name) const;

private:
    Tree* _tree;
    GumboNode* _node;
};

class Attribute {
public:
    Attribute(Tree* tree, GumboNode* node, std::string name);
    // sets or replaces the attribute (it moves to the end), or removes it with null;
    // nothing changes on a virtual node
    Attribute& operator=(char const* value);
    bool exists() const;

private:
    Tree* _tree;
    GumboNode* _node;
    std::string _name;
};

class Container {
public:
    Container(Handle const& handle, std::string text, bool fragment);
    virtual ~Container() = default;
    Container(Container const&) = delete;
    Container& operator=(Container const&) = delete;

    // Visits the nodes depth-first in document order; descends into a node's children
    // only when the callback answered true. The first node is visited even when ignored.
    void traverse(std::function<bool(Node&)> const& callback);
    // the text with the changes applied
    std::string source() const;
    void write(std::ostream& out) const;

    Tree& tree() { return *_tree; }
    std::string const& text() const { return _text; }

private:
    std::string _text;
    Handle _handle;
    bool _fragment;
    std::unique_ptr<Tree> _tree;
};

class Fragment : public Container {
public:
    Fragment(Handle const& handle, std::string text) : Container(handle, std::move(text), true) {}
};

class Document : public Container {
public:
    Document(Handle const& handle, std::string text) : Container(handle, std::move(text), false) {}
};

std::ostream& operator<<(std::ostream& out, Container const& container);

} // namespace Tavolen::MyHTML
