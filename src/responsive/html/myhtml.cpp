/*
 * Parses HTML with Gumbo, records changes to texts and attributes beside the tree, and writes the
 * source back with just the changed tokens rebuilt. Container owns the text, and Tree keeps
 * pointers into it, so the text must stay in place and unchanged while the tree lives. Setters
 * leave the Gumbo nodes alone: they fill a Tree::Data entry for the node and set its status, and
 * the getters look there first. Container::write collects the nodes with a status, finds their
 * byte ranges through sourceToken and copies everything between those ranges. Gumbo's memory comes
 * from an arena that enforces the memory limit.
 */
#include "responsive/html/myhtml.h"
#include <gumbo.h>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace Tavolen::MyHTML {

// ---- status texts -----------------------------------------------------------------------

char const* myhtml_status_to_string(unsigned status) {
    switch (status) {
    case 0: return "OK";
    case 2: return "Failed to allocate memory";
    case 9: return "Failed to allocate memory in thread";
    case 10: return "Failed to init list in thread";
    case 11: return "Failed to malloc attribute in thread";
    case 12: return "Failed to init attribute in thread";
    case 13: return "Failed to set attribute in thread";
    case 14: return "Failed to destroy attribute in thread";
    case 15: return "No slots available in thread";
    case 16: return "Failed to init batch in thread";
    case 17: return "Failed to malloc worker in thread";
    case 18: return "Failed to create sem(@TODO@) in thread";
    case 19: return "Failed to create worker thread";
    case 20: return "Failed to create master thread";
    case 50: return "Failed to malloc the sem(@TODO) prefix in thread";
    case 51: return "Failed to create the sem(@TODO) in thread";
    case 60: return "Failed to malloc the queue in thread";
    case 61: return "Failed to malloc the nodes for the queue in thread";
    case 62: return "Failed to malloc a node for the queue in thread";
    case 70: return "Failed to malloc the mutex in thread";
    case 71: return "Failed to init the mutex in thread";
    case 72: return "Failed to lock the mutex in thread";
    case 73: return "Failed to unlock the mutex in thread";
    case 80: return "Failed to compile without perf";
    case 81: return "Failed to find cpu clock for perf";
    case 85: return "Failed to create cache for mcobjects";
    case 86: return "Failed to create chunk for mcobject";
    case 87: return "Failed to init chunk for mcobject";
    case 88: return "Failed to realloc cache for mcobjects";
    case 96: return "Failed to lock async";
    case 97: return "Failed to unlock async";
    case 98: return "No more free slots available";
    // The Tree constructor raises this code, the next one and StatusMemory.
    case StatusTooLarge: return "Source text exceeds the size limit";
    case StatusTooDeep: return "Nesting exceeds the depth limit";
    default: return "Unknown error";
    }
}

namespace {

[[noreturn]] void fail(unsigned status) { throw std::runtime_error(std::string("failed to parse fragment: ") + myhtml_status_to_string(status)); }

// The type decides which member of the union v may be read. Texts and comments have no child
// vector and give null, which childAt and childCount take as "no children".
GumboVector const* childrenOf(GumboNode const* node) {
    if (!node) return nullptr;
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
    }
}

// An index past the end gives null, and sibling relies on this to stop after the last child.
GumboNode* childAt(GumboNode const* node, size_t index) {
    GumboVector const* children = childrenOf(node);
    if (!children || index >= children->length) return nullptr;
    return static_cast<GumboNode*>(children->data[index]);
}

size_t childCount(GumboNode const* node) {
    GumboVector const* children = childrenOf(node);
    return children ? children->length : 0;
}

// Gumbo gives template elements a type of their own, yet they use the same v.element member, so
// both count as elements here.
bool element(GumboNode const* node) { return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE); }
bool textual(GumboNode const* node) {
    return node && (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA);
}

