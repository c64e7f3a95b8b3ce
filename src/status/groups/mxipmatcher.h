#pragma once
// Groups everything else: domains with the same normalised mail servers, or failing
// that the same address set, share a group. Always finds or creates one.
#include <map>
#include "status/groups/domaingroupmatcher.h"

namespace Status {

class MxIpMatcher : public DomainGroupMatcher {
public:
    explicit MxIpMatcher(GroupsTree* tree) : DomainGroupMatcher(tree) {}
    ~MxIpMatcher() override;

    GroupNode* match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain, bool update) override;
    GroupNode* create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) override;
    bool belongs(GroupNode* group, GroupMember const* domain) const override;
    void remove(GroupNode* group) override;

    std::map<Identifier::MX, GroupNode*> const& mxkeys() const { return mxs_; }
    std::map<Identifier::Ips, GroupNode*> const& ipkeys() const { return ips_; }

private:
    std::map<Identifier::MX, GroupNode*> mxs_;
    std::map<Identifier::Ips, GroupNode*> ips_;
};

} // namespace Status
