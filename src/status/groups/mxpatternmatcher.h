#pragma once
// Groups by the configured MX-pattern groups: a domain joins when every one of its
// mail-server names matches the same configured group; one domain group per configured
// group.
#include <list>
#include <map>
#include "status/groups/domaingroupmatcher.h"
#include "status/groups/mxpatterngroup.h"

namespace Local {
class MxPatternGroups;
}

namespace Status {

class MxPatternMatcher : public DomainGroupMatcher {
public:
    explicit MxPatternMatcher(GroupsTree* tree) : DomainGroupMatcher(tree) {}
    ~MxPatternMatcher() override;

    // the first configured group with a pattern for the host; null when none
    MxPatternGroup const* find(Tavolen::Dns::Hostname const& host) const;
    // the configured group of the first server, when every server finds that same
    // group; null for no servers
    MxPatternGroup const* find(Identifier::NormalizedMxs const& mxs) const;

    GroupNode* match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain, bool update) override;
    GroupNode* create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) override;
    bool belongs(GroupNode* group, GroupMember const* domain) const override;
    void remove(GroupNode* group) override;
    // an "mxpatterngroup" event naming the configured group of the group's servers
    void catchup(Watcher* watcher, GroupNode* group) const override;

    // Takes the configured groups: a kept id keeps its place and its domain group with a
    // new name and patterns; a deleted one leaves its domain group without a key.
    void refresh(Local::MxPatternGroups const& groups);

    std::list<MxPatternGroup> const& patterngroups() const { return patterngroups_; }
    std::map<MxPatternGroup const*, GroupNode*> const& keys() const { return keys_; }

private:
    std::list<MxPatternGroup> patterngroups_;
    std::map<MxPatternGroup const*, GroupNode*> keys_;
};

} // namespace Status
