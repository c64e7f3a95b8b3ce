/*
 * Renders a button as a nested HTML table, with the layout chosen by the document version. The
 * settings parsed from the JSON sit in one ReadOnly object that all copies of a block share;
 * personalizing or modifying a block makes a new one that differs in its data or link. The label
 * is a template and is resolved with the block's data only when output or JSON is asked for. Above
 * version 20 the generator leaves the row and the outer cell to BlockGenerator, while older
 * documents get both built here.
 */
#include "responsive/blocks/buttonblock.h"
#include <cstdio>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

// Gives a null value instead of failing when json is not an object, so calls can be nested:
// without "rewrite", rulesOf() simply ends up with null.
JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

JSON::Value rulesOf(JSON::Value const& json) { return member(member(json, "rewrite"), "links"); }

JSON::Value fontOf(JSON::Value const& block) {
    JSON::Value font = member(block, "font");
    // A "color" that is present but null counts as missing and is replaced too.
    if (member(font, "color").type() != fjson_type_null) return font;
    // This new object is not attached to the block, so in this case the default colour does not
    // appear in the block's JSON.
    if (font.type() != fjson_type_object) font = JSON::Value(fjson_type_object);
    font.set("color", JSON::Value("#ffffff"));
    return font;
}

void comment(Html::Dom::Element& parent, char const* text) {
    XML::addChild(parent.node(), XML::newDocComment(parent.node()->doc, reinterpret_cast<xmlChar const*>(text)));
}

} // namespace

ButtonBlock::ButtonSize::ButtonSize(JSON::Value const& json) : Paddings(json) {
    // Any other type gets the default, including the size names of older documents: "large" yields
    // 10 pixels at top and bottom, while 5 is left to Paddings.
    if (json.type() != fjson_type_int && json.type() != fjson_type_object) top = bottom = 10;
}

ButtonBlock::ButtonFont::ButtonFont(JSON::Value const& block, Version const& version) : Font(fontOf(block), version) {}

// The version is kept as a reference, so the Version passed in must outlive this object and every
// block copy that shares it.
ButtonBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json(json), version(version), label(version, member(json, "label")), rules(version, rulesOf(json)),
      buttonSize(member(json, "size")), cell(json), font(json, version) {}

std::string ButtonBlock::ReadOnly::size() const {
    JSON::Value value = member(json, "size");
    return value.type() == fjson_type_null ? std::string("small") : text(value);
}

std::string ButtonBlock::ReadOnly::color() const {
    JSON::Value value = member(json, "color");
    if (value.type() == fjson_type_null) return "#2ba6cb";
    std::string name = text(value);
    // In version 15 "red" becomes "#c60f13"; from version 16 on it stays "red". The default above
    // applies to every version.
    if (version.value() > 15) return name;
    static char const* const names[][2] = {
        {"blue", "#2ba6cb"}, {"red", "#c60f13"}, {"gray", "#e9e9e9"}, {"grey", "#e9e9e9"}, {"green", "#5da423"}};
    for (auto const& entry : names) {
        if (name == entry[0]) return entry[1];
    }
    // Names outside the table, hex values and other spellings such as "Red" pass through
    // unchanged.
    return name;
}

std::optional<std::string> ButtonBlock::ReadOnly::corners() const {
    JSON::Value value = member(json, "corners");
    if (value.type() == fjson_type_null) return std::nullopt;
    return text(value);
}

ButtonBlock::ButtonBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Block(context, json), button_(std::make_shared<ReadOnly const>(context->version(), json)),
      link_(std::make_shared<LinkContainer const>(context->version(), member(json, "link"), nullptr)) {}

// The parsed settings are shared with the source; only the link is rebuilt, because its contents
// depend on the data.
ButtonBlock::ButtonBlock(ButtonBlock const& source, Quillet::Data const* data)
    : Block(source, data), button_(source.button_), link_(std::make_shared<LinkContainer const>(*source.link_, data)) {}

Element::Pointer ButtonBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<ButtonBlock const>(context, json);
}

Element::Pointer ButtonBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<ButtonBlock const>(*this, data);
}

JSON::Value ButtonBlock::json() const {
    // The deep copy keeps the resolved label and link out of the JSON that this block still holds.
    NonEmpty copy(Element::json().clone(true));
    copy.set("label", button_->label.process(data(), true));
    copy.set("link", link_->json());
    return copy.json();
}

Element::Pointer ButtonBlock::modifyLink(LinkModifier& modifier) const {
    // The label is resolved first because the modifier is offered the link together with its
    // visible text. An empty result means that the link was not changed, and no new block is made.
    std::string label = button_->label.process(data(), true);
    auto changed = LinkContainer::offer(link_, modifier, label.c_str(), &button_->rules);
    if (!changed) return {};
    return std::make_shared<ButtonBlock const>(*this, changed);
}

std::shared_ptr<Generator const> ButtonBlock::prepare(Resources*, unsigned flags) const {
    return std::make_shared<ButtonGenerator const>(flags, this);
}

