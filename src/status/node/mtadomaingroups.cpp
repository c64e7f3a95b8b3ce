#include "status/node/mtadomaingroups.h"
#include <algorithm>
#include <climits>
#include "status/node/mtadomaingroup.h"

namespace Status {

void MtaDomainGroups::remove(MtaDomainGroup* node) {
    nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
}

int MtaDomainGroups::priority() const {
    int best = INT_MAX;
    for (auto* node : nodes_) best = std::min(best, node->priority());
    return best;
}

void MtaDomainGroups::refresh(Capacity::Settings const& settings) {
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) node->refresh(settings);
}

void MtaDomainGroups::refresh(Local::Pauses const& pauses) {
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) node->refresh(pauses);
}

void MtaDomainGroups::refresh(Local::Errors const& errors) {
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) node->refresh(errors);
}

void MtaDomainGroups::blocked(NodeRoute const* route) {
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) node->blocked(route);
}

void MtaDomainGroups::unblocked(NodeRoute const* route) {
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) node->unblocked(route);
}

void MtaDomainGroups::transfer(NodeGroup* group) {
    // a copy: making the target nodes may add them to lists, this one included
    for (auto* node : std::vector<MtaDomainGroup*>(nodes_)) {
        MtaDomainGroup* target = node->mta()->domaingroup(group, true);
        if (target && target != node) node->transfer(target);
    }
}

void MtaDomainGroups::catchup(Watcher* watcher, bool routes) const {
    for (auto* node : nodes_) node->catchup(watcher, routes);
}

void MtaDomainGroups::catchup(Watcher* watcher, Tag const& tag, bool routes) const {
    for (auto* node : nodes_) node->catchup(watcher, tag, routes);
}

void MtaDomainGroups::notify(Events::Message const& event) const {
    for (auto* node : nodes_) node->notify(event);
}

void MtaDomainGroups::notify(Tag const& tag, Events::Message const& event) const {
    for (auto* node : nodes_) node->notify(tag, event);
}

bool MtaDomainGroups::monitored(bool tags) const {
    for (auto* node : nodes_)
        if (node->monitored(tags)) return true;
    return false;
}

} // namespace Status
