#pragma once
// The parsed HTML of a raw document. Immutable once made: modifying operations work on a
// clone of the tree and return a new object, or nothing when nothing changed, so one
// RawHtml is shared by every document copy that did not change it.
#include <cstdint>
#include <memory>
#include <string>

namespace Tavolen::Responsive {

class Modifier;
class ImageModifier;
class LinkModifier;

namespace HyperText {
class DocumentWrapper;
}

class RawHtml {
public:
    explicit RawHtml(std::uint64_t version) : version_(version) {}
    RawHtml(std::uint64_t version, std::shared_ptr<HyperText::DocumentWrapper> document)
        : version_(version), document_(std::move(document)) {}
    virtual ~RawHtml() = default;

    // Parses the text with the parser of the version: libxml2 below 24 (no implied
    // elements), the HTML5 tree from 24 on, both as fragments. Empty on any failure.
    std::shared_ptr<HyperText::DocumentWrapper> wrap(std::string const& html) const;

    // image modifiers on every img element, then link modifiers on every anchor (those
    // inside conditional comments included); empty when nothing changed
    std::shared_ptr<RawHtml> modify(Modifier& modifier) const;
    std::shared_ptr<RawHtml> modifyImage(ImageModifier& modifier) const;
    std::shared_ptr<RawHtml> modifyLink(LinkModifier& modifier) const;

    // the tree written as HTML; empty without a tree
    std::string html() const;

    std::uint64_t version() const { return version_; }
    std::shared_ptr<HyperText::DocumentWrapper> const& document() const { return document_; }
    void document(std::shared_ptr<HyperText::DocumentWrapper> document) { document_ = std::move(document); }

private:
    std::uint64_t version_;
    std::shared_ptr<HyperText::DocumentWrapper> document_;
};

} // namespace Tavolen::Responsive
