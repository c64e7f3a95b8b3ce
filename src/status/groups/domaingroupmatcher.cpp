#include "status/groups/domaingroupmatcher.h"
#include <algorithm>
#include "status/core/clock.h"

namespace Status {

GroupNode* DomainGroupMatcher::create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) {
    groups_.push_back(tree_->group(name, domain, this));
    return groups_.back().get();
}

GroupNode* DomainGroupMatcher::update(GroupNode* group, Tavolen::Dns::Hostname const& name,
                                      Identifier::ExpirableDomain& domain) {
    for (;;) {
        if (group->update(domain)) return group;
        double now = tree_->clock()->now();
        group->domains([&](GroupMember const* member) {
            if (belongs(group, member)) domain.ips.add(member->ips(), now);
        });
        GroupNode* other = match(name, domain, false);
        if (other == group || other == nullptr) {
            // the key moves to a fresh group; the members that still belong follow it
            GroupNode* fresh = create(name, domain);
            group->split(fresh);
            return fresh;
        }
        group->split(other);
        group = other;
    }
}

std::size_t DomainGroupMatcher::cleanup(unsigned long budget) {
    std::size_t n = std::min<std::size_t>(budget, groups_.size());
    std::size_t removed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (position_ == groups_.end()) position_ = groups_.begin();
        GroupNode* group = position_->get();
        group->cleanup();
        if (group->used()) {
            ++position_;
            continue;
        }
        remove(group);
        position_ = groups_.erase(position_);
        ++removed;
    }
    return removed;
}

} // namespace Status