// Elements that the parser made without a start tag of their own. Clones and converted
// end tags point at a token that belongs to another node, so they count as virtual too.
constexpr unsigned notFromSource = GUMBO_INSERTION_ADOPTION_AGENCY_CLONED | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                   GUMBO_INSERTION_CONVERTED_FROM_END_TAG | GUMBO_INSERTION_FROM_ISINDEX;

std::string lower(char const* text, size_t length) {
    std::string result(text, length);
    // The cast is needed because tolower is undefined for negative values, which bytes from 0x80
    // up have where char is signed.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

GumboNode* sibling(GumboNode const* node, long step) {
    if (!node || !node->parent) return nullptr;
    // Signed arithmetic lets a step back from index 0 become -1, which the next line turns into
    // null. An unsigned index would wrap around to a huge number.
    long index = static_cast<long>(node->index_within_parent) + step;
    if (index < 0) return nullptr;
    return childAt(node->parent, static_cast<size_t>(index));
}

} // namespace

namespace {
// The start tag as the source has it: "<" and a letter. The parser may count ignored
// bytes before it ("</>" and the like) into the element's token; such a token is not
// rewritten.
bool cleanStartTag(GumboNode const* node) {
    GumboStringPiece const& tag = node->v.element.original_tag;
    return tag.length >= 2 && tag.data[0] == '<' && std::isalpha(static_cast<unsigned char>(tag.data[1]));
}

// the tag name as the tokenizer reads it: up to white space, "/" or ">", in lower case,
// with a NUL byte read as U+FFFD
std::string sourceTagName(GumboStringPiece const& tag) {
    // Reading starts after the "<", so "<My-Tag/>" gives "my-tag". Node::tagName uses this for
    // elements whose tag Gumbo does not know.
    std::string name;
    for (size_t i = 1; i < tag.length; ++i) {
        char c = tag.data[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>') break;
        if (c == '\0')
            name += "\xEF\xBF\xBD";
        else
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}
} // namespace

// Gives the byte range that write replaces when the node has changed. For an element that is the
// start tag alone, so its children and end tag are still copied from the source. False means there
// is nothing to replace: the node is null, the document, an element without a usable start tag, or
// of zero length.
bool sourceToken(GumboNode const* node, size_t& begin, size_t& length) {
    if (element(node)) {
        if (virtualNode(node) || !cleanStartTag(node)) return false;
        begin = node->v.element.start_pos.offset;
        length = node->v.element.original_tag.length;
        return length > 0;
    }
    if (node && node->type != GUMBO_NODE_DOCUMENT) {
        begin = node->v.text.start_pos.offset;
        length = node->v.text.original_text.length;
        return length > 0;
    }
    return false;
}

namespace {

// Works on decoded text, so each "&" is escaped, even one that looks like the start of a
// reference. The text a<b & "c" becomes a&lt;b &amp; "c" as content, and a<b &amp; &quot;c&quot;
// as an attribute value, which write puts between double quotes.
void escape(std::string& out, std::string const& text, bool attribute) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&')
            out += "&amp;";
        else if (attribute && c == '"')
            out += "&quot;";
        else if (!attribute && c == '<')
            out += "&lt;";
        else if (!attribute && c == '>')
            out += "&gt;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            // A no-break space is the two bytes C2 A0 in UTF-8, so the second one is skipped as
            // well. A C2 followed by anything else is copied as it is.
            out += "&nbsp;";
            ++i;
        } else
            out.push_back(c);
    }
}

// A new comment text must not end the comment early: "-->" and "--!>" get a blank
// before their ">", as does a ">" or "->" at the start.
std::string commentText(std::string const& text) {
    std::string result;
    result.reserve(text.size());
    if (text.rfind(">", 0) == 0 || text.rfind("->", 0) == 0) result += ' ';
    for (size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        // Looks for the second of two dashes. In "a-->b" that is index 2, and the blank added
        // after it gives "a-- >b".
        if (text[i] == '-' && i >= 1 && text[i - 1] == '-') {
            if (i + 1 < text.size() && text[i + 1] == '>') result += ' ';
            if (i + 2 < text.size() && text[i + 1] == '!' && text[i + 2] == '>') {
                // Writes the "!" together with the blank and steps over it in the input, so that
                // the ">" comes next: "a--!>b" becomes "a--! >b".
                result += "! ";
                ++i;
            }
        }
    }
    return result;
}

