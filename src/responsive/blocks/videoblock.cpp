/*
 * Shows a video as a linked thumbnail or, in a web rendering that asks for it, as an embedded
 * player. prepare processes the address and lets the providers turn it into a thumbnail, which
 * also carries the video's identifier; an address that none of them knows ends the rendering there
 * with an exception. Some renderings also fetch the thumbnail, and the generator then puts it into
 * the message and refers to it by Content-ID. The provider set is shared by all video blocks and
 * can be replaced as a whole.
 */
#include "responsive/blocks/videoblock.h"
#include <climits>
#include <stdexcept>
#include "responsive/html/dom.h"
#include "responsive/blocks/imageblock.h"
#include "responsive/elements/parts.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

// a host taken literally inside a pattern
std::string literal(std::string const& text) {
    // Puts a backslash before each character with a meaning in a pattern, so "a.b" becomes "a\.b"
    // and its dot matches only a dot.
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}/-").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string const scheme = "(?:https?://)?";
std::string const id11 = "([A-Za-z0-9_-]{11})";
// Whatever follows the identifier must begin with ?, & or /. An identifier followed by "&t=5"
// matches, while a twelfth identifier character makes the whole match fail. The class [\s\S] also
// takes line breaks, which a dot would not.
std::string const rest = "(?:[?&/][\\s\\S]*)?";

std::shared_ptr<VideoProviders const>& registry() {
    // Built with the default hosts on first use. It is returned by reference so that configure can
    // put another set in its place.
    static std::shared_ptr<VideoProviders const> providers = std::make_shared<VideoProviders const>();
    return providers;
}

} // namespace

// --- Thumbnails and providers

std::uint64_t VideoThumbnail::width(std::uint64_t available) const {
    // Never wider than the provider's picture: a small one is not stretched to the available
    // width.
    return provider->width() < available ? provider->width() : available;
}

std::uint64_t VideoThumbnail::height(std::uint64_t available) const {
    // Shrinks in proportion: a picture of 480 by 360 in a width of 240 gets 360 * 240 / 480 = 180.
    // Multiplying first keeps the precision that integer division would lose, and the condition
    // rules out a zero divisor.
    if (provider->width() > available) return provider->height() * available / provider->width();
    return provider->height();
}

// The identifier is the only capturing group in either pattern, which lets parse read match[1]
// whichever of them matched. A new group has to be non-capturing as well. In the long form the
// identifier must directly follow "watch?v=" or one of the path prefixes.
YouTube::YouTube(VideoHosts const& hosts)
    : VideoProvider("youtube", hosts.thumbnails),
      long_("^" + scheme + "(?:www\\.)?(?:" + literal(hosts.youtube) + "|" + literal(hosts.youtubeNoCookie) +
            ")/(?:watch\\?v=|v/|e/|embed/)" + id11 + rest + "$"),
      short_("^" + scheme + literal(hosts.youtubeShort) + "/" + id11 + rest + "$"), player_(hosts.youtubePlayer) {}

VideoThumbnail YouTube::parse(std::string const& address) const {
    std::smatch match;
    if (std::regex_match(address, match, long_) || std::regex_match(address, match, short_)) {
        return VideoThumbnail(this, match[1].str());
    }
    throw std::runtime_error("Video: This is not a YouTube video");
}

// The digits must end the address here; unlike with YouTube, a query after them makes the match
// fail.
Vimeo::Vimeo(VideoHosts const& hosts)
    : VideoProvider("vimeo", hosts.thumbnails),
      pattern_("^" + scheme + "(?:www\\.)?" + literal(hosts.vimeo) +
               "/(?:channels/[A-z]+/|groups/[A-z]+/videos/)?([0-9]+)$"),
      player_(hosts.vimeoPlayer) {}

VideoThumbnail Vimeo::parse(std::string const& address) const {
    std::smatch match;
    if (std::regex_match(address, match, pattern_)) return VideoThumbnail(this, match[1].str());
    throw std::runtime_error("Video: This is not a Vimeo video");
}

