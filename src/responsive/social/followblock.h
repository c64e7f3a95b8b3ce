#pragma once
// The follow block: a row of social platform icons under an optional label, each linked
// to the sender's account on that platform. The platforms are the members of "platforms"
// in document order; a name the registry does not know gives a dummy platform.
#include <map>
#include <memory>
#include "base/json/value.h"
#include "responsive/social/sociallink.h"
#include "responsive/social/socialblock.h"

namespace Tavolen::Responsive {

class FollowBlock : public SocialBlock {
public:
    using Links = std::map<Platform::Base const*, FollowLink>;
    using FollowGenerator = IconGenerator;

    class ReadOnly : public Icons {
    public:
        ReadOnly(Version const& version, JSON::Value const& json);
    };

    FollowBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json);
    // a copy with other data and links
    FollowBlock(FollowBlock const& source, Quillet::Data const* data, Links links)
        : SocialBlock(source, data), follow_(source.follow_), links_(std::move(links)) {}

    // the JSON with the label personalised and every platform an object with the
    // attributes of its link
    JSON::Value json() const override;
    char const* type() const override { return "follow"; }
    Pointer modifyLink(LinkModifier& modifier) const override;
    Pointer personalize(Quillet::Data const* data) const override;

    Icons const& icons() const override { return *follow_; }
    char const* prefix() const override { return "Follow: "; }
    // below version 26 the icon's margins on the img; from 26 an inner table with paddings
    void icon(PlatformGenerator const& generator, Html::Dom::Element& cell) const override;

    Links const& links() const { return links_; }

    static Pointer make(std::shared_ptr<Context const> const& context, JSON::Value const& json);

private:
    std::shared_ptr<ReadOnly const> follow_;
    Links links_;
};

} // namespace Tavolen::Responsive
