/*
 * Reads a heading's level, text, alignment, font and link from JSON and writes them as one element
 * into the block's cell. The parsed settings sit in a ReadOnly that personalised and relinked
 * copies share, while the link is rebuilt for new data. Text is processed with the block's data on
 * output, leniently or not by the flags that prepare stored, so prepare has to run before generate
 * for those flags to count.
 */
#include "responsive/blocks/headingblock.h"
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

// Gives null for a missing object, so the constructors can look up members without checking the
// entry's type first.
JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

} // namespace

HeadingBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json(json), content(version, member(json, "content")), font(member(json, "font"), version) {}

// Held within the tags that exist: 0 becomes 1 and 9 becomes 6.
int HeadingBlock::ReadOnly::size() const {
    if (json.type() != fjson_type_object || !json.contains("size")) return 1;
    std::int64_t level = json.get("size").numeric();
    if (level < 1) return 1;
    if (level > 6) return 6;
    return static_cast<int>(level);
}

std::optional<std::string> HeadingBlock::ReadOnly::align() const {
    JSON::Value value = member(json, "align");
    if (value.type() == fjson_type_null) return std::nullopt;
    return text(value);
}

HeadingBlock::HeadingBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : IndependentBlock(context, json), heading_(std::make_shared<ReadOnly const>(context->version(), json)),
      link_(std::make_shared<LinkContainer const>(context->version(), member(json, "link"), nullptr)) {}

// flags_ is not taken over, so the copy is not lenient until its own prepare is called.
HeadingBlock::HeadingBlock(HeadingBlock const& source, Quillet::Data const* data)
    : IndependentBlock(source, data), heading_(source.heading_),
      link_(std::make_shared<LinkContainer const>(*source.link_, data)) {}

Element::Pointer HeadingBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<HeadingBlock const>(context, json);
}

Element::Pointer HeadingBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<HeadingBlock const>(*this, data);
}

std::shared_ptr<Generator const> HeadingBlock::prepare(Resources* resources, unsigned flags) const {
    // Only the first call stores its flags; a later prepare with others does not change how the
    // text is processed.
    if (!flags_) flags_ = flags;
    return IndependentBlock::prepare(resources, flags);
}

JSON::Value HeadingBlock::json() const {
    NonEmpty copy(Element::json().clone(true));
    // Writes the processed text, not the template, so the JSON of a personalised block holds its
    // final content.
    copy.set("content", heading_->content.process(data(), lenient()));
    JSON::Value link = link_->json();
    if (link.size() != 0) copy.set("link", link);
    JSON::Value out = copy.json();
    if (out.type() != fjson_type_object) out = JSON::Value(fjson_type_object);
    // The level is written even when the entry had no "size", and in its held form: an entry with
    // 9 comes back with 6.
    out.set("size", JSON::Value(heading_->size()));
    NonEmpty rest(out);
    if (auto align = heading_->align()) rest.set("align", *align);
    rest.set("font", member(heading_->json, "font"));
    return rest.json();
}

Element::Pointer HeadingBlock::modifyLink(LinkModifier& modifier) const {
    auto changed = LinkContainer::offer(link_, modifier, nullptr, nullptr);
    // An empty pointer tells the caller that the link was left as it was.
    if (!changed) return {};
    return std::make_shared<HeadingBlock const>(*this, changed);
}

bool HeadingBlock::compile(bool lenient) const {
    // Both are compiled before the results are joined, so a failure in the text does not hide one
    // in the link.
    bool content = heading_->content.compile(lenient);
    bool link = link_->compile(lenient);
    return content && link;
}

void HeadingBlock::generate(Html::Dom::Element& cell) const {
    if (auto align = heading_->align()) {
        cell.attribute("align", align->c_str());
        cell.css("text-align", *align);
    }
    // Level 2 gives "h2".
    std::string name = "h" + std::to_string(heading_->size());
    std::string content = heading_->content.process(data(), lenient());
    if (link_->linked()) {
        Html::Dom::Element anchor = cell.append("a");
        link_->shared().css(anchor);
        link_->attributes(anchor);
        Html::Dom::Element heading = anchor.append(name.c_str(), content.c_str());
        // The font goes on the heading itself in both branches, so it applies inside the anchor,
        // where the link's own css would otherwise be inherited.
        heading_->font.css(heading);
    } else {
        Html::Dom::Element heading = cell.append(name.c_str(), content.c_str());
        heading_->font.css(heading);
    }
}

} // namespace Tavolen::Responsive