// A new text of a script or style element must not close the element early: "</name"
// becomes "<\/name", which scripts and style sheets read the same way.
std::string rawTextContent(std::string const& text, std::string const& name) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The length test keeps the comparison inside the text. Case is ignored because an end tag
        // closes the element in any case, so "</SCRIPT>" becomes "<\/SCRIPT>" in a script.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/' && i + 2 + name.size() <= text.size() &&
            strncasecmp(text.c_str() + i + 2, name.c_str(), name.size()) == 0) {
            result += "<\\/";
            // Skips the slash just written. The name itself is copied by the following rounds, in
            // its own spelling.
            ++i;
            continue;
        }
        result += text[i];
    }
    return result;
}

// "/>" closes the start tag, unless the slash ends an unquoted attribute value ("x=a/>")
bool selfClosing(GumboNode const* node) {
    // In "<a x=b/>" the value is "b/" and ends right at the ">", so the slash belongs to it and
    // the answer is false. In "<a x="b"/>" the value ends before the slash and the answer is true.
    // Without attributes the slash can only be the closing one.
    GumboStringPiece const& tag = node->v.element.original_tag;
    if (tag.length < 2 || tag.data[tag.length - 2] != '/' || tag.data[tag.length - 1] != '>') return false;
    GumboVector const& attributes = node->v.element.attributes;
    if (attributes.length == 0) return true;
    auto const* last = static_cast<GumboAttribute const*>(attributes.data[attributes.length - 1]);
    char const* end = last->original_value.data ? last->original_value.data + last->original_value.length : nullptr;
    return end != tag.data + tag.length - 1;
}

