#pragma once
// The figures of one second of a pool, of a pool towards one remote IP and of a pool
// towards one domain group, as their monitors are shown them: overall with the per-tag
// table, or those of one tag only. Each set is built on the stack for one "counters"
// event and dropped with it; the nodes keep no per-second state of their own (every
// figure is read from the routes, sending addresses and queues for the second asked).
//
// A past second (`history`: a monitor replaying the last minute) reads only what was
// counted in that second: the current figures (connections, connecting, idle, queue,
// assigned, parked) stay 0.
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "status/core/counter.h"
#include "status/core/totals.h"

namespace Status {

class Mta;
class MtaDomainGroup;
class MtaIp;
class NodeGroup;
class Pool;
class PoolDomainGroup;
class PoolIp;
class Tag;

// Reads counters for one second into a counter set: overall with each tag's count passed
// to an update operation, or (`tag` given) the one tag's count and no per-tag table.
class SecondReader {
public:
    using Update = void (Counters::*)(Tag const&, uint64_t);
    using PerTag = std::function<void(Tag const&, uint64_t)>;

    SecondReader(Counters& into, int64_t second, bool history, Tag const* tag)
        : into_(into), second_(second), history_(history), tag_(tag) {}

    // a per-second counter's value of the second
    uint64_t read(TaggedCounter const& counter, Update update) const;
    // a current figure, read for every tag or for the one tag
    uint64_t gauge(std::function<uint64_t(PerTag const&)> const& all, std::function<uint64_t(Tag const&)> const& one,
                   Update update) const;
    // a route's ten counters of the second and, live, its connection slots' figures
    Totals route(MtaIp const& route) const;
    // a sending-address node's parked and in-memory messages (live only)
    void queued(MtaDomainGroup const& node, Totals& into) const;
    void queued(PoolDomainGroup const& node, Totals& into) const;
    // the sending address's own parked messages (live only)
    uint64_t parked(Mta const& mta) const;

    int64_t second() const { return second_; }
    bool history() const { return history_; }
    Tag const* tag() const { return tag_; }

private:
    Counters& into_;
    int64_t second_;
    bool history_;
    Tag const* tag_;
};

// A pool: a row per available sending address (its routes, its no-recipient count, its
// nodes of domain groups with member domains, its parked messages) and a row per domain
// group name (the pair nodes' routes and queues, the pool's own nodes' queues). A route
// shared by two groups of one address counts once in the address row and once in each
// group row; groups that share a name share a row.
class PoolCounters : public Counters {
public:
    PoolCounters(Pool const& pool, int64_t second, bool history);
    PoolCounters(Pool const& pool, int64_t second, bool history, Tag const& tag);
    ~PoolCounters() override = default;

    void mtas(Visitor const& visitor) const override;
    void domains(Visitor const& visitor) const override;

    std::vector<std::pair<Mta const*, Totals>> rows;
    std::map<std::string, Totals> domainrows;

private:
    void fill(Pool const& pool, SecondReader const& reader);
    void process(Mta& mta, SecondReader const& reader, std::unordered_map<NodeGroup const*, Totals*>& groups);
};

// A pool towards one remote IP: a row per sending address of the pool (available or not)
// with a route to the IP.
class PoolIpCounters : public Counters {
public:
    PoolIpCounters(PoolIp const& node, int64_t second, bool history);
    PoolIpCounters(PoolIp const& node, int64_t second, bool history, Tag const& tag);
    ~PoolIpCounters() override = default;

    void mtas(Visitor const& visitor) const override;

    std::vector<std::pair<Mta const*, Totals>> rows;

private:
    void fill(PoolIp const& node, SecondReader const& reader);
};

// A pool towards one domain group: a row per available sending address of the pool and
// one per route of their nodes for the group (two addresses towards one remote IP: two
// rows of that IP's name); the node's own queue counts in the totals only.
class PoolDomainCounters : public Counters {
public:
    PoolDomainCounters(PoolDomainGroup const& node, int64_t second, bool history);
    PoolDomainCounters(PoolDomainGroup const& node, int64_t second, bool history, Tag const& tag);
    ~PoolDomainCounters() override = default;

    void mtas(Visitor const& visitor) const override;
    void ips(Visitor const& visitor) const override;

    // one sending address
    void process_mta(Mta& mta, PoolDomainGroup const& node, SecondReader const& reader);

    std::vector<std::pair<Mta const*, Totals>> rows;
    // by (remote IP, sending address): a stable order of the routes
    std::map<std::pair<Tavolen::Dns::IpAddress, Tavolen::Dns::IpAddress>, Totals> routerows;

private:
    void fill(PoolDomainGroup const& node, SecondReader const& reader);
};

} // namespace Status
