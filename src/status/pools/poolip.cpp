#include "status/pools/poolip.h"
#include <vector>
#include "events/counters.h"
#include "events/tree.h"
#include "status/mtas/mta.h"
#include "status/route/mtaip.h"
#include "status/pools/pool.h"
#include "status/pools/poolcounters.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/poolwatchers.h"
#include "status/pools/pooltree.h"

namespace Status {

PoolIp::PoolIp(PoolTree* tree, Pool* pool, Ip* ip)
    : Watchable(tree->clock()), tree_(tree), pool_(pool), ip_(ip), pauses_(build(tree->pauses())) {
    ip_->add(static_cast<Ip::PoolNode*>(this));
    for (auto& [group, node] : pool_->domaingroups().nodes())
        if (group->queueGroup()->serves(ip_->address())) add(&node);
}

PoolIp::~PoolIp() { ip_->remove(static_cast<Ip::PoolNode*>(this)); }

Paused PoolIp::build(Local::Pauses const& pauses) const {
    return Paused(pauses, Local::Source(static_cast<int32_t>(pool_->id())), ip_->address());
}

void PoolIp::describe(Events::Message& event) const {
    pool_->describe(event);
    ip_->describe(event);
}

bool PoolIp::paused(bool wide) const {
    if (stops()) return true;
    if (ip_->paused().stops()) return true;
    if (!wide) return false;
    if (pool_->paused()) return true;
    return tree_->paused();
}

bool PoolIp::paused(Tag const& tag, bool wide) const {
    if (pauses_.paused(tag)) return true;
    if (ip_->paused().paused(tag)) return true;
    if (!wide) return false;
    if (pool_->paused(tag)) return true;
    return tree_->paused(tag);
}

void PoolIp::refresh(Local::Pauses const& pauses) {
    Paused fresh = build(pauses);
    if (!Ip::same(fresh, pauses_)) {
        PoolIpWatchers fan(tree_, this);
        if (fan.monitored(true)) PauseChanges(&pauses_, &fresh).sendto(this, static_cast<ExtWatcher const*>(&fan));
        pauses_ = std::move(fresh);
    }
    std::vector<Tag> tags;
    for (auto const& [tag, pause] : pauses_.tagged()) tags.push_back(tag);
    for (auto const& tag : tags) release(tag);
    if (paused(true)) release();
}

uint64_t PoolIp::mtaips(std::function<void(MtaRoute&)> const& function) const {
    uint64_t calls = 0;
    for (Mta* mta : std::vector<Mta*>(pool_->members())) {
        MtaRoute* route = tree_->findRoute(mta, ip_->address());
        if (!route) continue;
        function(*route);
        ++calls;
    }
    return calls;
}

void PoolIp::release() {
    mtaips([](MtaRoute& route) { route.release(); });
}

void PoolIp::release(Tag const& tag) {
    mtaips([&tag](MtaRoute& route) { route.release(tag); });
}

void PoolIp::add(PoolDomainGroup* node) {
    domaingroups_.add(node);
    if (!monitored(true)) return;
    Events::Message event("domain", this);
    event.set("domain", Tavolen::JSON::Value(node->group()->queueGroup()->display()));
    notify(event);
    node->catchup(this, false);
}

bool PoolIp::used() const { return stops() || monitored(true); }

// --- monitoring: the state as it is now; the figures of each second are read anew

void PoolIp::catchup(Watcher const* watcher) const { pauses_.sendto(this, watcher); }

void PoolIp::catchup(Watcher const* watcher, Tag const& tag) const {
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
}

namespace {

// the pool's routes to the remote IP as the monitoring reads them (stand-ins left out)
template <typename Visit>
void routes(PoolIp const& node, Visit const& visit) {
    for (Mta* mta : std::vector<Mta*>(node.pool()->members()))
        if (auto* route = dynamic_cast<MtaIp*>(mta->route(node.ip()->address()))) visit(*route);
}

} // namespace

void PoolIp::onConnected(Watcher* watcher) {
    Events::guarded([&] {
        routes(*this, [watcher](MtaIp const& route) { route.catchup(watcher, nullptr); });
        catchup(watcher);
        ip_->catchup(watcher);
        pool_->catchup(watcher, false);
        tree_->catchup(watcher, nullptr);
    });
}

void PoolIp::onConnected(Watcher* watcher, Tag const& tag) {
    Events::guarded([&] {
        routes(*this, [watcher, &tag](MtaIp const& route) { route.catchup(watcher, &tag); });
        catchup(watcher, tag);
        ip_->catchup(watcher, tag);
        pool_->catchup(watcher, tag, false);
        tree_->catchup(watcher, &tag);
    });
}

void PoolIp::onOutdated(Watcher* watcher, int64_t second, bool history) {
    Events::guarded([&] {
        PoolIpCounters counters(*this, second, history);
        Events::Counters event(this);
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_mtas(counters);
        watcher->notify(event);
    });
}

void PoolIp::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        PoolIpCounters counters(*this, second, history, tag);
        Events::Counters event(this, tag);
        event.data(counters.total);
        event.extract_mtas(counters);
        watcher->notify(event);
    });
}

} // namespace Status
