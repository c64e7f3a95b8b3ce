#pragma once
// The fan-outs of the events of a pool and of its nodes: an event sent on one of them
// also reaches the monitors of the root and of the related nodes, in a fixed order.
// Small values made on the stack by the sending node; it asks `monitored` first, which
// answers false at once while no live monitor is connected to the server at all, so
// nothing is built while nobody watches.
//
//   sent on                 receivers, in order
//   a pool                  the root, the pool, its pool x group nodes, its pool x IP
//                           nodes                                     (PoolWatchers)
//   a pool x remote IP      the root, the node, its pool, the remote IP, each linked
//                           pool x group node followed by its group (PoolIpWatchers)
//   a pool x domain group   the root, the node, its pool, its group; never for a group
//                           without member domains                (PoolDomainWatchers)
#include "status/core/watcher.h"

namespace Status {

class Pool;
class PoolDomainGroup;
class PoolIp;
class PoolTree;

class PoolWatchers : public ExtWatcher {
public:
    PoolWatchers(PoolTree const* tree, Pool const* pool) : tree_(tree), pool_(pool) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    PoolTree const* tree_;
    Pool const* pool_;
};

class PoolIpWatchers : public ExtWatcher {
public:
    PoolIpWatchers(PoolTree const* tree, PoolIp const* node) : tree_(tree), node_(node) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    PoolTree const* tree_;
    PoolIp const* node_;
};

class PoolDomainWatchers : public ExtWatcher {
public:
    PoolDomainWatchers(PoolTree const* tree, PoolDomainGroup const* node) : tree_(tree), node_(node) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    PoolTree const* tree_;
    PoolDomainGroup const* node_;
};

} // namespace Status
