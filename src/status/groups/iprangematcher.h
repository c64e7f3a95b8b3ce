#pragma once
// Groups by the configured IP-range groups: a domain joins when every one of its
// mail-server addresses lies in a range of the same configured group; one domain group
// per configured group. A domain without addresses never joins.
#include <list>
#include <map>
#include "status/groups/domaingroupmatcher.h"
#include "status/groups/iprangegroup.h"

namespace Local {
class IpRangeGroups;
}

namespace Status {

class IpRangeMatcher : public DomainGroupMatcher {
public:
    explicit IpRangeMatcher(GroupsTree* tree) : DomainGroupMatcher(tree) {}
    ~IpRangeMatcher() override;

    // the first configured group that holds every address of a non-empty set
    IpRangeGroup const* find(Identifier::Ips const& ips) const;
    // the configured group that leads to the domain group (first in key order)
    IpRangeGroup const* find(GroupNode const* group) const;

    GroupNode* match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain, bool update) override;
    GroupNode* create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) override;
    bool belongs(GroupNode* group, GroupMember const* domain) const override;
    void remove(GroupNode* group) override;

    // Takes the configured groups: a kept id keeps its place and its domain group with a
    // new name and ranges; a deleted one leaves its domain group without a key. A range
    // text that is no range is left out.
    void refresh(Local::IpRangeGroups const& groups);

    std::list<IpRangeGroup> const& rangegroups() const { return rangegroups_; }
    std::map<IpRangeGroup const*, GroupNode*> const& keys() const { return keys_; }

private:
    static bool holds(IpRangeGroup const& group, Identifier::Ips const& ips);

    std::list<IpRangeGroup> rangegroups_;
    std::map<IpRangeGroup const*, GroupNode*> keys_;
};

} // namespace Status
