#include "status/poolip.h"
#include <vector>
#include "status/mta.h"
#include "status/pool.h"
#include "status/pooldomaingroup.h"
#include "status/pooltree.h"

namespace Status {

PoolIp::PoolIp(PoolTree* tree, Pool* pool, Ip* ip)
    : Watchable(tree->clock()), tree_(tree), pool_(pool), ip_(ip), pauses_(build(tree->pauses())) {
    ip_->add(static_cast<Ip::PoolNode*>(this));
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
        if (tree_->watched()) {
            PauseChanges changes(&pauses_, &fresh);
            if (auto const* root = tree_->watchers()) changes.sendto(this, root);
            changes.sendto(this, static_cast<ExtWatcher const*>(this));
        }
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
    node->onConnected(this);
}

bool PoolIp::used() const { return stops() || monitored(true); }

// --- monitoring: the state as it is now; the figures come with the counter events

void PoolIp::onConnected(Watcher* watcher) { pauses_.sendto(this, watcher); }

void PoolIp::onConnected(Watcher* watcher, Tag const& tag) {
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
}

void PoolIp::onOutdated(Watcher*, int64_t, bool) {}

void PoolIp::onOutdated(Watcher*, Tag const&, int64_t, bool) {}

} // namespace Status
