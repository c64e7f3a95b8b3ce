#pragma once
// The share block: a row of social platform icons under an optional label, each linked to
// the platform's form for sharing the block's link with a share text ("description").
// The platforms are the strings of "platforms" in order; each one's settings are the
// block's top-level member of its name.
#include <map>
#include <memory>
#include "base/json/value.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/social/sociallink.h"
#include "responsive/social/socialblock.h"

namespace Tavolen::Responsive {

class ShareBlock : public SocialBlock {
public:
    using Links = std::map<Platform::Base const*, ShareLink>;
    using ShareGenerator = IconGenerator;

    class ReadOnly : public Icons {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
        // the share text
        Template description;
    };

    ShareBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // a copy with other data and another link container; the share links are made anew
    // from the source's for that container
    ShareBlock(ShareBlock const& source, Quillet::Data const* data, std::shared_ptr<LinkContainer const> links);

    // the JSON with label and description personalised and the changed attributes of
    // every share link written to the platform's member
    JSON::Value json() const override;
    char const* type() const override { return "share"; }
    Pointer modifyLink(LinkModifier& modifier) const override;
    Pointer personalize(Quillet::Data const* data) const override;

    Icons const& icons() const override { return *share_; }
    char const* prefix() const override { return "Share: "; }
    // an anchor always (empty "href" for a dummy), the img with its margins
    void icon(PlatformGenerator const& generator, Html::Dom::Element& cell) const override;

    LinkContainer const& link() const { return *container_; }
    Links const& links() const { return links_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> share_;
    std::shared_ptr<LinkContainer const> container_;
    Links links_;
};

} // namespace Tavolen::Responsive
