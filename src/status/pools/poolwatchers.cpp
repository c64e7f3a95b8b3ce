#include "status/pools/poolwatchers.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/poolip.h"
#include "status/pools/pooltree.h"

namespace Status {

namespace {

// each walk visits the receivers in order until a visit answers true; the root first,
// when the tree has receivers
template <typename Visit>
bool rootFirst(PoolTree const* tree, Visit const& visit) {
    ExtWatcher const* own = tree->watchers();
    return own && visit(own);
}

template <typename Visit>
bool poolFan(PoolTree const* tree, Pool const* pool, Visit const& visit) {
    return rootFirst(tree, visit) || visit(static_cast<ExtWatcher const*>(pool)) || visit(&pool->domaingroups()) ||
           visit(&pool->ips());
}

template <typename Visit>
bool ipFan(PoolTree const* tree, PoolIp const* node, Visit const& visit) {
    if (rootFirst(tree, visit) || visit(static_cast<ExtWatcher const*>(node)) ||
        visit(static_cast<ExtWatcher const*>(node->pool())) || visit(static_cast<ExtWatcher const*>(node->ip())))
        return true;
    for (PoolDomainGroup* linked : node->domaingroups()) {
        if (visit(static_cast<ExtWatcher const*>(linked))) return true;
        if (ExtWatcher const* group = linked->group()->watchers(); group && visit(group)) return true;
    }
    return false;
}

template <typename Visit>
bool domainFan(PoolTree const* tree, PoolDomainGroup const* node, Visit const& visit) {
    if (rootFirst(tree, visit) || visit(static_cast<ExtWatcher const*>(node)) ||
        visit(static_cast<ExtWatcher const*>(node->pool())))
        return true;
    ExtWatcher const* group = node->group()->watchers();
    return group && visit(group);
}

auto plain(Events::Message const& event) {
    return [&event](ExtWatcher const* to) {
        to->notify(event);
        return false;
    };
}

auto tagged(Tag const& tag, Events::Message const& event) {
    return [&tag, &event](ExtWatcher const* to) {
        to->notify(tag, event);
        return false;
    };
}

auto asked(bool tags) {
    return [tags](ExtWatcher const* node) { return node->monitored(tags); };
}

} // namespace

void PoolWatchers::notify(Events::Message const& event) const { poolFan(tree_, pool_, plain(event)); }

void PoolWatchers::notify(Tag const& tag, Events::Message const& event) const {
    poolFan(tree_, pool_, tagged(tag, event));
}

bool PoolWatchers::monitored(bool tags) const {
    if (tags && !tree_->watched()) return false;
    return poolFan(tree_, pool_, asked(tags));
}

void PoolIpWatchers::notify(Events::Message const& event) const { ipFan(tree_, node_, plain(event)); }

void PoolIpWatchers::notify(Tag const& tag, Events::Message const& event) const {
    ipFan(tree_, node_, tagged(tag, event));
}

bool PoolIpWatchers::monitored(bool tags) const {
    if (!tree_->watched()) return false;
    return ipFan(tree_, node_, asked(tags));
}

void PoolDomainWatchers::notify(Events::Message const& event) const { domainFan(tree_, node_, plain(event)); }

void PoolDomainWatchers::notify(Tag const& tag, Events::Message const& event) const {
    domainFan(tree_, node_, tagged(tag, event));
}

bool PoolDomainWatchers::monitored(bool tags) const {
    if (!node_->group()->hasDomains()) return false;
    if (tags && !tree_->watched()) return false;
    return domainFan(tree_, node_, asked(tags));
}

} // namespace Status