VideoProviders::VideoProviders(VideoHosts const& hosts) {
    providers.push_back(std::make_shared<YouTube const>(hosts));
    providers.push_back(std::make_shared<Vimeo const>(hosts));
}

VideoThumbnail VideoProviders::parse(std::string const& address) const {
    for (auto const& provider : providers) {
        // A provider says "not mine" by throwing, so an exception only moves the search on. The
        // first provider that accepts the address wins, and the error reaches the caller only
        // after the last one has refused.
        try {
            return provider->parse(address);
        } catch (std::exception const&) {
            // the next provider
        }
    }
    throw std::runtime_error("Video: Invalid video URL: " + address);
}

VideoProviders const& VideoBlock::VideoGenerator::providers() { return *registry(); }

void VideoBlock::VideoGenerator::configure(VideoHosts const& hosts) {
    // Call this before addresses are parsed: a thumbnail is given a pointer to its provider, and
    // the provider belongs to the set that is replaced here.
    registry() = std::make_shared<VideoProviders const>(hosts);
}

// --- VideoLink

char const* VideoLink::url() const {
    // A link set on the block wins over the video's address. The address is processed once,
    // leniently, and kept in a member, so the pointer handed out stays valid as long as this
    // object.
    char const* own = ContainerLink::url();
    if (own && *own) return own;
    if (!computed_) {
        cached_ = url_->process(data_, true);
        computed_ = true;
    }
    return cached_.c_str();
}

// --- VideoBlock

VideoBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : url(version, json.type() == fjson_type_object && json.contains("url") ? json.get("url") : member(json, "source")),
      json(json), links(version, member(member(json, "rewrite"), "links")) {}

std::string VideoBlock::ReadOnly::align() const {
    JSON::Value value = member(json, "align");
    if (value.type() == fjson_type_null) return "left";
    // A value without text also falls back to "left".
    char const* text = value.c_str();
    return text ? text : "left";
}

bool VideoBlock::ReadOnly::embed() const {
    JSON::Value value = member(json, "embed");
    switch (value.type()) {
        case fjson_type_boolean: return value.boolean();
        case fjson_type_int: return value.numeric() != 0;
        case fjson_type_double: return value.floating() != 0;
        // Any string switches embedding on, whatever it says, even "false".
        case fjson_type_string: return true;
        default: return false;
    }
}

VideoBlock::VideoBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Block(context, json), video_(std::make_shared<ReadOnly const>(context->version(), json)),
      link_(std::make_shared<LinkContainer const>(context->version(), member(json, "link"), nullptr)) {}

// The settings are shared with the source; only the link container is built anew with the data.
VideoBlock::VideoBlock(VideoBlock const& source, Quillet::Data const* data)
    : Block(source, data), video_(source.video_), link_(std::make_shared<LinkContainer const>(*source.link_, data)) {}

Element::Pointer VideoBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<VideoBlock const>(context, json);
}

Element::Pointer VideoBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<VideoBlock const>(*this, data);
}

std::int32_t VideoBlock::available() const {
    auto const& block = settings();
    std::int64_t width = std::int64_t(context().width()) - block.margin.left - block.margin.right -
                         block.padding.left - block.padding.right;
    // generate converts the result to an unsigned number, where a negative width would turn into a
    // huge one and the thumbnail would keep its full size.
    if (width < 0) return 0;
    return width > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(width);
}

JSON::Value VideoBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    JSON::Value link = link_->json();
    // An empty link is not written, so the copy then keeps whatever "link" the entry had. The
    // video's address is left unprocessed.
    if (copy.type() == fjson_type_object && link.type() != fjson_type_null && link.size() != 0) copy.set("link", link);
    return copy;
}

bool VideoBlock::compile(bool lenient) const {
    // Two separate calls, so that the link is compiled even if the address fails.
    bool url = video_->url.compile(lenient);
    bool link = link_->compile(lenient);
    return url && link;
}

