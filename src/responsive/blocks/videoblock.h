#pragma once
// The video block: a video of one of the two supported services, shown as its thumbnail
// linked to the video (or to the block's own link), or as the service's player in a web
// rendering that asks for it. The providers recognise the video addresses and build the
// thumbnail and player addresses from the video's id.
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/elements/element.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/resources.h"

namespace Tavolen::Responsive {

// The service hosts, the player addresses and the thumbnail service. They have no
// configuration option; the defaults are the services' public hosts and a thumbnail
// service that the operator runs (its address ends in "/" and answers
// "<base><provider>/<id>" with a picture). Tests point them at loopback.
struct VideoHosts {
    std::string youtube = "youtube.com";
    std::string youtubeNoCookie = "youtube-nocookie.com";
    std::string youtubeShort = "youtu.be";
    std::string vimeo = "vimeo.com";
    // the player addresses, before the id
    std::string youtubePlayer = "https://www.youtube.com/embed/";
    std::string vimeoPlayer = "https://player.vimeo.com/video/";
    std::string thumbnails = "https://video-thumbnails.invalid/";
};

class VideoThumbnail;

class VideoProvider {
public:
    VideoProvider(char const* name, std::string thumbnails) : name(name), thumbnails_(std::move(thumbnails)) {}
    virtual ~VideoProvider() = default;
    // the recognised video; std::runtime_error when the address is none of this service's
    virtual VideoThumbnail parse(std::string const& address) const = 0;
    // the player address of a video
    virtual std::string embed(std::string const& id) const = 0;
    // the player's size in pixels
    virtual std::uint64_t width() const = 0;
    virtual std::uint64_t height() const = 0;

    std::string const& thumbnails() const { return thumbnails_; }

    char const* name;

private:
    std::string thumbnails_;
};

class VideoThumbnail {
public:
    VideoThumbnail(VideoProvider const* provider, std::string const& id)
        : provider(provider), id(id), address(provider->thumbnails() + provider->name + "/" + id) {}
    virtual ~VideoThumbnail() = default;

    std::string embed() const { return provider->embed(id); }
    // the player's size narrowed to the available width, keeping its proportions
    std::uint64_t width(std::uint64_t available) const;
    std::uint64_t height(std::uint64_t available) const;

    VideoProvider const* provider;
    std::string id;
    // the thumbnail picture's address
    std::string address;
};

// Long ("watch?v=", "v/", "e/", "embed/"; also the no-cookie host) and short addresses;
// the id is 11 letters, digits, "_" or "-".
class YouTube : public VideoProvider {
public:
    explicit YouTube(VideoHosts const& hosts);
    VideoThumbnail parse(std::string const& address) const override;
    std::string embed(std::string const& id) const override { return player_ + id; }
    std::uint64_t width() const override { return 480; }
    std::uint64_t height() const override { return 360; }

private:
    std::regex long_;
    std::regex short_;
    std::string player_;
};

// The video page, a channel's ("channels/<name>/") or a group's ("groups/<name>/videos/")
// with a numeric id that ends the address.
class Vimeo : public VideoProvider {
public:
    explicit Vimeo(VideoHosts const& hosts);
    VideoThumbnail parse(std::string const& address) const override;
    std::string embed(std::string const& id) const override { return player_ + id; }
    std::uint64_t width() const override { return 640; }
    std::uint64_t height() const override { return 360; }

private:
    std::regex pattern_;
    std::string player_;
};

// The providers in the order they are asked.
class VideoProviders {
public:
    explicit VideoProviders(VideoHosts const& hosts = VideoHosts());
    virtual ~VideoProviders() = default;
    // the first provider's thumbnail; std::runtime_error when none recognises the address
    VideoThumbnail parse(std::string const& address) const;

    std::vector<std::shared_ptr<VideoProvider const>> providers;
};

// The view of a video block's link for link modifiers: without an address of its own the
// link shows the video's address.
class VideoLink : public ContainerLink {
public:
    VideoLink(std::shared_ptr<LinkContainer const> container, Template const* url, Quillet::Data const* data)
        : ContainerLink(std::move(container)), url_(url), data_(data) {}
    char const* url() const override;
    using ContainerLink::url;

private:
    Template const* url_;
    Quillet::Data const* data_;
    mutable std::string cached_;
    mutable bool computed_ = false;
};

class VideoBlock : public Block {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // the "align" text, "left" without one
        std::string align() const;
        // true, a non-zero number or any string
        bool embed() const;

        Template url;
        JSON::Value json;
        LinkSettings links;
    };

    class VideoGenerator : public BlockGenerator {
    public:
        VideoGenerator(unsigned flags, VideoBlock const* block, VideoThumbnail thumbnail)
            : BlockGenerator(flags, block), block_(block), thumbnail_(std::move(thumbnail)) {}

        void prepare(MessageParts& mime) const override;
        void generate(Html::Dom::Element& cell) const override;
        // the fetch callback of an embedding rendering
        void resource(std::shared_ptr<Resource const> const& resource);

        VideoThumbnail const& thumbnail() const { return thumbnail_; }

        // the registry every rendering asks
        static VideoProviders const& providers();
        // Replaces the registry (tests: other hosts). Only before rendering starts: the
        // registry is read without locks.
        static void configure(VideoHosts const& hosts);

    private:
        std::shared_ptr<Resource const> resource_;
        VideoBlock const* block_;
        VideoThumbnail thumbnail_;
    };

    VideoBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    VideoBlock(VideoBlock const& source, Quillet::Data const* data);
    VideoBlock(VideoBlock const& source, std::shared_ptr<LinkContainer const> link)
        : Block(source, source.data()), video_(source.video_), link_(std::move(link)) {}

    JSON::Value json() const override;
    char const* type() const override { return "video"; }
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override;

    ReadOnly const& video() const { return *video_; }
    LinkContainer const& link() const { return *link_; }
    // the context's width less margins and paddings, never below 0
    std::int32_t available() const;

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> video_;
    std::shared_ptr<LinkContainer const> link_;
};

} // namespace Tavolen::Responsive
