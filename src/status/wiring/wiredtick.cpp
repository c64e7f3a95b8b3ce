/*
 * Answers the root's periodic tick from the wired registries: it gathers facts for the saver,
 * counts the objects of the tree, reports the open connections and sweeps unused objects in
 * stages. The registry pointers are fetched again on each call and tested, as a registry may not
 * have been made yet. The sweep takes its limits from the same counts that memory() gives.
 */
#include "status/wiring/wiredtick.h"
#include <algorithm>
#include "database/saver.h"
#include "smtp/shared/connections.h"
#include "status/groups/domaingroups.h"
#include "status/groups/ips.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtas.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/treesaver.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"

namespace Status {

WiredTick::WiredTick(Root* root, WiredRegistries* registries, TreeSaver* saver, RootTick::Cluster* cluster,
                     double every)
    : root_(root), registries_(registries), saver_(saver), tick_(&root->clock(), this, cluster, every) {}

// Uses feed() and not `TreeSaver::save`, which would also start the flush before the groups have
// handed over their facts; flush() is a separate step.
void WiredTick::save() {
    if (!saver_) return;
    root_->save(saver_);
    if (auto* senders = registries_->senderstree()) saver_->feed(senders->mtas());
    if (auto* groups = registries_->grouptree()) groups->save(saver_->saver());
}

void WiredTick::flush() {
    if (saver_) saver_->flush();
}

RootTick::Tree::Memory WiredTick::memory() const {
    Memory counts;
    if (auto* senders = registries_->senderstree()) {
        counts.mtas = senders->mtas().size();
        senders->mtas()([&counts](Mta& mta) { counts.nodes += mta.nodes(); });
    }
    // The empty visitors do no work; only the number returned by the walk is wanted.
    if (auto* pools = registries_->pooltree()) counts.pools = (*pools)([](Pool const&) {});
    if (auto* groups = registries_->grouptree()) counts.groups = (*groups)([](GroupNode const&) {});
    counts.domains = root_->domains().size();
    if (auto* ips = registries_->remotetree()) counts.ips = ips->size();
    return counts;
}

std::pair<uint64_t, uint64_t> WiredTick::connections() const {
    auto* counter = registries_->settings().connections;
    if (!counter) return {0, 0};
    // A negative count becomes 0. Cast directly, -1 would turn into 18446744073709551615.
    return {uint64_t(std::max<int64_t>(counter->outgoing(), 0)), uint64_t(std::max<int64_t>(counter->incoming(), 0))};
}

// Runs one stage and returns true if it removed something. Each limit is the smaller of the object
// count and `cap`: 5000 domains with a cap of 1000 give 1000. Unknown stages return false.
bool WiredTick::sweep(uint64_t stage, uint64_t cap) {
    auto capped = [cap](uint64_t count) { return std::min(count, cap); };
    Memory counts = memory();
    // The order matters: addresses and pools hold nodes that link groups and remote IPs, so
    // sweeping them first lets the later stages find more that is unlinked.
    switch (stage) {
    case 0:
        return root_->domains().cleanup(capped(counts.domains)) != 0;
    case 1: {
        auto* senders = registries_->senderstree();
        if (!senders) return false;
        auto [routes, nodes, addresses] =
            senders->mtas().cleanup(capped(counts.mtas), capped(counts.groups), capped(counts.ips));
        return routes != 0 || nodes != 0 || addresses != 0;
    }
    case 2: {
        auto* pools = registries_->pooltree();
        if (!pools) return false;
        auto [ips, groups, removed] = pools->cleanup(capped(counts.pools), capped(counts.groups), capped(counts.ips));
        return ips != 0 || groups != 0 || removed != 0;
    }
    case 3: {
        // a group goes only when nothing links it any more: no member domain, pair node,
        // pool node, queued or parked message, monitor or rule
        auto* groups = registries_->grouptree();
        return groups && groups->cleanup(capped(counts.groups)) != 0;
    }
    case 4: {
        // a remote IP goes only when no group, route or pool node links it; its group
        // side goes with it
        auto* ips = registries_->remotetree();
        if (!ips) return false;
        return ips->cleanup(capped(counts.ips),
                            [this](Ip const& ip) { registries_->forget(ip.address()); }) != 0;
    }
    default:
        return false;
    }
}

void WiredTick::tidy() { root_->tidy(); }

} // namespace Status