Element::Pointer VideoBlock::modifyLink(LinkModifier& modifier) const {
    // Up to version 22 only a link of the block's own is offered for change. Later versions go on
    // without one, and the modifier then sees the video's address through the view.
    if (version() <= 22 && link_->link().source().process(link_->data(), true).empty()) return {};
    VideoLink view(link_, &video_->url, data());
    Link link(&view, nullptr);
    if (!link) return {};
    // The modifier comes first, so the block's own rules work on the link it leaves behind. The
    // empty pointer below means that neither changed anything.
    modifier.replaceLink(link);
    if (!video_->links.empty()) video_->links.replaceLink(link);
    if (!view.modified()) return {};
    return std::make_shared<VideoBlock const>(*this, std::shared_ptr<LinkContainer const>(view.modified()));
}

std::shared_ptr<Generator const> VideoBlock::prepare(Resources* resources, unsigned flags) const {
    // Leniency covers only template errors; an address that no provider accepts throws in either
    // case.
    std::string address = video_->url.process(data(), flags & Flags::lenient);
    auto generator = std::make_shared<VideoGenerator>(flags, this, VideoGenerator::providers().parse(address));
    // True only with trackingImage set and web not set. In other renderings, or without resources,
    // nothing is fetched and the picture keeps its remote address.
    if (resources && (flags & (Flags::trackingImage | Flags::web)) == Flags::trackingImage) {
        std::string thumbnail = generator->thumbnail().address;
        // The callback holds the generator by shared pointer, which keeps it alive until the
        // picture arrives.
        resources->raw(thumbnail.c_str(), [generator](std::shared_ptr<Resource const> const& resource) {
            generator->resource(resource);
        });
    }
    return generator;
}

// --- VideoBlock::VideoGenerator

void VideoBlock::VideoGenerator::resource(std::shared_ptr<Resource const> const& resource) {
    if (!resource) throw std::runtime_error("Video: Unable to retrieve video image " + thumbnail_.address);
    resource_ = resource;
}

namespace {

Mime::ContentID thumbnailId(Resource const& resource) {
    // Derived from the resource's name alone, so prepare and generate reach the same identifier
    // without storing it. Blocks showing the same thumbnail share it too, and embedPicture adds
    // the picture once.
    return Mime::ContentID(static_cast<std::uint64_t>(std::hash<std::string>{}(resource.name() ? resource.name() : "")));
}

} // namespace

void VideoBlock::VideoGenerator::prepare(MessageParts& mime) const {
    if (resource_) embedPicture(mime, thumbnailId(*resource_), *resource_);
}

void VideoBlock::VideoGenerator::generate(Html::Dom::Element& cell) const {
    auto const& video = block_->video();
    std::uint64_t available = static_cast<std::uint64_t>(block_->available());
    std::string width = std::to_string(thumbnail_.width(available));
    std::string height = std::to_string(thumbnail_.height(available));
    std::string align = video.align();
    cell.attribute("align", align.c_str());

    // Both the rendering and the entry must ask for the player. This branch returns early, so the
    // block's link and its styles play no part in it.
    if ((flags() & Flags::web) && video.embed()) {
        Html::Dom::Element player = cell.append("iframe");
        player.attribute("allowfullscreen", "allowfullscreen");
        player.attribute("src", thumbnail_.embed().c_str());
        player.attribute("width", width.c_str());
        player.attribute("height", height.c_str());
        return;
    }
    Html::Dom::Element anchor = cell.append("a");
    Html::Dom::Element picture = anchor.append("img");
    LinkContainer const& link = block_->link();
    link.shared().css(anchor);
    link.attributes(anchor);
    // Without a link of its own, the picture leads to the video's address.
    if (!link.linked()) {
        std::string address = video.url.process(block_->data(), flags() & Flags::lenient);
        anchor.attribute("href", address.c_str());
    }
    // A fetched picture is referred to by the identifier under which prepare embedded it; both
    // must come from thumbnailId, or the reference would point to nothing.
    std::string source = resource_ ? thumbnailId(*resource_).url() : thumbnail_.address;
    picture.attribute("src", source.c_str());
    picture.attribute("width", width.c_str());
    picture.css("width", width + "px");
    picture.attribute("height", height.c_str());
}

} // namespace Tavolen::Responsive