bool ButtonBlock::compile(bool lenient) const {
    // Both results are taken before they are combined; a direct && would skip compiling the link
    // whenever the label fails.
    bool label = button_->label.compile(lenient);
    bool link = link_->compile(lenient);
    return label && link;
}

// --- ButtonGenerator

void ButtonBlock::ButtonGenerator::row(Html::Dom::Element& table) const {
    if (block_->version().value() > 20) return BlockGenerator::row(table);
    Html::Dom::Element wrapper = table.append("tr").append("td");
    wrapper.attribute("class", "wrapper last");
    Html::Dom::Element columns = wrapper.append("table");
    columns.attribute("class", "twelve columns");
    visibility(columns);

    Html::Dom::Element line = columns.append("tr");
    Html::Dom::Element content = line.append("td");
    auto const& settings = block_->settings();
    // The width left for the content: with a context of 600, side margins of 10 and side paddings
    // of 5 it is 600 - 10 - 10 - 5 - 5 = 570. Widening to 64 bits first keeps the subtraction from
    // overflowing.
    long long width = static_cast<long long>(block_->context().width()) - settings.margin.left -
                      settings.margin.right - settings.padding.left - settings.padding.right;
    char text[32];
    std::snprintf(text, sizeof text, "%lld", width);
    content.attribute("width", text);
    container(content);

    // Outlook skips everything up to the closing endif, so it does not see the expander cell.
    // Other clients read the two markers as plain comments and show the cell.
    comment(line, "[if !mso]><!-- ");
    line.append("td").attribute("class", "expander");
    comment(line, "<![endif]");

    generate(content);
}

void ButtonBlock::ButtonGenerator::container(Html::Dom::Element& cell) const {
    if (block_->version().value() > 20) return BlockGenerator::container(cell);
    // The block's padding is not written here. Versions 19 and 20 put it on the button's own cell
    // in generate(), and for older ones it only narrows the width computed in row().
    block_->shared().background.css(cell);
    auto const& settings = block_->settings();
    settings.margin.css(cell);
    settings.container.css(cell);
    settings.container.attributes(cell);
}

void ButtonBlock::ButtonGenerator::generate(Html::Dom::Element& content) const {
    auto const& button = block_->button();
    std::uint64_t version = block_->version().value();
    bool lenient = flags() & Flags::lenient;
    bool linked = block_->link().linked();

    if (version == 19 || version == 20) {
        // These versions carry the block's padding on the button cell further down, so the sides
        // are blanked on the outer cell. This has to come after container() has styled that cell,
        // which is the order row() keeps.
        for (char const* side : {"padding-top", "padding-bottom", "padding-left", "padding-right"}) content.css(side, "");
    }

    Html::Dom::Element table = content.append("table");
    auto const& visibility = block_->visibility();
    if (visibility.device == 1) table.addClass("hide-for-small");
    else if (visibility.device == 2) {
        // A null class name means that there is nothing to add.
        if (char const* name = visibility.classname(block_->context())) table.addClass(name);
    }
    if (auto corners = button.corners()) table.addClass(*corners);

    Html::Dom::Element cell = table.append("tr").append("td");
    if (linked) {
        // Above version 20 the custom attributes of a linked button go only on the anchor; up to
        // version 20 both the cell and the anchor get them. The custom styles go on the cell in
        // every version.
        if (version <= 20) button.cell.attributes(cell);
        button.cell.css(cell);
    } else {
        // Without a link the label is the cell's own content, so the font goes on the cell as
        // well.
        cell.content(button.label.process(block_->data(), lenient).c_str());
        button.font.css(cell);
        button.cell.attributes(cell);
        button.cell.css(cell);
    }

    // The spacing comes from a different place in each range: above 20 from "size", for 19 and 20
    // from the block's padding, and before that from a class named after the size.
    if (version > 20) {
        table.addClass("button");
        button.buttonSize.css(cell);
        cell.attribute("align", "center");
    } else if (version >= 19) {
        table.addClass("button");
        block_->settings().padding.css(cell);
    } else {
        std::string size = button.size();
        // "small" becomes "small-button", while "button" is kept as it is and does not turn into
        // "button-button".
        table.addClass(size == "button" ? size : size + "-button");
    }

    std::string color = button.color();
    cell.css("background", color);
    // The attribute repeats the colour for mail clients that ignore the CSS background.
    if (version > 20) cell.attribute("bgcolor", color.c_str());

    if (linked) {
        std::string label = button.label.process(block_->data(), lenient);
        Html::Dom::Element anchor = cell.append("a", label.c_str());
        block_->link().shared().css(anchor);
        block_->link().attributes(anchor);
        // Clients give anchors a colour of their own instead of inheriting the cell's, so the font
        // has to be set on the anchor itself.
        button.font.css(anchor);
        button.cell.attributes(anchor);
    }
}

} // namespace Tavolen::Responsive
