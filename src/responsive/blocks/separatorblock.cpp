/*
 * Draws a rule as the top border of a table cell that holds nothing but a non-breaking space.
 * generate takes the width from available and reads colour, style and height from the stored entry
 * only when it writes, filling in defaults. The entry is read-only and shared with personalised
 * copies, as no value here is processed as a template.
 */
#include "responsive/blocks/separatorblock.h"
#include <new>
#include <string>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

// a member as text; a missing or null member gives the default
std::string textOr(JSON::Value const& json, char const* name, char const* fallback) {
    // Only null takes the fallback; an empty string counts as a value and is passed on.
    JSON::Value value = json.get(name);
    return value.type() == fjson_type_null ? std::string(fallback) : value.str();
}

} // namespace

SeparatorBlock::SeparatorBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : IndependentBlock(context, json), separator_(std::make_shared<ReadOnly const>(json)) {}

Element::Pointer SeparatorBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<SeparatorBlock const>(context, json);
}

Element::Pointer SeparatorBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<SeparatorBlock const>(*this, data);
}

std::int32_t SeparatorBlock::available() const {
    auto const& block = settings();
    // Worked out in 64 bits so that the subtractions cannot overflow: 600 with margins of 10 and
    // paddings of 20 on both sides gives 540. Margins wider than the context give a negative
    // width, which is kept.
    std::int64_t width = std::int64_t(context().width()) - block.margin.left - block.margin.right -
                         block.padding.left - block.padding.right;
    if (width < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(width);
}

void SeparatorBlock::generate(Html::Dom::Element& cell) const {
    std::string width = std::to_string(available());
    JSON::Value const& json = separator_->json;

    Html::Dom::Element table = cell.append("table");
    table.css("margin", "0 auto");
    table.addClass("fluid-separator");
    table.attribute("width", width.c_str());

    Html::Dom::Element rule = table.append("tr").append("td");
    // An entity reference node, because in a plain text node the ampersand would be escaped on
    // output. Once added, the node belongs to the tree.
    xmlNode* space = XML::newReference(rule.node()->doc, reinterpret_cast<xmlChar const*>("&nbsp;"));
    if (!space) throw std::bad_alloc();
    XML::addChild(rule.node(), space);
    rule.addClass("separator");
    {
        // a handle of its own, so that the style is written before the attributes: an
        // attribute "style" then replaces it, as the order asks
        Html::Dom::Element styled{Html::Dom::Node(rule.node())};
        styled.css("width", width + "px!important");
        styled.css("border-top-color", textOr(json, "color", "#cccccc"));
        styled.css("border-top-style", textOr(json, "style", "solid"));
        // The 4 stands in only for an absent "height"; a member that is present goes through
        // numeric(), even a null one.
        std::int64_t thickness = json.type() == fjson_type_object && json.contains("height") ? json.get("height").numeric() : 4;
        styled.css("border-top-width", std::to_string(thickness) + "px");
        // Comes after the defaults, so that the entry's own css is applied on top of them.
        separator_->properties.css(styled);
    }
    separator_->properties.attributes(rule);
}

} // namespace Tavolen::Responsive
