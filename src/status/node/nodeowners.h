#pragma once
// What a sending-address node (one sending address towards one domain group) needs of
// the nodes around it: the tree's root, its sending address, its domain group, the
// routes it sends over and the pool node of its address and group. The tree's classes
// implement these; the node holds plain pointers (none owned). Main loop only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "local/pauses.h"
#include "status/core/totals.h"

namespace Capacity {
class Setting;
class Settings;
}
namespace Local {
class Errors;
}

namespace Status {

class ExtWatcher;
class FanRoot;
class MtaDomainGroup;
class NodeGroup;
class QueueGroup;
class QueueTree;
class Tag;
class Watcher;

// One route of the node: its sending address towards one remote server IP.
class NodeRoute {
public:
    virtual ~NodeRoute() = default;
    // the remote server IP
    virtual Tavolen::Dns::IpAddress const& to() const = 0;
    // times of the latest connection and the latest attempt (0: none)
    virtual double lastConnect() const = 0;
    virtual double lastAttempt() const = 0;
    // bytes sent and attempts made over the last 60 seconds
    virtual std::uint64_t bytes() const = 0;
    virtual std::uint64_t attempts() const = 0;
    // the route's connection slots: all of them, idle, still connecting, messages handed
    // to them, and whether one is scheduled to connect after `now`
    virtual std::uint64_t connections() const = 0;
    virtual std::uint64_t idle() const = 0;
    virtual std::uint64_t connecting() const = 0;
    virtual std::uint64_t assigned() const = 0;
    virtual bool scheduled(double now) const = 0;
    // offline under the node's connection settings
    virtual bool offline(Capacity::Setting const& setting) const = 0;
    // paused by its own pauses, whole or for the tag
    virtual bool paused() const = 0;
    virtual bool paused(Tag const& tag) const = 0;
    // closes its slots that are still being set up
    virtual void abort() = 0;
    // lets go of the messages it holds for the group (of the tag)
    virtual void release(NodeGroup const* group) = 0;
    virtual void release(Tag const& tag, NodeGroup const* group) = 0;
    // the node joins or leaves the route's list of nodes
    virtual void add(MtaDomainGroup* node) = 0;
    virtual void remove(MtaDomainGroup* node) = 0;

    // --- live monitoring (the defaults: nothing to tell)
    // the route's own monitors; may be null
    virtual ExtWatcher const* watchers() const { return nullptr; }
    // the route's catch-up (its pauses, its offline state; of one tag when given), then,
    // with `remote`, that of its remote IP (its pauses)
    virtual void catchup(Watcher* watcher, Tag const* tag, bool remote) const {
        (void)watcher;
        (void)tag;
        (void)remote;
    }
    // the route's figures of one second (of one tag when given): its per-second counts,
    // and, unless `history`, its slots' live values; each tag's count also goes to the
    // set's update operation (only without `tag`)
    virtual Totals figures(Counters& set, std::int64_t second, bool history, Tag const* tag) const {
        (void)set;
        (void)second;
        (void)history;
        (void)tag;
        return Totals();
    }
    // when the node may next attempt a delivery over the route (0: now)
    virtual double nextAttempt(MtaDomainGroup const* node) const {
        (void)node;
        return 0;
    }
};

// The pool node of the node's sending address towards the group.
class NodePool {
public:
    virtual ~NodePool() = default;
    virtual void runqueue() = 0;
    // its watchers and those above it; may be null
    virtual ExtWatcher const* watchers() const = 0;
};

// The domain group.
class NodeGroup {
public:
    virtual ~NodeGroup() = default;
    virtual std::string name() const = 0;
    // its host names
    virtual Local::Domains const& names() const = 0;
    // its remote server IPs with their preferences, in ascending preference
    virtual std::vector<std::pair<int, Tavolen::Dns::IpAddress>> remotes() const = 0;
    // its own capacity setting
    virtual Capacity::Setting const& capacity() const = 0;
    // the time it was last used, and whether it still has member domains
    virtual double lastUsed() const = 0;
    virtual bool members() const = 0;
    // its fractured queue holds nothing that may leave from the local IP
    virtual bool fracturedEmpty(Tavolen::Dns::IpAddress const& local) const = 0;
    // what the node's queue needs of it
    virtual QueueGroup* queueGroup() = 0;
    // its watchers; may be null
    virtual ExtWatcher const* watchers() const = 0;
    // the node joins or leaves the group
    virtual void add(MtaDomainGroup* node) = 0;
    virtual void remove(MtaDomainGroup* node) = 0;
    // when its DNS data for the remote address expires (0: the address is not its own)
    virtual double expire(Tavolen::Dns::IpAddress const& remote) const {
        (void)remote;
        return 0;
    }
    // its catch-up with its nodes (of one tag when given), for a node's new monitor
    virtual void catchup(Watcher* watcher, Tag const* tag) const {
        (void)watcher;
        (void)tag;
    }
};

// The sending address (a local IP or an external relay).
class NodeSender {
public:
    virtual ~NodeSender() = default;
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    // its host name; empty when it has none
    virtual std::string hostname() const = 0;
    // its pool's id; -1 without a pool
    virtual std::int32_t pool() const = 0;
    // its route to a remote IP, found or made; null when there can be none
    virtual NodeRoute* route(Tavolen::Dns::IpAddress const& remote) = 0;
    // its node for another group (made when `create`); null when there is none
    virtual MtaDomainGroup* domaingroup(NodeGroup* group, bool create) = 0;
    // its pool's node for the group (found or made); null without a pool
    virtual NodePool* pooldomaingroup(NodeGroup* group) = 0;
    // its watchers; may be null
    virtual ExtWatcher const* watchers() const = 0;
    // its pool's watchers; may be null
    virtual ExtWatcher const* poolWatchers() const { return nullptr; }
    // its own catch-up (of one tag when given), for a node's new monitor
    virtual void catchup(Watcher* watcher, Tag const* tag) const {
        (void)watcher;
        (void)tag;
    }
};

// The root: the queues' needs, the installed snapshot parts.
class NodeTree {
public:
    virtual ~NodeTree() = default;
    // clock, overflow and parking queues, re-filing of returning messages
    virtual QueueTree* queues() = 0;
    virtual Capacity::Settings const& capacities() const = 0;
    virtual Local::Pauses const& pauses() const = 0;
    virtual Local::Errors const& errors() const = 0;
    // the root as the fan-outs meet it (null: the node's events reach its own relatives)
    virtual FanRoot const* fanRoot() const { return nullptr; }
    // the root's catch-up (of one tag when given), for a node's new monitor
    virtual void catchup(Watcher* watcher, Tag const* tag) const {
        (void)watcher;
        (void)tag;
    }
};

} // namespace Status
