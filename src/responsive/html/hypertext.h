#pragma once
// One interface over the two trees of author HTML: the libxml2 tree (format versions
// below 24) and the source-preserving HTML5 tree (24 on). A document wrapper owns a tree;
// node wrappers are short-lived views handed to traversal callbacks.
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/html/myhtml.h"

namespace Tavolen::Responsive::HyperText {

class NodeWrapper {
public:
    using AttributeCallback = std::function<void(char const* name, char const* value)>;
    virtual ~NodeWrapper() = default;

    virtual bool valid() const = 0;
    // appends a copy of the node as the last child of the target (in its document)
    virtual void copyTo(Html::Dom::Node& target) const = 0;
    // null when there is no node
    virtual char const* name() const = 0;
    virtual std::string content() const = 0;
    virtual void content(std::string const& text) const = 0;
    // null when absent; the text stays valid while the wrapper lives
    virtual char const* attribute(char const* name) const = 0;
    virtual void attribute(char const* name, char const* value) { static_cast<NodeWrapper const&>(*this).attribute(name, value); }
    virtual void attribute(char const* name, std::string const& value) { attribute(name, value.c_str()); }
    // sets the attribute (moved to the end on the HTML5 tree); null removes it
    virtual void attribute(char const* name, char const* value) const = 0;
    virtual void attributes(AttributeCallback const& callback) const = 0;
    virtual void removeAttribute(char const* name) = 0;
    virtual bool isComment() const = 0;

    // Replaces what lies between the condition of a conditional comment (up to the last
    // "]>") and its closing marker (from the first "<![endif") by the HTML.
    void replaceMSContent(std::string const& html) const;

    std::string const endif = "<![endif";
    std::string const conditionEnd = "]>";
};

class DocumentWrapper {
public:
    // true: visit the node's children too
    using Callback = std::function<bool(NodeWrapper&)>;
    virtual ~DocumentWrapper() = default;

    // the top-level nodes in order, each followed by its descendants when the callback
    // answered true for it
    virtual void traverse(Callback const& callback) = 0;
    virtual std::string html() = 0;
    // a new tree with the same content, owned by the caller
    virtual DocumentWrapper* clone() = 0;
};

class DomNodeWrapper : public NodeWrapper {
public:
    explicit DomNodeWrapper(Html::Dom::Node& node) : node_(node) {}
    ~DomNodeWrapper() override { values_.clear(); }

    bool valid() const override { return node_.valid(); }
    void copyTo(Html::Dom::Node& target) const override;
    char const* name() const override;
    std::string content() const override { return node_.content(); }
    void content(std::string const& text) const override;
    char const* attribute(char const* name) const override;
    using NodeWrapper::attribute;
    void attribute(char const* name, char const* value) const override;
    void attributes(AttributeCallback const& callback) const override;
    void removeAttribute(char const* name) override;
    bool isComment() const override { return node_.isComment(); }

private:
    Html::Dom::Node& node_;
    mutable std::list<Html::Dom::Attribute> values_;
};

class MyHtmlNodeWrapper : public NodeWrapper {
public:
    explicit MyHtmlNodeWrapper(MyHTML::Node& node);
    ~MyHtmlNodeWrapper() override { values_.clear(); }

    bool valid() const override { return node_.valid(); }
    void copyTo(Html::Dom::Node& target) const override;
    char const* name() const override { return node_.valid() ? name_.c_str() : nullptr; }
    // an element's text is that of its descendants
    std::string content() const override { return node_.isElement() ? node_.textContent() : node_.text(); }
    void content(std::string const& text) const override;
    char const* attribute(char const* name) const override;
    using NodeWrapper::attribute;
    void attribute(char const* name, char const* value) const override;
    void attributes(AttributeCallback const& callback) const override;
    void removeAttribute(char const* name) override;
    bool isComment() const override { return node_.isComment(); }

private:
    MyHTML::Node& node_;
    std::string name_;
    mutable std::list<std::string> values_;
};

// The libxml2 tree of a fragment (no implied elements). A tree parsed from a text writes
// that text back until it is first traversed; a traversed tree and a clone write every
// top-level element serialised, without top-level text and comments.
class DomDocumentWrapper : public DocumentWrapper {
public:
    explicit DomDocumentWrapper(Html::Dom::Document&& document, std::optional<std::string> source = std::nullopt)
        : document_(std::move(document)), source_(std::move(source)) {}
    void traverse(Callback const& callback) override;
    std::string html() override { return source_ ? *source_ : document_.content(); }
    DocumentWrapper* clone() override { return new DomDocumentWrapper(document_.clone()); }

    Html::Dom::Document& document() { return document_; }

private:
    Html::Dom::Document document_;
    std::optional<std::string> source_;
};

// The HTML5 tree of a fragment in a div context; the text written back is the source
// with only the changed nodes written anew.
class MyHtmlWrapper : public DocumentWrapper {
public:
    explicit MyHtmlWrapper(std::string html);
    void traverse(Callback const& callback) override;
    std::string html() override { return container_->source(); }

    MyHTML::Container& container() { return *container_; }

private:
    std::unique_ptr<MyHTML::Container> container_;
};

// format version 24
class MyHtmlFragmentWrapper : public MyHtmlWrapper {
public:
    using MyHtmlWrapper::MyHtmlWrapper;
    DocumentWrapper* clone() override { return new MyHtmlFragmentWrapper(html()); }
};

// format versions above 24 (parsed the same way)
class MyHtmlDocumentWrapper : public MyHtmlWrapper {
public:
    using MyHtmlWrapper::MyHtmlWrapper;
    DocumentWrapper* clone() override { return new MyHtmlDocumentWrapper(html()); }
};

} // namespace Tavolen::Responsive::HyperText
