#pragma once
// The feed block: the items of an RSS 2.0 feed as blocks (a heading, a picture and the
// description as HTML per item, in the order the block chooses, with a separator
// between two items), gathered in a container. Expansion replaces the block by that
// container; a block that reaches a rendering unexpanded fetches the feed then.
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/content/containerloader.h"
#include "responsive/elements/element.h"
#include "responsive/elements/variables.h"

namespace Tavolen::RSS {
class Document;
}

namespace Tavolen::Responsive {

class FeedBlock : public Element {
public:
    class ReadOnly {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        virtual ~ReadOnly() = default;

        // "url" when the member exists (whatever its type), else "source"
        Template url;
        // "blocks" (its string entries) when its size is not 0, else heading, image, html
        std::vector<std::string> blocks;
        JSON::Value separator;
        JSON::Value heading;
        JSON::Value image;
        JSON::Value html;
    };

    class FeedGenerator : public ContainerLoader {
    public:
        using ContainerLoader::ContainerLoader;
        // Personalises the address (strictly unless lenient) and asks the resources for
        // it; the answer may come before this returns. A failed fetch throws "Feed:
        // Unable to retrieve feed <address>" from the callback.
        void start(std::shared_ptr<FeedBlock const> const& block, Resources* resources);
    };

    FeedBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    FeedBlock(FeedBlock const& source, Quillet::Data const* data) : Element(source, data), feed_(source.feed_) {}

    char const* type() const override { return "feed"; }
    std::shared_ptr<Generator const> prepare(Resources* resources, unsigned flags) const override;
    // The container of the fetched items, expanded in turn; the block itself when it
    // has no data and its address needs data (or does not compile). A failed fetch
    // never answers.
    void expand(Resources* resources, ExpandCallback const& callback) const override;
    Pointer personalize(Quillet::Data const* data) const override;
    bool compile(bool lenient) const override { return feed_->url.compile(lenient); }

    // The description of the container of the feed's items. With `literal` every text
    // taken from the feed is written so that personalisation gives it back unchanged
    // (the feed's texts must not run as templates with the recipient's data).
    JSON::Value describe(RSS::Document const& feed, bool literal) const;

    ReadOnly const& feed() const { return *feed_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> feed_;
};

// The text as a template that prints it unchanged, in both template syntaxes.
std::string literalTemplate(std::string const& text);

} // namespace Tavolen::Responsive
