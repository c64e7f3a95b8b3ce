/*
 * Turns an image entry into an img whose width is worked out from the settings, the room in the
 * context and the picture's natural size. ImageBlock::prepare creates the generator and asks the
 * resources for either the whole picture or just its dimensions; the answer comes back through
 * resource or dimension, which both end in setImageDimensions. The generator's prepare then embeds
 * the picture where needed, and generate writes the cell with the width found. Those answers must
 * be in before generate runs, or the width is still the one from the settings.
 */
#include "responsive/blocks/imageblock.h"
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include "dynamic/image.h"
#include "mail/message.h"
#include "responsive/html/dom.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

namespace {

// Null for anything that is no object, which lets nested lookups such as "img" then "css" run
// through missing levels.
JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// the member's text: a string as it is, another value as JSON text, nothing for null
bool textOf(JSON::Value const& json, char const* name, std::string& out) {
    JSON::Value value = member(json, name);
    char const* text = value.type() == fjson_type_null ? nullptr : value.c_str();
    if (!text) return false;
    out = text;
    return true;
}

// the leading decimal integer (white space and one sign allowed), held within 32 bits;
// nothing when there are no digits
bool leadingInteger(std::string const& text, std::int64_t& out) {
    std::size_t at = 0;
    while (at < text.size() && std::strchr(" \t\r\n\f\v", text[at]) && text[at]) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        digits = true;
        // Further digits are read but no longer added once the value has reached the limit. The
        // largest value that still grows is 2147483646, so the result stays far within 64 bits.
        if (value < INT32_MAX) value = value * 10 + (text[at] - '0');
    }
    if (value > INT32_MAX) value = INT32_MAX;
    // The value is at most 2147483647 here, so its negative fits in 32 bits as well.
    out = negative ? -value : value;
    return digits;
}

// "300px" gives 300, while "300" and "50%" give 0, which the callers take as no pixel size.
std::int32_t pixels(JSON::Value const& json, char const* name) {
    std::string text;
    if (!textOf(json, name, text) || text.find("px") == std::string::npos) return 0;
    std::int64_t value = 0;
    leadingInteger(text, value);
    return static_cast<std::int32_t>(value);
}

} // namespace

// The identifier decides whether a picture is already in the message, so one used by several
// blocks is attached once.
void embedPicture(MessageParts& mime, Mime::ContentID const& id, Resource const& resource) {
    for (Mime::Object* part : mime.embedded()) {
        try {
            if (Mail::Embedded(part).id().value() == id.value()) return;
        } catch (std::exception const&) {
            // a part without a readable identifier is no match
        }
    }
    // The part is made from a copy held by the message parts, so its bytes do not hang on the
    // lifetime of the resource.
    mime.buffers.emplace_back(resource.data(), resource.size());
    std::string const& copy = mime.buffers.back();
    mime.embed(id, resource.name(), copy.data(), copy.size(), resource.type());
}

// --- JsonImage

char const* JsonImage::attribute(char const* name) const {
    if (json_.type() != fjson_type_object) return "";
    JSON::Value value = json_.get(name);
    if (value.type() == fjson_type_null) return "";
    // The caller gets only a pointer, so the text behind it is kept in texts_ rather than in a
    // local.
    texts_.push_back(text(value));
    return texts_.back().c_str();
}

void JsonImage::attribute(char const* name, char const* value) {
    if (json_.type() != fjson_type_object) json_ = JSON::Value(fjson_type_object);
    // A null value sets the member to JSON null; removeAttribute is what takes it out.
    json_.set(name, value ? JSON::Value(value) : JSON::Value());
    // Set even when the new value equals the old one; modifyImage builds a new block on this mark
    // alone.
    modified_ = true;
}

void JsonImage::removeAttribute(char const* name) {
    if (json_.type() == fjson_type_object) json_.unset(name);
    modified_ = true;
}

// --- ModifiedAttributes

