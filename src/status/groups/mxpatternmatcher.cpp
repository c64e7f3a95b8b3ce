#include "status/groups/mxpatternmatcher.h"
#include <exception>
#include <set>
#include "events/message.h"
#include "local/mxpatterngroups.h"
#include "status/core/watcher.h"

namespace Status {

MxPatternMatcher::~MxPatternMatcher() {
    keys_.clear();
    patterngroups_.clear();
}

MxPatternGroup const* MxPatternMatcher::find(Tavolen::Dns::Hostname const& host) const {
    for (auto const& group : patterngroups_)
        if (group.matches(host)) return &group;
    return nullptr;
}

MxPatternGroup const* MxPatternMatcher::find(Identifier::NormalizedMxs const& mxs) const {
    if (mxs.servers.empty()) return nullptr;
    MxPatternGroup const* first = find(mxs.servers.front().name);
    if (!first) return nullptr;
    for (std::size_t i = 1; i < mxs.servers.size(); ++i)
        if (find(mxs.servers[i].name) != first) return nullptr;
    return first;
}

GroupNode* MxPatternMatcher::match(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain,
                                   bool update) {
    if (!domain.mx.mxs.hasRecords) return nullptr;
    MxPatternGroup const* key = find(domain.mx.mxs);
    if (!key) return nullptr;
    auto found = keys_.find(key);
    if (found == keys_.end()) return create(name, domain);
    return update ? this->update(found->second, name, domain) : found->second;
}

GroupNode* MxPatternMatcher::create(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain) {
    GroupNode* group = DomainGroupMatcher::create(name, domain);
    if (MxPatternGroup const* key = find(domain.mx.mxs)) keys_[key] = group;
    return group;
}

bool MxPatternMatcher::belongs(GroupNode* group, GroupMember const* domain) const {
    return find(domain->mx().mxs) == find(group->identifier().mx.mxs);
}

void MxPatternMatcher::remove(GroupNode* group) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (it->second != group) continue;
        keys_.erase(it);
        return;
    }
}

void MxPatternMatcher::catchup(Watcher* watcher, GroupNode* group) const {
    MxPatternGroup const* key = find(group->identifier().mx.mxs);
    if (!key) return;
    Events::Message event("mxpatterngroup");
    event.set("id", Tavolen::JSON::Value(static_cast<unsigned long>(key->id)));
    event.set("name", Tavolen::JSON::Value(key->name.c_str()));
    watcher->notify(event);
}

void MxPatternMatcher::refresh(Local::MxPatternGroups const& groups) {
    std::set<uint64_t> configured;
    for (auto const& row : groups) {
        configured.insert(row.id());
        MxPatternGroup* group = nullptr;
        for (auto& candidate : patterngroups_)
            if (candidate.id == row.id()) group = &candidate;
        if (!group) group = &patterngroups_.emplace_back(row.id(), row.name());
        group->name = row.name();
        group->patterns.clear();
        for (auto const& text : row.patterns()) {
            try {
                group->patterns.emplace_back(text);
            } catch (std::exception const&) {
                // a pattern without an organisational domain takes no host
            }
        }
    }
    for (auto it = patterngroups_.begin(); it != patterngroups_.end();) {
        if (configured.count(it->id)) {
            ++it;
            continue;
        }
        keys_.erase(&*it);
        it = patterngroups_.erase(it);
    }
}

} // namespace Status