// The parser leaves character references in these elements undecoded, so write must not escape
// their text: an "&&" in a script would otherwise turn into "&amp;&amp;".
bool rawText(GumboNode const* parent) {
    if (!element(parent)) return false;
    switch (parent->v.element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_PLAINTEXT:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- the parser's memory ------------------------------------------------------------------

// Every block the parser takes is linked into a list, so that the whole tree is released
// in one sweep (no recursion over the tree) and a parse that runs out of memory or over
// its cap is left with a jump and cleaned up the same way.
struct Tree::Arena {
    // The alignment makes the header's size a multiple of the strictest basic alignment, so the
    // block that starts right behind it is aligned as malloc's own result would be.
    struct alignas(std::max_align_t) Header {
        Header* prev;
        Header* next;
        size_t size;
    };
    Header* head = nullptr;
    // Counts the requested sizes without the headers, so the memory really taken is somewhat above
    // this number.
    size_t used = 0;
    size_t cap = 0;
    // Set in guardedParse and valid only while that call runs. Nothing may allocate from the arena
    // after it has returned, because a jump would then enter a frame that is gone.
    std::jmp_buf jump;

    // Never returns null to Gumbo. A request that would pass the cap, or that malloc refuses,
    // leaves the parser by a jump, and the blocks taken so far stay linked for release.
    static void* allocate(void* userdata, size_t size) {
        Arena* arena = static_cast<Arena*>(userdata);
        // Testing the size by itself first keeps an oversized request out of the sum.
        if (size > arena->cap || arena->used + size > arena->cap) std::longjmp(arena->jump, 1);
        void* raw = std::malloc(sizeof(Header) + size);
        if (!raw) std::longjmp(arena->jump, 1);
        Header* header = static_cast<Header*>(raw);
        header->prev = nullptr;
        header->next = arena->head;
        header->size = size;
        if (arena->head) arena->head->prev = header;
        arena->head = header;
        arena->used += size;
        return header + 1;
    }

    // Steps back from the pointer to its header and unlinks the block, so the pointer must come
    // from allocate. The size stored there lowers the used count again, which lets the parser
    // reuse that share of the cap.
    static void deallocate(void* userdata, void* pointer) {
        if (!pointer) return;
        Arena* arena = static_cast<Arena*>(userdata);
        Header* header = static_cast<Header*>(pointer) - 1;
        if (header->prev)
            header->prev->next = header->next;
        else
            arena->head = header->next;
        if (header->next) header->next->prev = header->prev;
        arena->used -= header->size;
        std::free(header);
    }

    void release() {
        // Ends with a null head, so the destructor may call this again after an early release
        // without freeing anything twice.
        while (head) {
            Header* next = head->next;
            std::free(head);
            head = next;
        }
        used = 0;
    }

    ~Arena() { release(); }
};

namespace {

// The only frame between the jump target and the parser: it holds nothing that needs
// destruction.
GumboOutput* guardedParse(std::jmp_buf& jump, GumboOptions const* options, char const* text, size_t length) {
    // setjmp answers 0 when it sets the target and non-zero when allocate jumps back to it. The
    // null result then tells the Tree constructor that the parse was cut short.
    if (setjmp(jump) != 0) return nullptr;
    return gumbo_parse_with_options(options, text, length);
}

} // namespace

// ---- Tree -------------------------------------------------------------------------------

Tree::Tree(Handle const& handle, char const* text, size_t length, bool fragment)
    : _arena(std::make_unique<Arena>()), _text(text ? text : ""), _length(text ? length : 0), _fragment(fragment) {
    Limits const& limits = handle.limits();
    if (_length > limits.maxSize) fail(StatusTooLarge);
    // Must be set before parsing: the cap starts at 0 and would refuse the first block.
    _arena->cap = limits.maxMemory;

    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = _arena.get();
    // Gumbo then records no parse errors, so faulty markup does not use up the arena with
    // messages.
    options.max_errors = 0;
    // The text is parsed as if it stood inside a div, so no head or body is implied. The parsed
    // nodes hang below a root element that Gumbo makes itself, which is why top and first treat
    // fragments differently.
    if (fragment) {
        options.fragment_context = GUMBO_TAG_DIV;
        options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    }
    _output = guardedParse(_arena->jump, &options, _text, _length);
    if (!_output) {
        _arena->release();
        fail(StatusMemory);
    }

    // every node in document order, with the nesting depth checked on the way
    std::vector<std::pair<GumboNode*, size_t>> stack;
    // An explicit stack keeps deep nesting off the call stack. The document has depth 0 and the
    // root 1, so a fragment's top-level nodes are at depth 2 when compared with the limit.
    stack.emplace_back(_output->document, 0);
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (depth > limits.maxDepth) {
            _arena->release();
            // The output lies in the arena too, so the pointer is dead after the release.
            _output = nullptr;
            fail(StatusTooDeep);
        }
        _nodes.push_back(node);
        size_t count = childCount(node);
        // Pushed last to first so that the first child comes off next, which puts _nodes in
        // document order. The loop form also copes with a count of 0.
        for (size_t i = count; i-- > 0;) stack.emplace_back(childAt(node, i), depth + 1);
    }
    // ignored nodes, children before their parents
    for (auto it = _nodes.rbegin(); it != _nodes.rend(); ++it) {
        GumboNode* node = *it;
        if (!element(node) || !virtualNode(node)) continue;
        // Stays true for an element without children, so an empty virtual element is ignored. One
        // that holds a text or an element from the source stays visible.
        bool all = true;
        for (size_t i = 0, n = childCount(node); i < n && all; ++i) all = _ignored.count(childAt(node, i)) != 0;
        if (all) _ignored.insert(node);
    }
}

// Defaulted here because the arena's unique_ptr needs the complete Arena type to destroy it.
Tree::~Tree() = default;

GumboNode* Tree::top() const {
    if (!_output) return nullptr;
    return _fragment ? _output->root : _output->document;
}

// Where Container::traverse starts: the first top-level node of a fragment, or the root element of
// a whole document.
GumboNode* Tree::first() const {
    if (!_output) return nullptr;
    return _fragment ? childAt(_output->root, 0) : _output->root;
}

// Looks an entry up without making one. Readers cast to a const Tree to get this overload, since
// the other one adds an empty entry for any node it is asked about.
Tree::Data const* Tree::data(GumboNode const* node) const {
    auto it = _data.find(node);
    return it == _data.end() ? nullptr : &it->second;
}

Tree::Data& Tree::data(GumboNode const* node) { return _data[node]; }

unsigned nodeStatus(Tree const& tree, GumboNode const* node) {
    if (!node) return 0;
    Tree::Data const* data = tree.data(node);
    return data ? data->status : 0;
}

// A non-zero status makes write build the node's token anew, even when its text and attributes are
// still those of the source.
void setNodeStatus(Tree& tree, GumboNode const* node, unsigned status) {
    if (node) tree.data(node).status = status;
}

bool virtualNode(GumboNode const* node) {
    if (!element(node)) return false;
    return node->v.element.original_tag.length == 0 || (node->parse_flags & notFromSource) != 0;
}

bool ignoredNode(Tree const& tree, GumboNode const* node) { return node && tree.ignored(node); }

// ---- Node -------------------------------------------------------------------------------

unsigned Node::tagId() const {
    if (!_node) return 0;
    if (textual(_node)) return TagText;
    if (_node->type == GUMBO_NODE_COMMENT) return TagComment;
    // The offset keeps element ids apart from 0, the answer for no tag. The html element, number 0
    // in Gumbo, gets 3.
    if (element(_node)) return 3 + static_cast<unsigned>(_node->v.element.tag);
    return 0;
}

std::string Node::tagName() const {
    if (!_node) return {};
    if (textual(_node)) return "-text";
    if (_node->type == GUMBO_NODE_COMMENT) return "_comment";
    if (!element(_node)) return {};
    GumboElement const& e = _node->v.element;
    // Gumbo has a fixed name for each tag it knows. For the others the name is read from the
    // source, and it is empty when the token is no proper start tag.
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    return cleanStartTag(_node) ? sourceTagName(e.original_tag) : std::string();
}

bool Node::isElement() const { return element(_node); }
bool Node::isText() const { return textual(_node); }
bool Node::isComment() const { return _node && _node->type == GUMBO_NODE_COMMENT; }

// Ignored siblings are passed over. After the last visible one the result holds a null node, which
// callers test with valid.
Node Node::next() const {
    GumboNode* node = sibling(_node, 1);
    while (node && _tree->ignored(node)) node = sibling(node, 1);
    return Node(_tree, node);
}

Node Node::prev() const {
    GumboNode* node = sibling(_node, -1);
    while (node && _tree->ignored(node)) node = sibling(node, -1);
    return Node(_tree, node);
}

Node Node::firstChild() const {
    GumboNode* node = childAt(_node, 0);
    while (node && _tree->ignored(node)) node = sibling(node, 1);
    return Node(_tree, node);
}

Node Node::lastChild() const {
    size_t count = childCount(_node);
    GumboNode* node = count ? childAt(_node, count - 1) : nullptr;
    while (node && _tree->ignored(node)) node = sibling(node, -1);
    return Node(_tree, node);
}

// Needs no test for ignored nodes: an element is ignored only when all its children are, so the
// parent of a visible node is never ignored.
Node Node::parent() const { return Node(_tree, _node ? _node->parent : nullptr); }

// A text set through setNodeValue takes precedence over the parsed one. Gumbo keeps comments in
// v.text as well, so one path serves both.
std::string Node::text() const {
    if (!_node || !(textual(_node) || _node->type == GUMBO_NODE_COMMENT)) return {};
    if (Tree::Data const* data = static_cast<Tree const*>(_tree)->data(_node))
        if (data->text) return *data->text;
    return _node->v.text.text ? _node->v.text.text : "";
}

// Joins the texts below the node in document order, comments included: "<p>a<b>b</b><!--c--></p>"
// gives "abc". Going through text means that changed texts are seen too.
std::string Node::textContent() const {
    if (!_node) return {};
    if (textual(_node) || _node->type == GUMBO_NODE_COMMENT) return text();
    std::string result;
    std::vector<GumboNode*> stack;
    for (size_t i = childCount(_node); i-- > 0;) stack.push_back(childAt(_node, i));
    while (!stack.empty()) {
        GumboNode* node = stack.back();
        stack.pop_back();
        if (textual(node) || node->type == GUMBO_NODE_COMMENT) {
            result += Node(_tree, node).text();
            continue;
        }
        for (size_t i = childCount(node); i-- > 0;) stack.push_back(childAt(node, i));
    }
    return result;
}

// Takes decoded text, since write does the escaping. Elements are refused with false, and their
// children stay as they are.
bool Node::setNodeValue(std::string const& text) {
    if (!_node || !(textual(_node) || _node->type == GUMBO_NODE_COMMENT)) return false;
    Tree::Data& data = _tree->data(_node);
    data.status = 1;
    data.text = text;
    return true;
}

// Returns a copy. Once the list has been copied into the node's data it replaces the parsed one,
// even when it is empty because every attribute was removed.
std::vector<std::pair<std::string, std::string>> Node::attributes() const {
    std::vector<std::pair<std::string, std::string>> result;
    if (!element(_node)) return result;
    if (Tree::Data const* data = static_cast<Tree const*>(_tree)->data(_node))
        if (data->attributesCopied) return data->attributes;
    GumboVector const& attributes = _node->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
        auto const* attribute = static_cast<GumboAttribute const*>(attributes.data[i]);
        result.emplace_back(attribute->name, attribute->value);
    }
    return result;
}

