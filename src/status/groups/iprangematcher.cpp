/*
 * Leads from a domain's address set to a configured range group and from there to the domain group
 * made for it. match creates that domain group on the first hit and returns null when no
 * configured group fits, while refresh replaces the configuration underneath. keys_ points at
 * elements of rangegroups_, which stay valid because a std::list does not move its elements when
 * others are added or erased.
 */
#include "status/groups/iprangematcher.h"
#include <exception>
#include <set>
#include "local/iprangegroups.h"

namespace Status {

IpRangeMatcher::~IpRangeMatcher() {
    keys_.clear();
    rangegroups_.clear();
}

// The check for an empty set is needed because the loop alone would accept it. The addresses may
// lie in different ranges of the group, but one outside them all refuses the whole set.
bool IpRangeMatcher::holds(IpRangeGroup const& group, Identifier::Ips const& ips) {
    if (ips.entries.empty()) return false;
    for (auto const& entry : ips.entries)
        if (!group.contains(entry.ip)) return false;
    return true;
}

IpRangeGroup const* IpRangeMatcher::find(Identifier::Ips const& ips) const {
    for (auto const& group : rangegroups_)
        if (holds(group, ips)) return &group;
    return nullptr;
}

IpRangeGroup const* IpRangeMatcher::find(GroupNode const* group) const {
    for (auto const& [key, value] : keys_)
        if (value == group) return key;
    return nullptr;
}

GroupNode* IpRangeMatcher::match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain,
                                 bool update) {
    IpRangeGroup const* key = find(domain.ips);
    if (!key) return nullptr;
    auto found = keys_.find(key);
    if (found == keys_.end()) return create(name, domain);
    return update ? this->update(found->second, name, domain) : found->second;
}

GroupNode* IpRangeMatcher::create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) {
    GroupNode* group = DomainGroupMatcher::create(name, domain);
    if (IpRangeGroup const* key = find(domain.ips)) keys_[key] = group;
    return group;
}

bool IpRangeMatcher::belongs(GroupNode* group, GroupMember const* domain) const {
    IpRangeGroup const* key = find(group);
    if (!key) return false;
    return holds(*key, domain->ips());
}

void IpRangeMatcher::remove(GroupNode* group) {
    if (IpRangeGroup const* key = find(group)) keys_.erase(key);
}

// Known ids keep their position and new ones go to the end, which decides the group find prefers:
// ids 1, 2 followed by a configuration of 3, 2 leave 2, 3.
void IpRangeMatcher::refresh(Local::IpRangeGroups const& groups) {
    std::set<uint64_t> configured;
    for (auto const& row : groups) {
        configured.insert(row.id());
        IpRangeGroup* group = nullptr;
        for (auto& candidate : rangegroups_)
            if (candidate.id == row.id()) group = &candidate;
        if (!group) group = &rangegroups_.emplace_back(row.id(), row.name());
        group->name = row.name();
        group->ranges.clear();
        for (auto const& text : row.ranges()) {
            try {
                group->ranges.emplace_back(text.c_str());
            } catch (std::exception const&) {
                // a text that is no range holds no address
            }
        }
    }
    for (auto it = rangegroups_.begin(); it != rangegroups_.end();) {
        if (configured.count(it->id)) {
            ++it;
            continue;
        }
        // The key goes first, while the element it points at still exists.
        keys_.erase(&*it);
        it = rangegroups_.erase(it);
    }
}

} // namespace Status
