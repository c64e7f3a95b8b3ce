#pragma once
// The separator block: a horizontal rule across the width available to the block, drawn
// as the top border of a one-cell table.
#include <memory>
#include "responsive/elements/element.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class SeparatorBlock : public IndependentBlock {
public:
    class ReadOnly {
    public:
        explicit ReadOnly(JSON::Value const& json) : json(json), properties(json) {}
        virtual ~ReadOnly() = default;

        // the entry itself: "color", "style" and "height" are read when the rule is written
        JSON::Value json;
        // "css" and "attributes" of the rule's cell
        AdvancedProperties properties;
    };

    SeparatorBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    SeparatorBlock(SeparatorBlock const& source, Quillet::Data const* data)
        : IndependentBlock(source, data), separator_(source.separator_) {}

    char const* type() const override { return "separator"; }
    Pointer personalize(Quillet::Data const* data) const override;
    // a centred table as wide as the available width, one cell with the rule as its top
    // border ("color" #cccccc, "style" solid, "height" 4 pixels by default)
    void generate(Html::Dom::Element& cell) const override;

    // the context's width less the block's margins and paddings
    std::int32_t available() const;
    ReadOnly const& separator() const { return *separator_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> separator_;
};

} // namespace Tavolen::Responsive
