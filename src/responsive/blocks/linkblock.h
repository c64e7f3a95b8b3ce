#pragma once
// The link block (also "unsubscribe" and "webversion"): a plain anchor with a label,
// aligned in the block's cell.
#include <memory>
#include <optional>
#include "responsive/elements/element.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class LinkBlock : public IndependentBlock {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        JSON::Value json;
        Template label;
        // "css" and "attributes" of the anchor
        AdvancedProperties anchor;
        LinkSettings rules;
        Font font;
    };

    LinkBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    LinkBlock(LinkBlock const& source, Quillet::Data const* data);
    LinkBlock(LinkBlock const& source, std::shared_ptr<LinkContainer const> link)
        : IndependentBlock(source, source.data()), linkBlock_(source.linkBlock_), link_(std::move(link)) {}

    char const* type() const override { return "link"; }
    // the label lenient only when the first rendering was lenient
    JSON::Value json() const override;
    // the modifier, then the block's own rules
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override;
    // "align" (default "left") on the cell, the anchor with the label in it
    void generate(Html::Dom::Element& cell) const override;

    ReadOnly const& linkBlock() const { return *linkBlock_; }
    LinkContainer const& link() const { return *link_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    bool lenient() const;

    std::shared_ptr<ReadOnly const> linkBlock_;
    std::shared_ptr<LinkContainer const> link_;
    // the flags of the first rendering
    mutable std::optional<unsigned> flags_;
};

} // namespace Tavolen::Responsive
