#include "responsive/social/followblock.h"
#include "responsive/html/dom.h"
#include "responsive/elements/modifier.h"

namespace Tavolen::Responsive {

FollowBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json) : Icons(version, json) {
    JSON::Value list = json.type() == fjson_type_object ? json.get("platforms") : JSON::Value();
    if (list.type() != fjson_type_object) return;
    list.members([&](char const* name, JSON::Value const& settings) {
        std::unique_ptr<Platform::Base> platform = Platform::Base::create(version, name, settings);
        if (!platform) platform = std::make_unique<Platform::Dummy>(version, name, settings);
        platforms.push_back(std::move(platform));
    });
}

FollowBlock::FollowBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : SocialBlock(context, json), follow_(std::make_shared<ReadOnly const>(context->version(), json)) {
    for (auto const& platform : follow_->platforms) links_.emplace(platform.get(), FollowLink(platform.get()));
}

Element::Pointer FollowBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<FollowBlock const>(context, json);
}

Element::Pointer FollowBlock::personalize(Quillet::Data const* data) const {
    Links links;
    for (auto const& [platform, link] : links_) links.emplace(platform, FollowLink(link, data));
    return std::make_shared<FollowBlock const>(*this, data, std::move(links));
}

Element::Pointer FollowBlock::modifyLink(LinkModifier& modifier) const {
    Links links(links_);
    for (auto const& platform : follow_->platforms) {
        Link link(&links.at(platform.get()), nullptr);
        // only real links (not empty, "#..." or "mailto:..."), as for every block
        if (link) modifier.replaceLink(link);
    }
    return std::make_shared<FollowBlock const>(*this, data(), std::move(links));
}

JSON::Value FollowBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    NonEmpty out(copy);
    out.set("label", follow_->label.process(data(), true));
    copy = out.json();
    JSON::Value list = copy.type() == fjson_type_object ? copy.get("platforms") : JSON::Value();
    if (list.type() != fjson_type_object) return copy;
    for (auto const& platform : follow_->platforms) {
        char const* name = platform->name().c_str();
        JSON::Value attributes = links_.at(platform.get()).attributesValue().clone(true);
        JSON::Value entry = list.get(name);
        if (entry.type() == fjson_type_object) {
            entry.set("attributes", attributes);
        } else {
            JSON::Value object(fjson_type_object);
            object.set("identifier", entry);
            object.set("attributes", attributes);
            list.set(name, object);
        }
    }
    return copy;
}

void FollowBlock::icon(PlatformGenerator const& generator, Html::Dom::Element& cell) const {
    std::string align = follow_->align();
    cell.attribute("align", align.c_str());
    FollowLink const& link = links_.at(generator.platform());
    std::string address = link.url();
    bool boxed = follow_->version >= 26;
    Html::Dom::Element box = boxed ? cell.append("table").append("tr").append("td") : cell;
    Html::Dom::Element img = [&] {
        if (address.empty()) return box.append("img");
        Html::Dom::Element anchor = box.append("a");
        anchor.attribute("href", address.c_str());
        link.attributes([&](char const* name, char const* value) {
            if (value) anchor.attribute(name, value);
        });
        return anchor.append("img");
    }();
    generator.picture(img);
    if (boxed) {
        box.css("padding-top", "5px");
        box.css("padding-right", "5px");
        box.css("padding-bottom", "5px");
    } else {
        img.css("margin-right", "5px");
        img.css("margin-top", "5px");
        img.css("margin-bottom", "5px");
    }
}

} // namespace Tavolen::Responsive
