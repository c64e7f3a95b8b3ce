/*
 * Finds a domain's group by its mail servers first and by its address set second, and creates one
 * when both miss. create files the group under each key the domain has, and remove takes it out of
 * both maps.
 */
#include "status/groups/mxipmatcher.h"

namespace Status {

MxIpMatcher::~MxIpMatcher() {
    mxs_.clear();
    ips_.clear();
}

GroupNode* MxIpMatcher::match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain, bool update) {
    GroupNode* found = nullptr;
    if (domain.mx.mxs.hasRecords) {
        auto it = mxs_.find(domain.mx);
        if (it != mxs_.end()) found = it->second;
    }
    // Also reached when the domain has mail servers but no group is filed under them: with a known
    // address set it still joins the existing group.
    if (!found && !domain.ips.entries.empty()) {
        auto it = ips_.find(domain.ips);
        if (it != ips_.end()) found = it->second;
    }
    if (!found) return create(name, domain);
    return update ? this->update(found, name, domain) : found;
}

GroupNode* MxIpMatcher::create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) {
    GroupNode* group = DomainGroupMatcher::create(name, domain);
    if (domain.mx.mxs.hasRecords) mxs_[domain.mx] = group;
    if (!domain.ips.entries.empty()) ips_[domain.ips] = group;
    return group;
}

bool MxIpMatcher::belongs(GroupNode* group, GroupMember const* domain) const {
    return group->identifier().mx == domain->mx();
}

void MxIpMatcher::remove(GroupNode* group) {
    // Scans by value, so the keys the group was filed under need not be known.
    for (auto it = mxs_.begin(); it != mxs_.end();)
        it = it->second == group ? mxs_.erase(it) : std::next(it);
    for (auto it = ips_.begin(); it != ips_.end();)
        it = it->second == group ? ips_.erase(it) : std::next(it);
}

} // namespace Status
