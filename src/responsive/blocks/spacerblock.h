#pragma once
// The spacer block: empty vertical space of a given height.
#include <cstdint>
#include <memory>
#include "responsive/elements/element.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class SpacerBlock : public IndependentBlock {
public:
    class ReadOnly {
    public:
        explicit ReadOnly(JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // pixels; 50 without a "height" member, 0 for a null one, negative values kept
        std::int32_t height;
        // "css" and "attributes" of the space's cell
        AdvancedProperties properties;
    };

    SpacerBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    SpacerBlock(SpacerBlock const& source, Quillet::Data const* data)
        : IndependentBlock(source, data), spacer_(source.spacer_) {}

    char const* type() const override { return "spacer"; }
    Pointer personalize(Quillet::Data const* data) const override;
    // a table of class "spacer" with one cell of the height holding one blank
    void generate(Html::Dom::Element& cell) const override;

    ReadOnly const& spacer() const { return *spacer_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> spacer_;
};

} // namespace Tavolen::Responsive
