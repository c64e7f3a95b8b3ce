#include "responsive/blocks/spacerblock.h"
#include <climits>
#include <string>
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

std::int32_t readHeight(JSON::Value const& json) {
    if (json.type() != fjson_type_object || !json.contains("height")) return 50;
    std::int64_t height = json.get("height").numeric();
    // held within 32 bits rather than wrapped into an unrelated height
    if (height > INT32_MAX) return INT32_MAX;
    if (height < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(height);
}

} // namespace

SpacerBlock::ReadOnly::ReadOnly(JSON::Value const& json) : height(readHeight(json)), properties(json) {}

SpacerBlock::SpacerBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : IndependentBlock(context, json), spacer_(std::make_shared<ReadOnly const>(json)) {}

Element::Pointer SpacerBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<SpacerBlock const>(context, json);
}

Element::Pointer SpacerBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<SpacerBlock const>(*this, data);
}

void SpacerBlock::generate(Html::Dom::Element& cell) const {
    Html::Dom::Element table = cell.append("table");
    table.attribute("class", "spacer");
    Html::Dom::Element space = table.append("tr").append("td", " ");
    {
        // each style change is written when its handle lets go, so the order below holds
        // also for an attribute "style": the CSS that follows is merged into it
        Html::Dom::Element styled{Html::Dom::Node(space.node())};
        styled.css("font-size", "0");
        styled.css("line-height", "0");
    }
    space.attribute("height", std::to_string(spacer_->height).c_str());
    spacer_->properties.attributes(space);
    Html::Dom::Element styled{Html::Dom::Node(space.node())};
    spacer_->properties.css(styled);
}

} // namespace Tavolen::Responsive
