#include "status/treenode.h"
#include "status/mta.h"
#include "status/pool.h"
#include "status/pooldomaingroup.h"
#include "status/treegroup.h"
#include "status/treeroute.h"
#include "status/wiredregistries.h"

namespace Status {

namespace Wiring {

Tavolen::Dns::IpAddress const& AddressOfNode::from() const { return mta_->address(); }

std::string AddressOfNode::hostname() const {
    auto info = mta_->info();
    if (!info || info->hostname().empty() || !info->hostname().ascii()) return std::string();
    return info->hostname().ascii();
}

std::int32_t AddressOfNode::pool() const {
    MtaPool* pool = mta_->pool();
    return pool ? static_cast<std::int32_t>(pool->id()) : -1;
}

NodeRoute* AddressOfNode::route(Tavolen::Dns::IpAddress const& remote) {
    auto* route = dynamic_cast<TreeRoute*>(mta_->ip(remote));
    return route ? route->noderoute() : nullptr;
}

MtaDomainGroup* AddressOfNode::domaingroup(NodeGroup* group, bool create) {
    TreeGroup* wired = TreeGroup::of(group);
    if (!wired) return nullptr;
    return dynamic_cast<TreeNode*>(mta_->domaingroup(&wired->group(), create));
}

NodePool* AddressOfNode::pooldomaingroup(NodeGroup* group) {
    TreeGroup* wired = TreeGroup::of(group);
    auto* pool = dynamic_cast<Pool*>(mta_->pool());
    if (!wired || !pool) return nullptr;
    return wired->nodepool(pool->domaingroup(wired));
}

ExtWatcher const* AddressOfNode::watchers() const { return mta_; }

ExtWatcher const* AddressOfNode::poolWatchers() const {
    auto const* pool = dynamic_cast<Pool const*>(mta_->pool());
    return pool ? static_cast<Watchable const*>(pool) : nullptr;
}

} // namespace Wiring

TreeNode::TreeNode(WiredRegistries* wiring, NodeTree* tree, Mta* mta, TreeGroup* group)
    : AddressHolder(wiring, mta), MtaDomainGroup(tree, &side, group->nodes()), group_(group) {
    group_->group().add(static_cast<DomainGroup::MtaNode*>(this));
    for (auto const& [preference, route] : routes())
        if (auto* side = dynamic_cast<TreeRoute::NodeSide*>(route)) side->route()->add(static_cast<MtaIp::Node*>(this));
}

TreeNode::~TreeNode() {
    group_->group().remove(static_cast<DomainGroup::MtaNode*>(this));
    for (auto const& [preference, route] : routes())
        if (auto* side = dynamic_cast<TreeRoute::NodeSide*>(route))
            side->route()->remove(static_cast<MtaIp::Node*>(this));
}

void TreeNode::prepend(Email::Deliverable const& message) {
    queue().prepend(message);
}

void TreeNode::transfer(DomainGroup* other) {
    TreeGroup* target = side.mta() ? group_->wiring()->group(other) : nullptr;
    if (!target) return;
    if (auto* node = dynamic_cast<TreeNode*>(side.mta()->domaingroup(other, true)))
        MtaDomainGroup::transfer(static_cast<MtaDomainGroup*>(node));
}

void TreeNode::blocked(MtaIp* route) {
    if (auto* wired = dynamic_cast<TreeRoute*>(route)) MtaDomainGroup::blocked(wired->noderoute());
}

void TreeNode::unblocked(MtaIp* route) {
    if (auto* wired = dynamic_cast<TreeRoute*>(route)) MtaDomainGroup::unblocked(wired->noderoute());
}

ExtWatcher const* TreeNode::groupWatchers() const { return &group_->group(); }

} // namespace Status