ModifiedAttributes::ModifiedAttributes(JSON::Value const& reference, JSON::Value const& candidate)
    : JSON::Value(fjson_type_object) {
    // Keeps what is new or different in the candidate: {"a":1,"b":2} against {"a":1,"b":3,"c":4}
    // leaves {"b":3,"c":4}. Members found only in the reference are not reported.
    if (candidate.type() != fjson_type_object) return;
    bool objects = reference.type() == fjson_type_object;
    candidate.members([&](char const* name, JSON::Value const& value) {
        if (objects && reference.contains(name) && reference.get(name).equals(value)) return;
        set(name, value);
    });
}

// --- ImageBlock::ReadOnly

ImageBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : json(json), version(version),
      src(version, json.type() == fjson_type_object && json.contains("src") ? json.get("src") : member(json, "source")),
      alt(version, member(json, "alt")), links(version, member(member(json, "rewrite"), "links")),
      img(member(member(json, "img"), "css"), member(member(json, "img"), "attributes")),
      a(member(member(json, "a"), "css"), member(member(json, "a"), "attributes")) {}

std::int32_t ImageBlock::ReadOnly::width() const { return pixels(json, "width"); }

std::int32_t ImageBlock::ReadOnly::height() const { return pixels(json, "height"); }

// The result is at least 1, and setImageDimensions relies on that when it divides by it. "50%"
// gives 50; a pixel width gives 100.
std::uint64_t ImageBlock::ReadOnly::percentage() const {
    std::string text;
    if (!textOf(json, "width", text) || text.find('%') == std::string::npos) return 100;
    std::int64_t value = 0;
    // any percentage above 0 counts; none (or 0 and below) is the natural width
    if (!leadingInteger(text, value) || value <= 0) return 100;
    return static_cast<std::uint64_t>(value);
}

std::string ImageBlock::ReadOnly::align() const {
    std::string text;
    return textOf(json, "align", text) ? text : "left";
}

// --- ImageBlock

ImageBlock::ImageBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Block(context, json), image_(std::make_shared<ReadOnly const>(context->version(), json)),
      link_(std::make_shared<LinkContainer const>(context->version(), member(json, "link"), nullptr)) {}

// The parsed settings do not depend on the data and are shared; the link keeps data of its own and
// is built anew.
ImageBlock::ImageBlock(ImageBlock const& source, Quillet::Data const* data)
    : Block(source, data), image_(source.image_), link_(std::make_shared<LinkContainer const>(*source.link_, data)) {}

Element::Pointer ImageBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<ImageBlock const>(context, json);
}

Element::Pointer ImageBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<ImageBlock const>(*this, data);
}

// The room left for the picture: a context of 600 with margins of 10 and paddings of 20 on both
// sides leaves 540. The sum starts in 64 bits so that large settings cannot overflow, and the
// result is never below 0.
std::int32_t ImageBlock::available() const {
    auto const& block = settings();
    std::int64_t width = std::int64_t(context().width()) - block.margin.left - block.margin.right -
                         block.padding.left - block.padding.right;
    if (width < 0) return 0;
    return width > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(width);
}

JSON::Value ImageBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    if (copy.type() != fjson_type_object) copy = JSON::Value(fjson_type_object);
    JSON::Value link = link_->json();
    if (link.type() != fjson_type_null && link.size() != 0) copy.set("link", link);
    NonEmpty out(copy);
    // Processed leniently whatever the rendering flags are. The constructor looks for "src" before
    // "source", so this value is the one read back from the JSON.
    out.set("src", image_->src.process(data(), true));
    out.set("alt", image_->alt.process(data(), true));
    return out.json();
}

Element::Pointer ImageBlock::modifyImage(ImageModifier& modifier) const {
    JsonImage json(this->json());
    Image image(&json);
    modifier.replaceImage(image);
    // An empty pointer means that the modifier left the image alone.
    if (!json.modified()) return {};
    ImageBlock changed(shared().context, json.json());
    // The block parsed from the changed JSON has no data yet, so it is copied once more with the
    // data of this one.
    return std::make_shared<ImageBlock const>(changed, data());
}

