#include "responsive/social/shareblock.h"
#include "responsive/html/dom.h"
#include "responsive/blocks/imageblock.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

} // namespace

ShareBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : Icons(version, json), description(version, member(json, "description")) {
    JSON::Value list = member(json, "platforms");
    if (list.type() != fjson_type_array) return;
    for (std::size_t i = 0; i < list.size(); ++i) {
        JSON::Value name = list.get(int(i));
        if (name.type() != fjson_type_string) continue;
        std::string text = name.str();
        JSON::Value settings = member(json, text.c_str());
        std::unique_ptr<Platform::Base> platform = Platform::Base::create(version, text.c_str(), settings);
        if (!platform) platform = std::make_unique<Platform::Dummy>(version, text.c_str(), settings);
        platforms.push_back(std::move(platform));
    }
}

ShareBlock::ShareBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : SocialBlock(context, json), share_(std::make_shared<ReadOnly const>(context->version(), json)),
      // the block's "link" whatever its value, else the block object itself
      container_(std::make_shared<LinkContainer const>(
          context->version(), json.type() == fjson_type_object && json.contains("link") ? json.get("link") : json,
          nullptr)) {
    for (auto const& platform : share_->platforms) {
        links_.emplace(platform.get(), ShareLink(platform.get(), container_.get(), &share_->description));
    }
}

ShareBlock::ShareBlock(ShareBlock const& source, Quillet::Data const* data, std::shared_ptr<LinkContainer const> links)
    : SocialBlock(source, data), share_(source.share_), container_(std::move(links)) {
    for (auto const& [platform, link] : source.links_) links_.emplace(platform, ShareLink(link, container_.get(), data));
}

Element::Pointer ShareBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<ShareBlock const>(context, json);
}

Element::Pointer ShareBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<ShareBlock const>(*this, data, std::make_shared<LinkContainer const>(*container_, data));
}

Element::Pointer ShareBlock::modifyLink(LinkModifier& modifier) const {
    auto block = std::make_shared<ShareBlock>(*this, data(), LinkContainer::modifiable(*container_));
    for (auto const& platform : share_->platforms) {
        Link link(&block->links_.at(platform.get()), nullptr);
        // only real links (not empty, "#..." or "mailto:..."), as for every block
        if (link) modifier.replaceLink(link);
    }
    return block;
}

JSON::Value ShareBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    NonEmpty out(copy);
    out.set("label", share_->label.process(data(), true));
    out.set("description", share_->description.process(data(), true));
    copy = out.json();
    if (copy.type() != fjson_type_object) return copy;
    JSON::Value reference = member(member(copy, "link"), "attributes");
    for (auto const& platform : share_->platforms) {
        char const* name = platform->name().c_str();
        JSON::Value changed = ModifiedAttributes(reference, links_.at(platform.get()).attributesValue()).clone(true);
        JSON::Value entry = copy.get(name);
        bool object = entry.type() == fjson_type_object;
        if (changed.size() != 0) {
            if (object) {
                entry.set("attributes", changed);
            } else {
                JSON::Value fresh(fjson_type_object);
                fresh.set("attributes", changed);
                copy.set(name, fresh);
            }
        } else if (object) {
            entry.unset("attributes");
        }
    }
    return copy;
}

void ShareBlock::icon(PlatformGenerator const& generator, Html::Dom::Element& cell) const {
    std::string align = share_->align();
    cell.attribute("align", align.c_str());
    ShareLink const& link = links_.at(generator.platform());
    Html::Dom::Element anchor = cell.append("a");
    anchor.attribute("href", link.url());
    link.attributes([&](char const* name, char const* value) {
        if (value) anchor.attribute(name, value);
    });
    Html::Dom::Element img = anchor.append("img");
    generator.picture(img);
    img.css("margin-right", "5px");
    img.css("margin-top", "5px");
    img.css("margin-bottom", "5px");
}

} // namespace Tavolen::Responsive