std::optional<std::string> Node::attribute(char const* name) const {
    for (auto const& [key, value] : attributes())
        if (strcasecmp(key.c_str(), name) == 0) return value;
    return std::nullopt;
}

// ---- Attribute --------------------------------------------------------------------------

Attribute::Attribute(Tree* tree, GumboNode* node, std::string name) : _tree(tree), _node(node), _name(lower(name.data(), name.size())) {}

bool Attribute::exists() const { return Node(_tree, _node).attribute(_name.c_str()).has_value(); }

Attribute& Attribute::operator=(char const* value) {
    // Without a start tag in the source there is nothing write could replace, so the assignment is
    // dropped instead of recording a change that never shows.
    if (!element(_node) || virtualNode(_node) || !cleanStartTag(_node)) return *this;
    Tree::Data& data = _tree->data(_node);
    // The first assignment copies the parsed attributes, and later ones edit that copy. Without
    // the flag a second assignment would undo the first.
    if (!data.attributesCopied) {
        data.attributes = Node(_tree, _node).attributes();
        data.attributesCopied = true;
    }
    auto& list = data.attributes;
    auto it = std::find_if(list.begin(), list.end(), [&](auto const& pair) { return pair.first == _name; });
    if (it != list.end()) {
        // The old entry goes and the new one is added at the end: with a=1 and b=2, setting a to 3
        // gives b=2, a=3.
        list.erase(it);
        if (!value) {
            data.status = 1;
            return *this;
        }
    } else if (!value) {
        // Removing an absent attribute leaves the status alone, so the start tag keeps its source
        // spelling.
        return *this;
    }
    list.emplace_back(_name, value);
    data.status = 1;
    return *this;
}

