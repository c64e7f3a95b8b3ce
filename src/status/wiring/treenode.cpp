#include "status/wiring/treenode.h"
#include "status/groups/domaincounters.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtacounters.h"
#include "status/wiring/nodereports.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/wiredregistries.h"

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

void AddressOfNode::catchup(Watcher* watcher, Tag const* tag) const {
    if (tag)
        mta_->catchup(watcher, *tag, false);
    else
        mta_->catchup(watcher, false);
}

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

void TreeNode::report(MtaCounters& counters) const {
    // a node of a group without member domains is left out entirely
    DomainGroup const& group = group_->group();
    if (group.members().empty()) return;
    auto* self = const_cast<TreeNode*>(this);
    Totals& row = counters.group(group.display());
    Totals own;
    own.forcederrors = counters.read(self->counter(0), &Counters::updateForcedErrors);
    own.forcedgreylisted = counters.read(self->counter(1), &Counters::updateForcedGreylisted);
    if (!counters.history()) {
        own.parked = counters.gauge([this](CounterSnapshot::PerTag const& each) { return parked(each); },
                                    [this](Tag const& tag) { return parked(tag); }, &Counters::updateParked);
        own.queue = counters.gauge([this](CounterSnapshot::PerTag const& each) { return inmemory(each); },
                                   [this](Tag const& tag) { return inmemory(tag); }, &Counters::updateQueue);
    }
    row += own;
    counters.total += own;
    // the routes' rows, read once by the report, also count in every group they serve
    for (auto const& [preference, side] : routes()) {
        auto const* route = dynamic_cast<TreeRoute::NodeSide const*>(side);
        if (!route) continue;
        if (Totals const* figures = counters.routed(route->route())) row += *figures;
    }
}

void TreeNode::report(DomainCounters& counters) const {
    Mta* mta = address();
    MtaPool* pool = mta->pool();
    Totals& pooled = counters.pool(dynamic_cast<Pool const*>(pool), pool ? pool->id() : 0);
    Totals& sender = counters.mta(mta, mta->address());
    auto* self = const_cast<TreeNode*>(this);
    Totals own;
    own.forcederrors = counters.read(self->counter(0), &Counters::updateForcedErrors);
    own.forcedgreylisted = counters.read(self->counter(1), &Counters::updateForcedGreylisted);
    for (auto const& [preference, side] : routes()) {
        auto const* node = dynamic_cast<TreeRoute::NodeSide const*>(side);
        if (!node) continue;
        TreeRoute const* route = node->route();
        Totals figures = Reports::route(*route, counters);
        counters.ip(route->ip(), route->to()) += figures;
        own += figures;
    }
    if (!counters.history()) {
        own.parked += counters.gauge([this](CounterSnapshot::PerTag const& each) { return parked(each); },
                                     [this](Tag const& tag) { return parked(tag); }, &Counters::updateParked);
        own.queue += counters.gauge([this](CounterSnapshot::PerTag const& each) { return inmemory(each); },
                                    [this](Tag const& tag) { return inmemory(tag); }, &Counters::updateQueue);
    }
    for (Totals* totals : {&pooled, &sender, &counters.total}) *totals += own;
}

void TreeNode::state(Watcher* watcher, Tag const* tag, bool routes) {
    if (tag)
        MtaDomainGroup::catchup(watcher, *tag, routes);
    else
        MtaDomainGroup::catchup(watcher, routes);
}

// the address visits its routes itself; the group's catch-up adds the node's routes
void TreeNode::addressCatchup(Watcher* watcher, Tag const* tag) { state(watcher, tag, false); }

void TreeNode::groupCatchup(Watcher* watcher, Tag const* tag) { state(watcher, tag, true); }

Tavolen::JSON::Value TreeNode::groupName() const {
    std::string label = MtaDomainGroup::name();
    return label.empty() ? Tavolen::JSON::Value() : Tavolen::JSON::Value(label);
}

// the node's own state and its group's, without the routes and the group's names
void TreeNode::routeCatchup(Watcher* watcher, Tag const* tag) {
    state(watcher, tag, false);
    if (tag)
        group_->catchup(watcher, *tag, false);
    else
        group_->catchup(watcher, false);
}

} // namespace Status
