#include "responsive/elements/rawhtml.h"
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include "responsive/elements/domimage.h"
#include "responsive/elements/domlink.h"
#include "responsive/html/hypertext.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

std::shared_ptr<HyperText::DocumentWrapper> RawHtml::wrap(std::string const& html) const {
    try {
        if (version_ < 24) {
            // libxml2 gives no document for an empty text
            if (html.empty()) throw std::runtime_error("failed to parse document");
            Html::Dom::Document document(html.data(), html.size(), "utf-8", false);
            if (!document.valid()) throw std::runtime_error("failed to parse document");
            // the unchanged tree gives its text back as it was (the serialisation would
            // lose top-level text and comments)
            return std::make_shared<HyperText::DomDocumentWrapper>(std::move(document), html);
        }
        if (version_ == 24) return std::make_shared<HyperText::MyHtmlFragmentWrapper>(html);
        return std::make_shared<HyperText::MyHtmlDocumentWrapper>(html);
    } catch (...) {
        return {};
    }
}

std::shared_ptr<RawHtml> RawHtml::modify(Modifier& modifier) const {
    std::shared_ptr<RawHtml> result;
    if (modifier.isImageModifier()) result = modifyImage(dynamic_cast<ImageModifier&>(modifier));
    if (modifier.isLinkModifier()) {
        auto& links = dynamic_cast<LinkModifier&>(modifier);
        std::shared_ptr<RawHtml> changed = result ? result->modifyLink(links) : modifyLink(links);
        if (changed) return changed;
    }
    return result;
}

std::shared_ptr<RawHtml> RawHtml::modifyImage(ImageModifier& modifier) const {
    if (!document_) return {};
    std::shared_ptr<HyperText::DocumentWrapper> copy(document_->clone());
    bool changed = false;
    copy->traverse([&](HyperText::NodeWrapper& node) {
        char const* name = node.name();
        if (!name) return true;
        if (std::strcmp(name, "img") != 0) return true;
        DomImage impl(node);
        Image image(&impl);
        if (image) modifier.replaceImage(image);
        if (impl.changed()) changed = true;
        // the children of an image are not visited
        return false;
    });
    if (!changed) return {};
    return std::make_shared<RawHtml>(version_, std::move(copy));
}

std::shared_ptr<RawHtml> RawHtml::modifyLink(LinkModifier& modifier) const {
    if (!document_) return {};
    std::shared_ptr<HyperText::DocumentWrapper> copy(document_->clone());
    WrappedLinkModifier wrapped(modifier);
    HyperText::DocumentWrapper::Callback links = std::ref(wrapped);
    copy->traverse(links);
    // the anchors inside conditional comments: the HTML between the condition and the
    // closing marker is parsed with the same parser, modified and written back
    copy->traverse([&](HyperText::NodeWrapper& node) {
        if (!node.isComment()) return true;
        std::string inner = node.content();
        if (inner.find(node.endif) == std::string::npos || inner.find(node.conditionEnd) == std::string::npos)
            return true;
        inner.erase(inner.find(node.endif));
        std::size_t close = inner.rfind(node.conditionEnd);
        if (close == std::string::npos) return true;
        inner.erase(0, std::min(inner.size(), close + node.conditionEnd.size()));
        std::shared_ptr<HyperText::DocumentWrapper> tree = wrap(inner);
        // inner HTML that does not parse: the comment stays as it is
        if (!tree) return true;
        tree->traverse(links);
        node.replaceMSContent(tree->html());
        return true;
    });
    if (wrapped.changes() == 0) return {};
    return std::make_shared<RawHtml>(version_, std::move(copy));
}

std::string RawHtml::html() const { return document_ ? document_->html() : std::string(); }

} // namespace Tavolen::Responsive