// ---- Container --------------------------------------------------------------------------

Container::Container(Handle const& handle, std::string text, bool fragment)
    : _text(std::move(text)), _handle(handle), _fragment(fragment),
      _tree(std::make_unique<Tree>(_handle, _text.data(), _text.size(), fragment)) {}

// The pending stack holds the ancestors of the current node, each pushed when the walk enters its
// children. The callback sees a node before its descendants, and its answer decides whether they
// are visited.
void Container::traverse(std::function<bool(Node&)> const& callback) {
    GumboNode* node = _tree->first();
    std::vector<GumboNode*> pending;
    while (node) {
        Node handle(_tree.get(), node);
        bool descend = callback(handle);
        if (descend && handle.valid()) {
            Node child = handle.firstChild();
            if (child.valid()) {
                pending.push_back(node);
                node = child.node();
                continue;
            }
        }
        // Finds the next node after a subtree, climbing while there is no following sibling. In
        // "<p><b>x</b></p><i></i>" the walk goes from x back to b, then to p, and on to i. An
        // empty stack at the top level ends it.
        for (;;) {
            Node following = Node(_tree.get(), node).next();
            if (following.valid()) {
                node = following.node();
                break;
            }
            if (pending.empty()) {
                node = nullptr;
                break;
            }
            node = pending.back();
            pending.pop_back();
        }
    }
}

