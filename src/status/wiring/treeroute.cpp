#include "status/wiring/treeroute.h"
#include "status/mtas/mtacounters.h"
#include "status/wiring/nodereports.h"
#include "status/mtas/mta.h"
#include "status/pools/pool.h"
#include "status/pools/poolip.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treenode.h"
#include "status/wiring/wiredregistries.h"

namespace Status {

namespace Wiring {

Tavolen::Dns::IpAddress const& AddressOfRoute::address() const { return mta_->address(); }

std::shared_ptr<MtaInfo> AddressOfRoute::info() const { return mta_->info(); }

bool AddressOfRoute::usable(Email::Deliverable const& parcel, bool flag) const {
    return parcel.message() && mta_->usable(*parcel.message(), flag);
}

bool AddressOfRoute::paused(Tag const* tag) const { return tag ? mta_->pauses().paused(*tag) : mta_->paused(); }

bool AddressOfRoute::poolPaused(Ip const* ip, Tag const* tag) const {
    auto* pool = dynamic_cast<Pool*>(mta_->pool());
    if (!pool) return false;
    if (tag ? pool->paused(*tag) : pool->paused()) return true;
    PoolIp* node = const_cast<PoolIps&>(pool->ips()).find(ip);
    return node && (tag ? node->paused(*tag, false) : node->paused(false));
}

MtaIp::Node* AddressOfRoute::domaingroup(DomainGroup const* group, bool create) {
    if (!group) return nullptr;
    return dynamic_cast<TreeNode*>(mta_->domaingroup(const_cast<DomainGroup*>(group), create));
}

MtaIp::Node* AddressOfRoute::pairNode(GroupNode const* group) const {
    auto const* wired = dynamic_cast<TreeGroup const*>(group);
    if (!wired) return nullptr;
    return dynamic_cast<TreeNode*>(mta_->domaingroup(&wired->group()));
}

bool AddressOfRoute::fan(Ip const* ip, FanVisit const& visit) const {
    if (auto* pool = dynamic_cast<Pool*>(mta_->pool())) {
        if (PoolIp* node = const_cast<PoolIps&>(pool->ips()).find(ip); node && visit(node)) return true;
        if (visit(pool)) return true;
    }
    return visit(mta_);
}

std::int64_t AddressOfRoute::poolId() const {
    auto* pool = dynamic_cast<Pool*>(mta_->pool());
    return pool ? pool->id() : -1;
}

void AddressOfRoute::catchup(Watcher* watcher, Tag const* tag) const {
    if (tag)
        mta_->catchup(watcher, *tag, false);
    else
        mta_->catchup(watcher, false);
}

void AddressOfRoute::runqueue(GroupNode* group) {
    auto* wired = dynamic_cast<TreeGroup*>(group);
    if (!wired) return;
    if (auto* node = dynamic_cast<TreeNode*>(mta_->domaingroup(&wired->group(), true))) node->runqueue();
}

} // namespace Wiring

TreeRoute::TreeRoute(WiredRegistries* wiring, MtaIp::Tree* tree, Mta* mta, Ip* ip)
    : RouteAddressHolder(wiring, mta), MtaIp(tree, &address_, ip), noderoute_(std::make_unique<NodeSide>(this)) {}

TreeRoute::~TreeRoute() = default;

NodeRoute* TreeRoute::noderoute() { return noderoute_.get(); }

void TreeRoute::report(MtaCounters& counters) const { counters.route(this) = Reports::route(*this, counters); }

// the route's own catch-up: its pauses, its offline state
void TreeRoute::addressCatchup(Watcher* watcher, Tag const* tag) { MtaIp::catchup(watcher, tag); }

void TreeRoute::NodeSide::catchup(Watcher* watcher, Tag const* tag, bool remote) const {
    route_->catchup(watcher, tag);
    if (!remote) return;
    if (tag)
        route_->ip()->catchup(watcher, *tag);
    else
        route_->ip()->catchup(watcher);
}

double TreeRoute::NodeSide::nextAttempt(MtaDomainGroup const* node) const {
    auto const* wired = dynamic_cast<TreeNode const*>(node);
    return wired ? route_->nextAttempt(static_cast<MtaIp::Node const&>(*wired)) : 0;
}

} // namespace Status
