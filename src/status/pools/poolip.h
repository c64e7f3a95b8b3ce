#pragma once
// The node of one pool towards one remote server IP: the pauses that name the pool and
// that address, whether the pool's routes to the address are paused, and the release
// of those routes when a pause applies. The pool owns it; the remote IP keeps a link.
// Main loop only.
#include <cstdint>
#include <functional>
#include "status/groups/ip.h"
#include "status/core/paused.h"
#include "status/pools/pooldomaingroups.h"
#include "status/core/watchable.h"

namespace Local {
class Pauses;
}

namespace Status {

class MtaRoute;
class Pool;
class PoolTree;

class PoolIp : public Watchable, public Ip::PoolNode {
public:
    // takes its pauses from the installed snapshot, links itself to the remote IP and
    // links the pool's nodes of the domain groups that the remote IP serves
    PoolIp(PoolTree* tree, Pool* pool, Ip* ip);
    // unlinks itself from the remote IP
    ~PoolIp() override;

    // paused by its own pauses or the remote IP's; with `wide` also by the pool's or
    // the root's
    bool paused(bool wide) const;
    bool paused(Tag const& tag, bool wide) const;

    // takes the pauses of a new snapshot; the routes release what the pauses hold
    void refresh(Local::Pauses const& pauses);

    // the existing routes of the pool's sending addresses (available or not) to the IP
    uint64_t mtaips(std::function<void(MtaRoute&)> const& function) const;
    // the routes give up what they hold (and close), or what they hold of one tag
    void release();
    void release(Tag const& tag);

    // a pool node of a domain group that the remote IP serves joins the list (its
    // monitors and its group's then see the node's pause changes; a monitor of this
    // node gets a "domain" event and the joining node's state); the node leaves it when
    // it goes
    void add(PoolDomainGroup* node);
    void remove(PoolDomainGroup* node) { domaingroups_.remove(node); }

    // nothing to do; the pool calls it ahead of `used`
    uint64_t cleanup() { return 0; }
    // node-wide pauses and monitors keep it
    bool used() const;

    // monitoring: the node's pauses (all, or the node-wide ones and those of the tag)
    void catchup(Watcher const* watcher) const;
    void catchup(Watcher const* watcher, Tag const& tag) const;
    // a new monitor: each route's state, the node's, the remote IP's, the pool's own and
    // the root's
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    ExtWatcher const* watchers() const override { return this; }
    // "from", "pool" (the pool id), "to", "ip"
    void describe(Events::Message& event) const;

    Pool* pool() const { return pool_; }
    Ip* ip() const { return ip_; }
    Paused const& pauses() const { return pauses_; }
    PoolDomainGroups const& domaingroups() const { return domaingroups_; }

private:
    Paused build(Local::Pauses const& pauses) const;
    bool stops() const { return held_ || pauses_.stops(); }

    PoolTree* tree_;
    Pool* pool_;
    Ip* ip_;
    Paused pauses_;
    // set by nothing so far; tested like a node-wide pause
    bool held_ = false;
    PoolDomainGroups domaingroups_;
};

} // namespace Status
