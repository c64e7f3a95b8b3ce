#pragma once
// What follow and share blocks share: a row of social platform icons under a label. The
// icon settings ("align", "icon"."size", "icon"."type"), the table of a label row and
// rows of icons, and the icon pictures, which an embedding rendering fetches and puts
// into the message under a Content-ID made from the icon's address (so the same style
// and platform share one part across blocks).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "mime/values.h"
#include "responsive/elements/element.h"
#include "responsive/social/platform.h"
#include "responsive/elements/resources.h"
#include "responsive/elements/styling.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

class SocialBlock : public Block {
public:
    // The settings the icon table reads; the follow and share blocks' own ReadOnly
    // classes add theirs.
    class Icons {
    public:
        Icons(Version const& version, JSON::Value const& json);
        virtual ~Icons() = default;

        // "align": a string as it is, another value as JSON text; "left" when missing or null
        std::string align() const;
        // "icon"."size" in pixels (an integer as it is, read unsigned; a float truncated;
        // a boolean 0 or 1; a string by its leading digits; else 0); 32 without it
        std::uint64_t size() const;
        // "icon"."type" like "align"; "rounded" when missing or null
        std::string iconType() const;

        JSON::Value json;
        Version version;
        Font font;
        Template label;
        // the block's platforms in document order, owned here
        std::vector<std::unique_ptr<Platform::Base const>> platforms;
    };

    // One icon of one rendering. In an embedding rendering the fetch callback holds it, so
    // a late answer finds it alive.
    class PlatformGenerator : public std::enable_shared_from_this<PlatformGenerator> {
    public:
        PlatformGenerator(SocialBlock const* block, Platform::Base const* platform, unsigned flags);
        virtual ~PlatformGenerator() = default;

        // asks the resources for the icon; an empty answer throws "<prefix>Unable to
        // retrieve image <icon>"
        void initEmbed(Resources* resources);
        // fills the icon's cell
        void generate(Html::Dom::Element& cell) const;
        // writes the img: src (the "cid:" address when embedding), width, alt
        void picture(Html::Dom::Element& img) const;

        Platform::Base const* platform() const { return platform_; }
        bool embed() const { return embed_; }
        bool lenient() const { return lenient_; }
        // the icon's identifier in the message; made only when embedding
        std::optional<Mime::ContentID> const& contentId() const { return contentId_; }
        std::string const& icon() const { return icon_; }
        std::shared_ptr<Resource const> const& resource() const { return resource_; }

    private:
        SocialBlock const* block_;
        Platform::Base const* platform_;
        bool embed_;
        bool lenient_;
        std::string icon_;
        std::string prefix_;
        std::optional<Mime::ContentID> contentId_;
        std::shared_ptr<Resource const> resource_;
    };

    // The block's generator: the label row and the icon rows.
    class IconGenerator : public BlockGenerator {
    public:
        IconGenerator(unsigned flags, SocialBlock const* block) : BlockGenerator(flags, block), block_(block) {}

        // embeds the fetched icons (once per identifier)
        void prepare(MessageParts& mime) const override;
        // the block cell, aligned
        void container(Html::Dom::Element& cell) const override;
        // the table of class "socialmedia"
        void generate(Html::Dom::Element& parent) const override;

        std::vector<std::shared_ptr<PlatformGenerator>> generators;

    private:
        SocialBlock const* block_;
    };

    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    std::size_t images() const override { return icons().platforms.size(); }

    virtual Icons const& icons() const = 0;
    // "Follow: " or "Share: ", the start of the block's errors
    virtual char const* prefix() const = 0;
    // fills the cell of one icon
    virtual void icon(PlatformGenerator const& generator, Html::Dom::Element& cell) const = 0;

    // the context's width less margins and paddings (negative: no limit)
    std::int64_t available() const;
    // available / (size + 5), at least 1 (a size + 5 of 0 counts as 1)
    std::uint64_t perRow() const;

protected:
    using Block::Block;
    SocialBlock(SocialBlock const& source, Quillet::Data const* data) : Block(source, data) {}
};

} // namespace Tavolen::Responsive
