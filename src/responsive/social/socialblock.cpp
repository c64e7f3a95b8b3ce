#include "responsive/social/socialblock.h"
#include <cmath>
#include <functional>
#include <stdexcept>
#include "responsive/html/dom.h"
#include "responsive/blocks/imageblock.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// a member's text (a string as it is, another value as JSON text); the fallback when the
// member is missing or null
std::string textOr(JSON::Value const& value, char const* fallback) {
    if (value.type() == fjson_type_null) return fallback;
    char const* text = value.c_str();
    return text ? text : fallback;
}

} // namespace

// --- Icons

SocialBlock::Icons::Icons(Version const& version, JSON::Value const& json)
    : json(json), version(version), font(member(json, "font"), this->version), label(version, member(json, "label")) {}

std::string SocialBlock::Icons::align() const { return textOr(member(json, "align"), "left"); }

std::string SocialBlock::Icons::iconType() const { return textOr(member(member(json, "icon"), "type"), "rounded"); }

std::uint64_t SocialBlock::Icons::size() const {
    JSON::Value icon = member(json, "icon");
    if (icon.type() != fjson_type_object || !icon.contains("size")) return 32;
    JSON::Value size = icon.get("size");
    switch (size.type()) {
    case fjson_type_int: return static_cast<std::uint64_t>(size.numeric());
    case fjson_type_boolean: return size.boolean() ? 1 : 0;
    case fjson_type_double: {
        double value = std::trunc(size.floating());
        // truncated; negative values read unsigned like negative integers
        if (std::isnan(value)) return 0;
        if (value >= 18446744073709551615.0) return UINT64_MAX;
        if (value < 0) return value <= -9223372036854775808.0 ? 0x8000000000000000ull
                                                              : static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        return static_cast<std::uint64_t>(value);
    }
    case fjson_type_string: {
        std::uint64_t value = 0;
        for (char c : size.str()) {
            if (c < '0' || c > '9') break;
            std::uint64_t next = value * 10 + std::uint64_t(c - '0');
            value = next / 10 == value ? next : UINT64_MAX;
        }
        return value;
    }
    default: return 0;
    }
}

// --- SocialBlock

std::int64_t SocialBlock::available() const {
    auto const& block = settings();
    return std::int64_t(context().width()) - block.margin.left - block.margin.right - block.padding.left -
           block.padding.right;
}

std::uint64_t SocialBlock::perRow() const {
    // a negative width counts as no limit; the divisor and the result stay above 0 for
    // every size, so rows always advance
    std::uint64_t width = static_cast<std::uint64_t>(available());
    std::uint64_t step = icons().size() + 5;
    std::uint64_t row = width / (step == 0 ? 1 : step);
    return row == 0 ? 1 : row;
}

std::shared_ptr<Generator const> SocialBlock::prepare(Resources* resources, unsigned flags) const {
    auto generator = std::make_shared<IconGenerator>(flags, this);
    for (auto const& platform : icons().platforms) {
        auto icon = std::make_shared<PlatformGenerator>(this, platform.get(), flags);
        if (icon->embed() && resources) icon->initEmbed(resources);
        generator->generators.push_back(std::move(icon));
    }
    return generator;
}

// --- PlatformGenerator

SocialBlock::PlatformGenerator::PlatformGenerator(SocialBlock const* block, Platform::Base const* platform,
                                                  unsigned flags)
    : block_(block), platform_(platform), embed_((flags & (Flags::trackingImage | Flags::web)) == Flags::trackingImage),
      lenient_(flags & Flags::lenient), icon_(platform->icon(block->icons().iconType().c_str())),
      prefix_(block->prefix()) {
    // the same address gives the same identifier, so one part per icon across blocks
    if (embed_) contentId_.emplace(static_cast<std::uint64_t>(std::hash<std::string>{}(icon_)));
}

void SocialBlock::PlatformGenerator::initEmbed(Resources* resources) {
    auto self = shared_from_this();
    resources->raw(icon_.c_str(), [self](std::shared_ptr<Resource const> const& resource) {
        if (!resource) throw std::runtime_error(self->prefix_ + "Unable to retrieve image " + self->icon_);
        self->resource_ = resource;
    });
}

void SocialBlock::PlatformGenerator::generate(Html::Dom::Element& cell) const { block_->icon(*this, cell); }

void SocialBlock::PlatformGenerator::picture(Html::Dom::Element& img) const {
    std::string size = std::to_string(block_->icons().size());
    img.attribute("src", embed_ ? contentId_->url().c_str() : icon_.c_str());
    img.css("width", size + "px");
    img.css("height", "auto");
    img.attribute("width", size.c_str());
    img.attribute("alt", platform_->alt());
}

// --- IconGenerator

void SocialBlock::IconGenerator::prepare(MessageParts& mime) const {
    for (auto const& icon : generators) {
        if (!icon->embed()) continue;
        if (icon->resource()) embedPicture(mime, *icon->contentId(), *icon->resource());
        else if (!icon->lenient()) throw std::runtime_error(block_->prefix() + std::string("Unable to retrieve image ") + icon->icon());
    }
}

void SocialBlock::IconGenerator::container(Html::Dom::Element& cell) const {
    BlockGenerator::container(cell);
    std::string align = block_->icons().align();
    cell.css("text-align", align);
    cell.attribute("align", align.c_str());
}

void SocialBlock::IconGenerator::generate(Html::Dom::Element& parent) const {
    auto const& icons = block_->icons();
    std::string align = icons.align();
    Html::Dom::Element table = parent.append("table");
    table.addClass("socialmedia");
    table.css("text-align", align);
    table.attribute("align", align.c_str());

    std::string label = icons.label.process(block_->data(), flags() & Flags::lenient);
    Html::Dom::Element labelCell = table.append("tr").append("td", label.c_str());
    std::uint64_t perRow = block_->perRow();
    std::uint64_t count = generators.size();
    labelCell.attribute("colspan", std::to_string(perRow < count ? perRow : count).c_str());
    icons.font.css(labelCell);

    Html::Dom::Element row = table.append("tr");
    for (std::uint64_t k = 1; k <= count; ++k) {
        Html::Dom::Element cell = row.append("td");
        generators[k - 1]->generate(cell);
        if (k < count && k % perRow == 0) row = table.append("tr");
    }
}

} // namespace Tavolen::Responsive
