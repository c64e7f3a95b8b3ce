#pragma once
// One IP pool: a named set of local addresses whose sending addresses deliver the
// messages that name the pool. It keeps the pool-wide pauses and blocks, parks messages
// while the pool or one of a message's tags is paused, owns its nodes towards remote
// IPs and domain groups, and reports when it has addresses but none is usable. The
// registry owns it by value. Main loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "capacity/settings.h"
#include "dns/resolver/ipaddress.h"
#include "status/core/errors.h"
#include "status/mtas/mtatree.h"
#include "status/core/paused.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/poolip.h"
#include "status/pools/poolnodes.h"
#include "status/pools/pooltree.h"
#include "status/core/tag.h"
#include "status/core/watchable.h"

namespace Local {
class Pool;
}

namespace Status {

class PoolIps : public PoolNodes<Ip const*, PoolIp> {};
class PoolDomainGroupMap : public PoolNodes<PoolGroup*, PoolDomainGroup> {};

class Pool : public Watchable, public MtaPool {
public:
    // the default pool: id 0, "default", no addresses
    explicit Pool(PoolTree* tree);
    // a configured pool
    Pool(PoolTree* tree, Local::Pool const& row);
    // drops the parking queues (flushed), then the nodes
    ~Pool() override;

    // sending addresses join and leave (MtaPool)
    void add(Mta* mta) override;
    void remove(Mta* mta) override;
    std::string const& name() const override { return name_; }
    int64_t id() const override { return id_; }

    // the available sending addresses in order of joining; how many
    uint64_t mtas(std::function<void(Mta&)> const& function) const;
    uint64_t mtas() const;

    // the address set of a new row of the pool
    void refresh(Local::Pool const& row);
    // the pool left the configuration: it no longer lists any address
    void unlist() { addresses_.clear(); }
    // a new name and id from the configuration (the registry keeps its name map); an
    // unused parking queue takes the new name
    void rename(std::string const& name, int64_t id);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);

    bool paused() const;
    bool paused(Tag const& tag) const { return pauses_.paused(tag); }
    // where a message with these tags waits; null when it may go on
    ParkingQueue* parking(Tags const& tags);
    // the parking queue of one tag, made when missing
    ParkingQueue* parking(Tag const& tag);
    uint64_t parked(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t inmemory(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t parked(Tag const& tag) const;
    uint64_t inmemory(Tag const& tag) const;

    void release(bool parking);
    void release(Tag const& tag);

    // the node towards a remote IP, towards a domain group (made when missing)
    PoolIp* ip(Ip* ip);
    PoolIp* ip(Tavolen::Dns::IpAddress const& address);
    PoolDomainGroup* domaingroup(PoolGroup* group);

    // one budgeted step over the nodes: domain-group nodes removed, remote IP nodes removed
    std::pair<uint64_t, uint64_t> cleanup(uint64_t maxgroups, uint64_t maxips);
    bool used() const;

    // monitoring: the pool's pauses, blocks and "noip" issue; with `deep` also the state
    // of its pool x group nodes (without their relatives) and pool x IP nodes
    void catchup(Watcher* watcher, bool deep) const;
    void catchup(Watcher* watcher, Tag const& tag, bool deep) const;
    // a new monitor: the deep catch-up, every sending address's own state, the root's,
    // then the pool's effective capacity
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    // "from" and "pool" with the id
    void describe(Events::Message& event) const;
    // built-in defaults, the configuration's default setting, then the pool's own (by id)
    Capacity::Setting capacity() const;

    std::set<Tavolen::Dns::IpAddress> const& addresses() const { return addresses_; }
    std::vector<Mta*> const& members() const { return mtas_; }
    Paused const& pauses() const { return pauses_; }
    Errors const& errors() const { return errors_; }
    PoolIps const& ips() const { return ips_; }
    PoolIps& ips() { return ips_; }
    // MtaPool: for the fan-out of its sending addresses
    ExtWatcher const* watchers() const override { return this; }
    ExtWatcher const* groupWatchers() const override { return &groups_; }
    ExtWatcher const* ipWatchers() const override { return &ips_; }
    PoolDomainGroupMap const& domaingroups() const { return groups_; }
    PoolDomainGroupMap& domaingroups() { return groups_; }
    ParkingQueue* parkingQueue() const { return parking_.get(); }
    std::map<Tag, std::unique_ptr<ParkingQueue>> const& tagQueues() const { return tagQueues_; }
    PoolTree* tree() const { return tree_; }

private:
    Pool(PoolTree* tree, int64_t id, std::string name);
    // the "noip" issue, to the root's receivers and to the pool and its nodes
    void noip();
    // every domain-group node recomputes its queue limit
    void update();
    // "issue" "noip" while the pool lists addresses but none is available
    void issue(Watcher const* watcher) const;
    bool stops() const { return held_ || pauses_.stops(); }

    PoolTree* tree_;
    int64_t id_;
    std::string name_;
    std::set<Tavolen::Dns::IpAddress> addresses_;
    std::vector<Mta*> mtas_;
    PoolIps ips_;
    PoolDomainGroupMap groups_;
    Paused pauses_;
    // set by nothing so far; tested like a node-wide pause
    bool held_ = false;
    Errors errors_;
    std::unique_ptr<ParkingQueue> parking_;
    std::map<Tag, std::unique_ptr<ParkingQueue>> tagQueues_;
};

} // namespace Status
