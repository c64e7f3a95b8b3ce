/*
 * Turns the JSON of a link entry into an anchor with a personalised label. The constructor reads
 * the entry once into a read-only part that copies share, while a personalised copy gets a link
 * container of its own built with the data. prepare records the flags of the first rendering, and
 * json and generate then process the label by them, so their strictness depends on whether prepare
 * has run on this very object.
 */
#include "responsive/blocks/linkblock.h"
#include "responsive/html/dom.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

} // namespace

LinkBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json(json), label(version, member(json, "label")), anchor(json),
      rules(version, member(member(json, "rewrite"), "links")), font(member(json, "font"), version) {}

LinkBlock::LinkBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : IndependentBlock(context, json), linkBlock_(std::make_shared<ReadOnly const>(context->version(), json)),
      link_(std::make_shared<LinkContainer const>(context->version(), member(json, "link"), nullptr)) {}

LinkBlock::LinkBlock(LinkBlock const& source, Quillet::Data const* data)
    : IndependentBlock(source, data), linkBlock_(source.linkBlock_),
      link_(std::make_shared<LinkContainer const>(*source.link_, data)) {}

Element::Pointer LinkBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<LinkBlock const>(context, json);
}

Element::Pointer LinkBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<LinkBlock const>(*this, data);
}

// False until prepare has run, as no flags are stored yet. Copies start that way too, since
// neither copying constructor takes over flags_.
bool LinkBlock::lenient() const { return flags_ && (*flags_ & Flags::lenient); }

std::shared_ptr<Generator const> LinkBlock::prepare(Resources* resources, unsigned flags) const {
    // Only the first call stores its flags; a later rendering with other flags leaves the label's
    // leniency unchanged.
    if (!flags_) flags_ = flags;
    return IndependentBlock::prepare(resources, flags);
}

JSON::Value LinkBlock::json() const {
    // A deep copy, because the set calls below would otherwise write into the JSON the element
    // keeps.
    NonEmpty copy(Element::json().clone(true));
    copy.set("label", linkBlock_->label.process(data(), lenient()));
    copy.set("link", link_->json());
    return copy.json();
}

Element::Pointer LinkBlock::modifyLink(LinkModifier& modifier) const {
    // Lenient whatever flags are stored. An empty pointer as the result tells the caller that the
    // link stayed as it was.
    std::string label = linkBlock_->label.process(data(), true);
    auto changed = LinkContainer::offer(link_, modifier, label.c_str(), &linkBlock_->rules);
    if (!changed) return {};
    return std::make_shared<LinkBlock const>(*this, changed);
}

bool LinkBlock::compile(bool lenient) const {
    // Results are gathered instead of returned at the first failure, so one bad template does not
    // leave the later ones uncompiled. Rule parameters that are compiled already are skipped.
    bool ok = linkBlock_->label.compile(lenient);
    for (auto const& rule : linkBlock_->rules.list()) {
        for (auto const& param : rule.params()) {
            if (!param.second.compiled() && !param.second.compile(lenient)) ok = false;
        }
    }
    if (!link_->compile(lenient)) ok = false;
    return ok;
}

void LinkBlock::generate(Html::Dom::Element& cell) const {
    auto const& settings = *linkBlock_;
    JSON::Value align = member(settings.json, "align");
    // A missing "align" and a null one both arrive as null here and give "left".
    std::string alignment = align.type() == fjson_type_null ? std::string("left") : text(align);
    cell.attribute("align", alignment.c_str());
    cell.css("text-align", alignment);

    std::string label = settings.label.process(data(), lenient());
    Html::Dom::Element anchor = cell.append("a", label.c_str());
    link_->shared().css(anchor);
    link_->attributes(anchor);
    settings.font.css(anchor);
    settings.anchor.attributes(anchor);
    settings.anchor.css(anchor);
}

} // namespace Tavolen::Responsive
