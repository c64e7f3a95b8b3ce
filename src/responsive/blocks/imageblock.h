#pragma once
// The image block: one picture, optionally inside a link, at the width its pixel settings,
// its natural size and the available width give. Its generator learns the natural size
// while the document is prepared; in an embedding rendering it fetches the picture and
// puts it into the message under a Content-ID.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include "base/json/value.h"
#include "mime/values.h"
#include "responsive/elements/element.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/resources.h"
#include "responsive/elements/styling.h"

namespace Tavolen::Responsive {

class MessageParts;

// Puts a fetched picture into the message under the identifier, once per identifier (a
// copy of its bytes lives with the message).
void embedPicture(MessageParts& mime, Mime::ContentID const& id, Resource const& resource);

// An image as a JSON object of attributes, as image modifiers see and change a block.
class JsonImage : public ImageImpl {
public:
    explicit JsonImage(JSON::Value json) : json_(std::move(json)) {}
    ~JsonImage() override = default;

    // the member's text (a string as it is, another value as JSON text); empty when
    // absent, null or when the value is no object
    char const* attribute(char const* name) const override;
    // sets a string member (null: a null member); a value that is no object becomes one
    void attribute(char const* name, char const* value) override;
    // removes the member; counts as a change even when nothing was there
    void removeAttribute(char const* name) override;

    JSON::Value const& json() const { return json_; }
    bool modified() const { return modified_; }

private:
    JSON::Value json_;
    bool modified_ = false;
    // texts handed out by attribute()
    mutable std::list<std::string> texts_;
};

// The members of a candidate object that a reference object lacks or holds with another
// value (values shared, not copied).
class ModifiedAttributes : public JSON::Value {
public:
    ModifiedAttributes(JSON::Value const& reference, JSON::Value const& candidate);
    virtual ~ModifiedAttributes() = default;
};

class ImageBlock : public Block {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // the pixel values: the leading integer of a text that contains "px", else 0
        std::int32_t width() const;
        std::int32_t height() const;
        // the percentage of the natural width when the "width" text holds a percent sign
        // (its leading integer; no digits: 100), else 100
        std::uint64_t percentage() const;
        // the "align" text, "left" without one
        std::string align() const;

        JSON::Value json;
        Version const& version;
        Template src;
        Template alt;
        LinkSettings links;
        AdvancedProperties img;
        AdvancedProperties a;
    };

    class ImageGenerator : public BlockGenerator {
    public:
        ImageGenerator(unsigned flags, ImageBlock const* block);

        void prepare(MessageParts& mime) const override;
        void generate(Html::Dom::Element& cell) const override;
        // the natural size arrived: computes the width the HTML gets
        void setImageDimensions(std::uint64_t width, std::uint64_t height);

        // the callbacks of the resources (they throw the rendering's errors)
        void dimension(Dimension const& size);
        void resource(std::shared_ptr<Resource const> const& resource);

        std::int32_t width() const { return width_; }
        bool embedding() const { return embed_; }
        Mime::ContentID const& contentId() const { return picture_.first; }
        std::string const& source() const { return source_; }

    private:
        ImageBlock const* block_;
        bool embed_;
        std::pair<Mime::ContentID, std::shared_ptr<Resource const>> picture_;
        std::int32_t width_;
        std::string source_;
    };

    ImageBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // the personalised copy
    ImageBlock(ImageBlock const& source, Quillet::Data const* data);
    // a copy with another link container
    ImageBlock(ImageBlock const& source, std::shared_ptr<LinkContainer const> link)
        : Block(source, source.data()), image_(source.image_), link_(std::move(link)) {}

    JSON::Value json() const override;
    char const* type() const override { return "image"; }
    Pointer modifyImage(ImageModifier& modifier) const override;
    Pointer modifyLink(LinkModifier& modifier) const override;
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    std::size_t images() const override { return 1; }
    bool compile(bool lenient) const override;

    ReadOnly const& image() const { return *image_; }
    LinkContainer const& link() const { return *link_; }
    // the width available to the picture: the context's width less margins and
    // paddings, never below 0
    std::int32_t available() const;

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> image_;
    std::shared_ptr<LinkContainer const> link_;
};

} // namespace Tavolen::Responsive
