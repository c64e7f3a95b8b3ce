#pragma once
// The fan-outs of the delivery tree's events: an event sent on a node also reaches the
// monitors of the related nodes, each node once, in a fixed order. A fan-out only
// chooses the nodes; each node's `notify` delivers (plain subscribers, then those of
// the tag). Fan-outs are small values made on the stack by the sending node just before
// it sends, after asking `monitored`, so that nothing is built while nobody watches.
//
//   sent on          receivers, in order
//   the root         the root, every domain group, every remote IP, every pool with its
//                    pool x group and pool x IP nodes, every active sending address
//                    with its pair nodes and routes            (RootWatchers)
//   a route          the root, the route, its pool x IP node, its pool, its sending
//                    address, its remote IP, each linked pair node followed by that
//                    node's domain group                       (MtaIpWatchers)
//   a domain group   the root, the group, every sending address, every remote IP of
//                    the group, each pair node of the group followed by its routes
//                                                              (DomainWatchers)
//   a sending addr.  the root, then at most six lists: its pool, the address, the
//                    pool's pool x group nodes, its pair nodes, the pool's pool x IP
//                    nodes, its routes                         (MtaWatchers)
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include "status/core/watcher.h"

namespace Status {

// Called for each node of a walk in order; answering true stops the walk.
using FanVisit = std::function<bool(ExtWatcher const* node)>;

// The root as the fan-outs meet it.
class FanRoot {
public:
    // the monitors subscribed anywhere in the tree (0: nobody watches anything)
    virtual uint64_t monitors() const = 0;
    // the root's own monitors
    virtual ExtWatcher const* watchers() const = 0;
    // every other node of the tree in the root's fan-out order; true when stopped
    virtual bool fan(FanVisit const& visit) const = 0;

protected:
    ~FanRoot() = default;
};

// A node with a fan-out of its own: the nodes after the root and the node itself.
class FanNode {
public:
    // the node's own monitors
    virtual ExtWatcher const* watchers() const = 0;
    // the related nodes after the node itself, in order; true when stopped
    virtual bool fan(FanVisit const& visit) const = 0;

protected:
    ~FanNode() = default;
};

// A domain group's fan-out also asks whether the group has member domains.
class FanGroup : public FanNode {
public:
    virtual bool members() const = 0;

protected:
    ~FanGroup() = default;
};

// The root's events: every node of the tree. `monitored(true)` answers from the root's
// count alone; `monitored(false)` walks (false at once when the count is 0).
class RootWatchers : public ExtWatcher {
public:
    explicit RootWatchers(FanRoot const* root) : root_(root) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    FanRoot const* root_;
};

// The events of a route (and of any node whose fan-out is "root, node, related
// nodes"): false at once when the root's count is 0, else any node watched.
class MtaIpWatchers : public ExtWatcher {
public:
    MtaIpWatchers(FanRoot const* root, FanNode const* node) : root_(root), node_(node) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

protected:
    // any node of the fan-out watched
    bool any(bool tags) const;

    FanRoot const* root_;
    FanNode const* node_;
};

// The events of a domain group: false for a group without member domains; with tags
// also false when the root's count is 0.
class DomainWatchers : public MtaIpWatchers {
public:
    DomainWatchers(FanRoot const* root, FanGroup const* group) : MtaIpWatchers(root, group), group_(group) {}
    bool monitored(bool tags) const override;

private:
    FanGroup const* group_;
};

// The root and a list of at most six further fan-outs (null entries are skipped).
class Watchers : public ExtWatcher {
public:
    static constexpr std::size_t capacity = 6;

    explicit Watchers(FanRoot const* root) : root_(root) {}
    // adds an entry; false (and nothing added) when the list is full
    bool add(ExtWatcher const* entry);

    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    // with tags false at once when the root's count is 0; else the root or any entry
    bool monitored(bool tags) const override;

    std::size_t size() const { return size_; }

private:
    FanRoot const* root_;
    std::array<ExtWatcher const*, capacity> entries_{};
    std::size_t size_ = 0;
};

// The events of a sending address: its pool, the address, the pool's pool x group
// nodes, its pair nodes, the pool's pool x IP nodes, its routes.
using MtaWatchers = Watchers;

} // namespace Status