void Container::write(std::ostream& out) const {
    // changed nodes with a token of their own, in source order
    struct Change {
        size_t begin;
        size_t length;
        GumboNode const* node;
    };
    std::vector<Change> changes;
    for (GumboNode* node : _tree->nodes()) {
        if (nodeStatus(*_tree, node) == 0) continue;
        size_t begin, length;
        // Also passes over a range that does not lie within the text, so the copying below cannot
        // read past its end.
        if (!sourceToken(node, begin, length) || begin + length > _text.size()) continue;
        changes.push_back(Change{begin, length, node});
    }
    // Tree order can differ from source order: in "<table>x</table>" the parser puts the x before
    // the table, although its offset is 7 and the table's is 0. The copying below needs ascending
    // offsets.
    std::stable_sort(changes.begin(), changes.end(), [](Change const& a, Change const& b) { return a.begin < b.begin; });

    size_t position = 0;
    std::string markup;
    for (Change const& change : changes) {
        if (change.begin < position) continue; // overlaps what was written
        // Copies the untouched source up to this token. If the "a" in "<p>a</p>" was set to "b<",
        // this writes "<p>", then follows "b&lt;", and the last write adds "</p>".
        out.write(_text.data() + position, static_cast<std::streamsize>(change.begin - position));
        markup.clear();
        Node node(_tree.get(), const_cast<GumboNode*>(change.node));
        if (node.isElement()) {
            markup += '<';
            markup += node.tagName();
            // A rebuilt start tag has all its values in double quotes, so setting any attribute
            // turns "x=1" into x="1" and a bare name into one with an empty value.
            for (auto const& [name, value] : node.attributes()) {
                markup += ' ';
                markup += name;
                markup += "=\"";
                escape(markup, value, true);
                markup += '"';
            }
            if (selfClosing(change.node)) markup += " /";
            markup += '>';
        } else if (node.isComment()) {
            markup += "<!--";
            markup += commentText(node.text());
            markup += "-->";
        } else if (rawText(change.node->parent)) {
            markup += rawTextContent(node.text(), Node(_tree.get(), change.node->parent).tagName());
        } else {
            escape(markup, node.text(), false);
        }
        out << markup;
        position = change.begin + change.length;
    }
    // Without changes the position is still 0, so this writes the whole source back byte for byte.
    out.write(_text.data() + position, static_cast<std::streamsize>(_text.size() - position));
}

std::string Container::source() const {
    std::ostringstream out;
    write(out);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, Container const& container) {
    container.write(out);
    return out;
}

} // namespace Tavolen::MyHTML
