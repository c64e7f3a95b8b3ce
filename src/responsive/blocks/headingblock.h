#pragma once
// The heading block: one h1 to h6 with a personalised text, aligned in the block's cell,
// inside an anchor when its link gives an address.
#include <memory>
#include <optional>
#include <string>
#include "responsive/elements/element.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class HeadingBlock : public IndependentBlock {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // the level: 1 without "size", else its number held within 1 to 6
        int size() const;
        // the "align" text, or nothing
        std::optional<std::string> align() const;

        JSON::Value json;
        Template content;
        Font font;
    };

    HeadingBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    HeadingBlock(HeadingBlock const& source, Quillet::Data const* data);
    HeadingBlock(HeadingBlock const& source, std::shared_ptr<LinkContainer const> link)
        : IndependentBlock(source, source.data()), heading_(source.heading_), link_(std::move(link)) {}

    char const* type() const override { return "heading"; }
    JSON::Value json() const override;
    // the link without a label, no rules of its own
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override;
    // the heading element, inside an anchor when linked; the font on the heading
    void generate(Html::Dom::Element& cell) const override;

    ReadOnly const& heading() const { return *heading_; }
    LinkContainer const& link() const { return *link_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    bool lenient() const { return flags_ && (*flags_ & Flags::lenient); }

    std::shared_ptr<ReadOnly const> heading_;
    std::shared_ptr<LinkContainer const> link_;
    // the flags of the first rendering
    mutable std::optional<unsigned> flags_;
};

} // namespace Tavolen::Responsive
