#pragma once
// The registry of IP pools: one pool per configured pool plus the default pool (id 0,
// "default"), which always exists. Lookups by name (a message's "pool"), by id (pauses
// and error rules) and by local address (the pool a sending address joins); snapshot
// refreshes and releases fan out to every pool; a budgeted cleanup removes pools
// nobody uses. Main loop only.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include "status/pools/pool.h"
#include "status/root/registries.h"
#include "status/core/watcher.h"

namespace Local {
class Pools;
}

namespace Status {

class MemberGroup;
class Waiter;

class Pools : public ExtWatcher, public PoolRegistry {
public:
    // the default pool, then one pool per configured pool in snapshot order
    Pools(PoolTree* tree, Local::Pools const& pools);
    Pools(Pools const&) = delete;
    Pools& operator=(Pools const&) = delete;
    ~Pools() override = default;

    // the default pool
    Pool* get() { return &default_; }
    // by id (0: the default pool; null when no pool has it)
    Pool* get(uint64_t id);
    Pool const* get(uint64_t id) const;
    // by name (null when none; "default" only when a configured pool bears it)
    Pool* get(std::string const& name);
    Pool const* get(std::string const& name) const;
    bool contains(std::string const& name) const { return names_.count(name) != 0; }
    // the first pool that lists the address, else the default pool
    Pool* get(Tavolen::Dns::IpAddress const& address);
    // every pool in list order, the default pool last; how many calls
    std::size_t operator()(std::function<void(Pool&)> const& function);
    std::size_t operator()(std::function<void(Pool const&)> const& function) const;

    // PoolRegistry
    void refresh(Local::Pools const& pools) override;
    void refresh(Local::Pauses const& pauses) override;
    void refresh(Local::Errors const& errors) override;
    bool exists(char const* name) const override { return name && contains(name); }
    bool exists(int32_t id) const override { return id >= 0 && get(static_cast<uint64_t>(id)) != nullptr; }
    void node(int32_t id, Tavolen::Dns::IpAddress const& remote) override;
    void release(bool all) override;
    void release(Tag const& tag) override;

    // The node of a pool (by id) towards the group a recipient domain joined: made now
    // when the group is known, else by a waiter that the domain tells once it is
    // (`waiter`). The waiter keeps the id, not the pool, and looks it up again.
    bool enforce(int32_t id, MemberGroup* group) override;
    Waiter* waiter(int32_t id);

    // one budgeted step: pool nodes of remote IPs removed, pool nodes of domain groups
    // removed, pools removed
    std::tuple<uint64_t, uint64_t, uint64_t> cleanup(uint64_t maxpools, uint64_t maxgroups, uint64_t maxips);

    // monitoring: the catch-up of every pool (with `deep` also of its nodes), the default
    // pool last
    void catchup(Watcher* watcher, bool deep) const;
    void catchup(Watcher* watcher, Tag const& tag, bool deep) const;
    // to every pool
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    std::list<Pool> const& pools() const { return pools_; }
    std::map<std::string, Pool*> const& names() const { return names_; }

private:
    PoolTree* tree_;
    std::list<Pool> pools_;
    std::list<Pool>::iterator cursor_;
    std::map<std::string, Pool*> names_;
    Pool default_;
};

} // namespace Status