// The "rewrite" links template of the image goes along with the offer.
Element::Pointer ImageBlock::modifyLink(LinkModifier& modifier) const {
    auto changed = LinkContainer::offer(link_, modifier, nullptr, &image_->links);
    if (!changed) return {};
    return std::make_shared<ImageBlock const>(*this, changed);
}

// The three calls stand apart from the && so that each template is compiled even when an earlier
// one fails.
bool ImageBlock::compile(bool lenient) const {
    bool src = image_->src.compile(lenient);
    bool alt = image_->alt.compile(lenient);
    bool link = link_->compile(lenient);
    return src && alt && link;
}

std::shared_ptr<Generator const> ImageBlock::prepare(Resources* resources, unsigned flags) const {
    // Not const here, because the callbacks below still have to store their answer in it. They
    // hold the shared pointer, which keeps the generator alive until then.
    auto generator = std::make_shared<ImageGenerator>(flags, this);
    JsonImage attributes(json());
    Image image(&attributes);
    // Without resources nothing is measured, and the width stays the pixel width from the
    // settings.
    if (!resources) return generator;
    // Embedding needs the bytes of the picture; otherwise its address goes into the HTML and the
    // size is enough.
    if (generator->embedding()) {
        resources->image(image, [generator](std::shared_ptr<Resource const> const& resource) {
            generator->resource(resource);
        });
    } else {
        resources->dimension(image, [generator](Dimension const& size) { generator->dimension(size); });
    }
    return generator;
}

// --- ImageBlock::ImageGenerator

ImageBlock::ImageGenerator::ImageGenerator(unsigned flags, ImageBlock const* block)
    : BlockGenerator(flags, block), block_(block), embed_((flags & (Flags::trackingImage | Flags::web)) == Flags::trackingImage),
      picture_(Mime::ContentID(0), nullptr), width_(block->image().width()),
      source_(block->image().src.process(block->data(), flags & Flags::lenient)) {
    // Derived from the processed source, so blocks with the same source share an identifier and
    // embedPicture can spot the repeat. It is set here because source_ has its value only after
    // the initialisers.
    picture_.first = Mime::ContentID(static_cast<std::uint64_t>(std::hash<std::string>{}(source_)));
}

void ImageBlock::ImageGenerator::dimension(Dimension const& size) {
    // Stricter than resource, which accepts a picture that cannot be measured.
    if (size.width == 0 || size.height == 0) throw std::runtime_error("Image: Invalid image " + source_);
    setImageDimensions(size.width, size.height);
}

void ImageBlock::ImageGenerator::resource(std::shared_ptr<Resource const> const& resource) {
    if (!resource) throw std::runtime_error("Image: Unable to retrieve image " + source_);
    // Stored before measuring, so the picture is still embedded when its size cannot be read.
    picture_.second = resource;
    std::uint64_t width = 0, height = 0;
    try {
        // without a type every reader is tried, as for sizes asked of the resources
        Tavolen::Image::Image measured =
            resource->type() ? Tavolen::Image::Image(resource->data(), resource->size(), resource->type())
                             : Tavolen::Image::Image(resource->data(), resource->size());
        width = measured.width();
        height = measured.height();
    } catch (...) {
        // a picture that cannot be measured is 0 by 0
    }
    setImageDimensions(width, height);
}

// Picks the width from what is set: a pixel width wins, a pixel height alone scales the width, and
// with neither the percentage of the natural width counts. In each case the available width is the
// upper limit.
void ImageBlock::ImageGenerator::setImageDimensions(std::uint64_t w, std::uint64_t h) {
    std::int64_t available = block_->available();
    std::int32_t pw = block_->image().width();
    std::int32_t ph = block_->image().height();
    auto capped = [available](std::int64_t value) {
        return static_cast<std::int32_t>(value < available ? value : available);
    };
    if (pw && ph) {
        width_ = capped(pw);
    } else if (ph) {
        // without a natural height there are no proportions: the available width
        if (h == 0) width_ = capped(available);
        else {
            // A height of 100px for a picture of 400 by 200 gives a width of 200. The limit is
            // compared as a double, before the cast, since a huge product might not fit an
            // integer.
            double proportional = double(ph) / double(h) * double(w);
            width_ = proportional >= double(available) ? capped(available) : capped(std::int64_t(proportional));
        }
    } else if (pw) {
        width_ = capped(pw);
    } else {
        std::uint64_t percentage = block_->image().percentage();
        std::uint64_t scaled = w > UINT64_MAX / percentage ? UINT64_MAX / 100 : w * percentage / 100;
        width_ = scaled >= std::uint64_t(available) ? capped(available) : capped(std::int64_t(scaled));
    }
}

