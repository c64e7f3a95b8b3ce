#pragma once
// A way of grouping recipient domains: decides which group a resolved domain joins,
// creates and owns the groups of its kind, keeps the keys that lead to them, moves
// domains between its groups when their addresses change, and removes its unused
// groups a few at a time. Main loop only.
#include <cstddef>
#include <list>
#include <memory>
#include "status/groups/groupnode.h"

namespace Status {

class DomainGroupMatcher : public GroupOwner {
public:
    explicit DomainGroupMatcher(GroupsTree* tree) : tree_(tree), position_(groups_.end()) {}
    DomainGroupMatcher(DomainGroupMatcher const&) = delete;
    DomainGroupMatcher& operator=(DomainGroupMatcher const&) = delete;
    ~DomainGroupMatcher() override = default;

    // a new group for the domain at the end of the list (kinds also record its keys)
    virtual GroupNode* create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain);
    // forgets the keys that lead to the group
    virtual void remove(GroupNode* group) = 0;
    // The group of a resolved domain: found (and, with `update`, kept valid for the
    // domain's addresses) or created; null when the domain is not of this kind. The
    // domain's addresses may grow while the group is kept valid.
    virtual GroupNode* match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain,
                             bool update) = 0;
    // looks at up to `budget` groups round-robin and removes those no longer used;
    // returns how many went
    virtual std::size_t cleanup(unsigned long budget);

    // the groups in creation order
    std::list<std::unique_ptr<GroupNode>> const& groups() const { return groups_; }
    std::size_t size() const { return groups_.size(); }

protected:
    // a found group made valid for the domain: the group itself when it takes the
    // domain's addresses, else the group the widened domain belongs to (members that
    // belong there move along), or a fresh group that takes over the key
    GroupNode* update(GroupNode* group, Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain);

    GroupsTree* tree_;

private:
    std::list<std::unique_ptr<GroupNode>> groups_;
    std::list<std::unique_ptr<GroupNode>>::iterator position_;
};

} // namespace Status
