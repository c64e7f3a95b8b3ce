// The HTML of a message as a tree: walks over every node, the links (also inside
// conditional comments) and the images, and inlining the CSS of its style elements.
#include <strings.h>
#include <cstring>
#include <utility>
#include "mail/message.h"
#include "responsive/html/dom.h"
#include "responsive/html/stylesheet.h"

namespace Tavolen::Mail {

namespace {

bool named(Html::Dom::Node const& node, char const* name) {
    if (!node.valid()) return false;
    char const* own = node.name();
    return own && strcasecmp(own, name) == 0;
}

} // namespace

bool LinkProcessor::operator()(Html::Dom::Node& node) {
    return std::as_const(*this)(node);
}

bool LinkProcessor::operator()(Html::Dom::Node& node) const {
    if (!named(node, "a")) return true;
    callback_(node);
    return false;
}

bool ImageProcessor::operator()(Html::Dom::Node& node) {
    return std::as_const(*this)(node);
}

bool ImageProcessor::operator()(Html::Dom::Node& node) const {
    if (!named(node, "img")) return true;
    callback_(node);
    return false;
}

bool CommentProcessor::operator()(Html::Dom::Node& node) const {
    if (!node.isComment()) return true;
    std::unique_ptr<Html::Dom::MSComment> view;
    try {
        view = std::make_unique<Html::Dom::MSComment>(node);
    } catch (...) {
        // not a conditional comment, or its inside does not parse: left as it is
        return true;
    }
    try {
        view->traverse(links_);
    } catch (...) {
        // the work on this comment ends; what was changed is still written back
    }
    view.reset();
    return true;
}

bool Message::nodes(std::function<bool(Html::Dom::Node&)> const& callback) {
    if (!createDom()) return false;
    dom_->traverse(callback);
    current_ = false;
    return true;
}

bool Message::hyperlinks(std::function<void(Html::Dom::Node&)> const& callback) {
    if (!createDom()) return false;
    LinkProcessor links(callback);
    dom_->traverse(links);
    CommentProcessor comments(links);
    dom_->traverse(comments);
    current_ = false;
    return true;
}

bool Message::images(std::function<void(Html::Dom::Node&)> const& callback) {
    if (!createDom()) return false;
    ImageProcessor images(callback);
    dom_->traverse(images);
    current_ = false;
    return true;
}

bool Message::inlinize() {
    if (!createDom()) return false;
    CSS::Stylesheet<Html::Dom::Document, Html::Dom::Node> stylesheet;
    dom_->traverse([&](Html::Dom::Node& node) {
        char const* name = node.name();
        if (name && std::strcmp(name, "style") == 0) stylesheet.append(node.content());
        return true;
    });
    stylesheet.inlinize(*dom_);
    current_ = false;
    signing_ = 1;
    return true;
}

} // namespace Tavolen::Mail
