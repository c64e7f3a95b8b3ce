/*
 * Puts the nodes of a libxml2 tree and of the HTML5 tree behind the same wrapper interface, so
 * that callers can read, change and copy either kind alike. A document wrapper's traverse makes a
 * node wrapper for each visited node, passes it to the callback and descends when the callback
 * answers true. The wrapper ends right after that call, and the attribute texts it handed out end
 * with it. Whichever tree a node comes from, copyTo appends the copy to a libxml2 target.
 */
#include "responsive/html/hypertext.h"
#include <cstring>
#include <utility>
#include <vector>
#include "dynamic/xml.h"

namespace Tavolen::Responsive::HyperText {

namespace {

xmlChar const* X(char const* text) { return reinterpret_cast<xmlChar const*>(text); }

} // namespace

// --- NodeWrapper

void NodeWrapper::replaceMSContent(std::string const& html) const {
    // With "[if mso]>old<![endif]" and the HTML "new", the tail starts at 12 and the head is the
    // first 9 characters, giving "[if mso]>new<![endif]". A marker that is absent leaves its part
    // empty, so a comment with neither marker becomes the HTML alone.
    std::string text = content();
    std::size_t end = text.find(endif);
    std::string tail = end == std::string::npos ? std::string() : text.substr(end);
    std::size_t close = text.rfind(conditionEnd);
    std::string head = close == std::string::npos ? std::string() : text.substr(0, close + conditionEnd.size());
    content(head + html + tail);
}

// --- DomNodeWrapper

char const* DomNodeWrapper::name() const { return node_.name(); }

void DomNodeWrapper::content(std::string const& text) const {
    Html::Dom::Node node = node_;
    node.content(text.c_str());
}

char const* DomNodeWrapper::attribute(char const* name) const {
    if (!node_.isElement()) return nullptr;
    // A list never moves its elements, so pointers from earlier calls stay good when further
    // attributes are looked up.
    auto& value = values_.emplace_back(node_.node(), name);
    return value.exists() ? value.value() : nullptr;
}

void DomNodeWrapper::attribute(char const* name, char const* value) const {
    if (!node_.isElement()) return;
    Html::Dom::Node node = node_;
    // a null value removes the attribute instead of leaving it without a value
    if (!value) return node.removeAttribute(name);
    Html::Dom::Attribute attribute(node_.node(), name);
    attribute = value;
}

void DomNodeWrapper::removeAttribute(char const* name) {
    if (!node_.isElement()) return;
    node_.removeAttribute(name);
}

void DomNodeWrapper::attributes(AttributeCallback const& callback) const {
    xmlNode* node = node_.node();
    if (!node || node->type != XML_ELEMENT_NODE) return;
    // The next property is read after the callback, so a callback must not remove the attribute it
    // is being shown.
    for (xmlAttr* property = node->properties; property; property = property->next) {
        char const* name = reinterpret_cast<char const*>(property->name);
        Html::Dom::Attribute value(node, name);
        callback(name, value.value() ? value.value() : "");
    }
}

void DomNodeWrapper::copyTo(Html::Dom::Node& target) const {
    if (!node_.valid() || !target.valid()) return;
    // The 1 asks for a deep copy, with attributes and descendants. The source tree keeps its own
    // node.
    xmlNode* copy = XML::copyNode(node_.node(), 1);
    if (!copy) throw std::bad_alloc();
    XML::addChild(target.node(), copy);
}

// --- MyHtmlNodeWrapper

MyHtmlNodeWrapper::MyHtmlNodeWrapper(MyHTML::Node& node) : node_(node) {
    if (node_.valid()) name_ = node_.tagName();
}

void MyHtmlNodeWrapper::content(std::string const& text) const {
    // Leaves an element as it is, because setNodeValue takes text and comment nodes alone.
    MyHTML::Node node = node_;
    node.setNodeValue(text);
}

char const* MyHtmlNodeWrapper::attribute(char const* name) const {
    auto value = node_.attribute(name);
    if (!value) return nullptr;
    return values_.emplace_back(std::move(*value)).c_str();
}

void MyHtmlNodeWrapper::attribute(char const* name, char const* value) const {
    if (!node_.valid()) return;
    MyHTML::Attribute attribute(node_.tree(), node_.node(), name);
    attribute = value;
}

void MyHtmlNodeWrapper::removeAttribute(char const* name) { attribute(name, static_cast<char const*>(nullptr)); }

void MyHtmlNodeWrapper::attributes(AttributeCallback const& callback) const {
    // The loop runs over a copied list, so a callback may change the node's attributes meanwhile.
    for (auto const& [name, value] : node_.attributes()) callback(name.c_str(), value.c_str());
}

void MyHtmlNodeWrapper::copyTo(Html::Dom::Node& target) const {
    if (!node_.valid() || !target.valid()) return;
    xmlDoc* doc = target.node()->doc;
    // builds one node (without its children) in the target's document
    auto build = [doc](MyHTML::Node const& source) -> xmlNode* {
        xmlNode* made = nullptr;
        if (source.isComment()) {
            made = XML::newDocComment(doc, X(source.text().c_str()));
        } else if (source.isText()) {
            made = XML::newDocText(doc, X(source.text().c_str()));
        } else {
            made = XML::newDocNode(doc, nullptr, X(source.tagName().c_str()), nullptr);
            if (made) {
                for (auto const& [name, value] : source.attributes()) {
                    if (name == "_comment") continue;
                    XML::setProp(made, X(name.c_str()), X(value.c_str()));
                }
            }
        }
        if (!made) throw std::bad_alloc();
        return made;
    };
    xmlNode* top = build(node_);
    // the children without recursion: (source, made parent) pairs still to copy
    std::vector<std::pair<MyHTML::Node, xmlNode*>> pending;
    // Children go on the stack last to first, so they come off first to last and each parent
    // receives its children in source order.
    if (node_.isElement())
        for (MyHTML::Node child = node_.lastChild(); child.valid(); child = child.prev()) pending.emplace_back(child, top);
    try {
        while (!pending.empty()) {
            auto [source, parent] = pending.back();
            pending.pop_back();
            xmlNode* made = build(source);
            // libxml2 may merge a text node into a neighbouring text and free it, so the new node
            // is used after this call for elements only.
            XML::addChild(parent, made);
            if (source.isElement())
                for (MyHTML::Node child = source.lastChild(); child.valid(); child = child.prev())
                    pending.emplace_back(child, made);
        }
    } catch (...) {
        // Nothing is linked to the target yet, so freeing the top node drops the whole partial
        // copy and leaves the target unchanged.
        XML::freeNode(top);
        throw;
    }
    XML::addChild(target.node(), top);
}

// --- DomDocumentWrapper

void DomDocumentWrapper::traverse(Callback const& callback) {
    // a callback may change the tree: from now on it is written from the tree
    source_.reset();
    if (!document_.valid()) return;
    for (xmlNode* child = document_.node()->children; child;) {
        // Taken before the callback runs, since the callback may unlink this child.
        xmlNode* next = child->next;
        Html::Dom::Node node(child);
        bool descend;
        {
            // The inner block ends this wrapper, with its stored attributes, before the
            // descendants are visited.
            DomNodeWrapper wrapper(node);
            descend = callback(wrapper);
        }
        if (descend) {
            node.traverse([&](Html::Dom::Node& inner) {
                DomNodeWrapper wrapper(inner);
                return callback(wrapper);
            });
        }
        child = next;
    }
}

// --- MyHtmlWrapper

MyHtmlWrapper::MyHtmlWrapper(std::string html)
    : container_(std::make_unique<MyHTML::Container>(MyHTML::Handle(), std::move(html), true)) {}

void MyHtmlWrapper::traverse(Callback const& callback) {
    container_->traverse([&](MyHTML::Node& node) {
        MyHtmlNodeWrapper wrapper(node);
        return callback(wrapper);
    });
}

} // namespace Tavolen::Responsive::HyperText