void ImageBlock::ImageGenerator::prepare(MessageParts& mime) const {
    // embed_ is set when the flags have trackingImage but not web.
    if (!embed_) return;
    // There is no picture if no resources were given or no answer came. A lenient rendering goes
    // on without the part, any other stops here.
    if (!picture_.second) {
        if (flags() & Flags::lenient) return;
        throw std::runtime_error("Image: Unable to retrieve image " + source_);
    }
    embedPicture(mime, picture_.first, *picture_.second);
}

void ImageBlock::ImageGenerator::generate(Html::Dom::Element& cell) const {
    auto const& image = block_->image();
    cell.css("border", "none");
    std::string align = image.align();
    cell.attribute("align", align.c_str());
    // An embedded picture is addressed by the content identifier of its part.
    std::string source = embed_ ? picture_.first.url() : source_;
    std::string alt = image.alt.process(block_->data(), flags() & Flags::lenient);

    // The img goes straight into the cell or into an anchor. The block's own "a" settings are
    // applied after those of the link.
    Html::Dom::Element picture = [&] {
        if (!block_->link().linked()) return cell.append("img");
        Html::Dom::Element anchor = cell.append("a");
        block_->link().shared().css(anchor);
        block_->link().attributes(anchor);
        image.a.css(anchor);
        image.a.attributes(anchor);
        return anchor.append("img");
    }();
    image.img.css(picture);
    // the free attributes first, so the computed alt and src win
    image.img.attributes(picture);
    picture.attribute("alt", alt.c_str());
    picture.attribute("src", source.c_str());

    std::string border;
    // Finds out whether the settings gave the picture a border, looking in the parsed style first.
    if (auto const* style = picture.inlineCss()) {
        auto found = style->properties().find("border");
        if (found != style->properties().end()) border = found->second;
    } else if (auto text = picture.attribute("style")) {
        // no parsed style yet: look at the attribute's text
        std::size_t at = text->find("border:");
        // The name must start the text or follow a semicolon or space, so a longer name that
        // merely ends in "border" is not taken for it.
        if (at != std::string::npos && (at == 0 || (*text)[at - 1] == ';' || (*text)[at - 1] == ' ')) {
            std::size_t end = text->find(';', at);
            // 7 is the length of "border:". In "color:red;border:1px solid;" the name is at 10 and
            // the next semicolon at 26, which leaves the 9 characters "1px solid".
            border = text->substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
        }
    }
    // A real border from the settings stays; without one it is switched off explicitly.
    if (border.empty() || border.find("none") != std::string::npos) picture.css("border", "none");

    std::int32_t pw = image.width();
    std::int32_t ph = image.height();
    std::string widthText = std::to_string(width_);
    // Up to version 26 a size that is not set in pixels is written as auto; later versions leave
    // the property out. The css width is the capped one, so "700px" with room for 540 becomes
    // 540px.
    if (image.version <= 26) {
        picture.css("width", pw ? widthText + "px" : "auto");
        picture.css("height", ph ? std::to_string(ph) + "px" : "auto");
    } else {
        if (pw) picture.css("width", widthText + "px");
        if (ph) picture.css("height", std::to_string(ph) + "px");
    }
    // The width attribute is written even when the css has no pixel width, while the height
    // attribute needs a pixel height in the settings.
    picture.attribute("width", widthText.c_str());
    if (ph) picture.attribute("height", std::to_string(ph).c_str());
}

} // namespace Tavolen::Responsive
