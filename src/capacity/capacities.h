#pragma once
// The capacity part of a configuration snapshot: every capacity row, indexed by the
// scope its rules name (no scope, a pool, a local IP, a recipient domain, a pool and a
// domain, a local IP and a domain), the flood responses and the schedules. Delivery
// nodes look their capacities up here and compose them (Setting::assign and the
// merging constructor):
//   domain:        defaults, global, get(name)
//   domain group:  defaults, global, the preferred of get(name) over its domains
//   pool:          defaults, global, get(pool)
//   pool x group:  merge(get(pool), group) or the group; then get(pool, name) per domain
//   address x group: merge(defaults + get(pool) + get(ip), group) when either exists,
//                  else the group; the scheduled capacity by domain; the preferred
//                  get(pool, name), then the preferred get(ip, name); the scheduled
//                  capacity by (ip, domain); a flood response in force last, without id
//
// Built once on the loader's thread; read-only afterwards. Worker threads match replies
// against `reduced()`; the main thread uses the lookups and `activate`.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include "capacity/domainregistry.h"
#include "capacity/keys.h"
#include "capacity/reduced.h"
#include "capacity/scheduledsettings.h"
#include "capacity/settings.h"
#include "database/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Capacity {

// One row of the capacity table; its ids hold exactly its own id.
class Stored : public Setting {
public:
    explicit Stored(Tavolen::Sql::Row const& row);
    Stored(Stored const&) = default;
    ~Stored() override = default;

    // lower precedence first, then the lower id
    bool preferred(Stored const& other) const {
        return precedence != other.precedence ? precedence < other.precedence : id < other.id;
    }

    std::uint32_t id = 0;
    std::uint32_t precedence = 0;
    std::string name;
};

class Settings {
public:
    using PoolName = std::pair<std::uint64_t, Tavolen::Dns::Hostname>;
    struct PoolNameLess {
        bool operator()(PoolName const& a, PoolName const& b) const {
            if (a.first != b.first) return a.first < b.first;
            return NameLess()(a.second, b.second);
        }
    };

    // nothing configured: no capacity, no flood response, no schedule
    Settings() = default;
    // reads flood responses, schedules, capacity rows and rules, in this order. A failed
    // query throws, and so does a rule whose local IP is no numeric address (the whole
    // part fails and the previous one stays in use).
    explicit Settings(Tavolen::Sql::Connection* connection);
    Settings(Settings const&) = delete;
    Settings& operator=(Settings const&) = delete;
    virtual ~Settings() = default;

    // flags the domains of the domain rules, then those of the (IP, domain) rules, then
    // those of the (pool, domain) rules as configured; then the schedules' domains
    void activate(DomainRegistry* root) const;

    Stored const* global() const { return global_; }
    Stored const* get(std::int32_t pool) const;
    Stored const* get(Tavolen::Dns::IpAddress const& ip) const;
    Stored const* get(Tavolen::Dns::Hostname const& domain) const;
    Stored const* get(std::int32_t pool, Tavolen::Dns::Hostname const& domain) const;
    Stored const* get(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const;
    // the first capacity row with that id, also one no rule names; null when none
    Stored const* find(std::uint32_t id) const;

    // of two capacities the preferred one (see Stored::preferred); null only when both are
    static Stored const* preferred(Stored const* a, Stored const* b);

    // assigns (with ids) the capacity of every step of the schedule that applies on
    // the day: steps in stored order up to the first one beyond the day; a step whose
    // capacity row does not exist is passed over. Day -1 (no state) applies nothing.
    // Gives whether any step applied.
    bool apply(Schedule const& schedule, std::int64_t day, Setting& target) const;

    std::deque<Stored> const& stored() const { return stored_; }
    ReducedSettings const& reduced() const { return reduced_; }
    ScheduledSettings const& scheduled() const { return scheduled_; }
    // every row read: capacity rows and rules, and also the flood responses, the
    // schedules with their rules and steps and the schedule states, so that a change
    // of any of them (a state's daily advance included) makes the delivery state
    // re-compose the capacities of its existing nodes
    Database::Hash const& hash() const { return hash_; }

private:
    static std::uint64_t key(std::int32_t pool) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(pool)); }
    // reads the flood responses; gives the connection for the schedules that follow
    Tavolen::Sql::Connection* flood(Tavolen::Sql::Connection* connection);
    void place(Tavolen::Sql::Row const& rule);

    // first: the readers fold their rows into it while the members below are built
    Database::Hash hash_;
    std::deque<Stored> stored_;
    Stored const* global_ = nullptr;
    std::map<std::uint64_t, Stored const*> pools_;
    std::map<Tavolen::Dns::IpAddress, Stored const*> ips_;
    std::map<Tavolen::Dns::Hostname, Stored const*, NameLess> domains_;
    std::map<PoolName, Stored const*, PoolNameLess> pooldomains_;
    std::map<IpName, Stored const*, IpNameLess> ipdomains_;
    ReducedSettings reduced_;
    ScheduledSettings scheduled_;
};

} // namespace Capacity
