#pragma once
// The counters report of one domain group for one second, as its monitors are shown it:
// the group's own four counts (expired, noips, notsecure, nobody), then per
// sending-address node its forced counts, the figures of its routes (counters, and
// unless the second is replayed their connection slots) and its parked and in-memory
// messages, then (not replayed) the pool nodes' parked and in-memory messages and the
// group's own queue and parked messages; overall, per tag, per pool, per sending
// address and per remote IP, or those of one tag only. unassignable and norecipients
// stay 0.
//
// A route's figures count once in its remote IP's entry, once in its sending address's,
// once in that address's pool's and once in the totals. The nodes fill their entries
// through `DomainGroup::Node::report` (the wired tree's classes know what to read).
// Built per monitor and second on the main loop and dropped once its event is built:
// entries are keyed by node identity, never followed, and keep the key's printable
// value (an address, a pool id) by copy.
#include <cstdint>
#include <deque>
#include <unordered_map>
#include "dns/resolver/ipaddress.h"
#include "status/core/snapshot.h"

namespace Status {

class DomainGroup;
class Ip;
class Mta;
class Pool;

class DomainCounters : public CounterSnapshot {
public:
    // the whole group, with the per-tag table; history: a replayed second, without
    // connection slots, queued and parked messages, and without pool-node entries
    DomainCounters(DomainGroup* group, int64_t second, bool history);
    // one tag: every figure is that tag's; no per-tag table
    DomainCounters(DomainGroup* group, int64_t second, bool history, Tag const& tag);
    ~DomainCounters() override = default;

    // per sending address (its IP as text), remote IP (as text) and pool (its id); the
    // address lists throw std::runtime_error for an address the system cannot print
    void mtas(Visitor const& visitor) const override;
    void ips(Visitor const& visitor) const override;
    void pools(Visitor const& visitor) const override;

    // the entry of a pool (made when missing), of a new sending-address entry (always
    // appended) and of a remote IP (made when missing); references stay valid for the
    // report's life
    Totals& pool(Pool const* pool, int64_t id);
    Totals& mta(Mta const* mta, Tavolen::Dns::IpAddress const& address);
    Totals& ip(Ip const* ip, Tavolen::Dns::IpAddress const& address);

    std::size_t poolEntries() const { return pools_.size(); }
    std::size_t mtaEntries() const { return mtas_.size(); }
    std::size_t ipEntries() const { return ips_.size(); }

private:
    void walk(DomainGroup* group);

    template <typename Value>
    struct Entry {
        void const* key;
        Value value;
        Totals totals;
    };
    // in order of first appearance
    std::deque<Entry<int64_t>> pools_;
    std::deque<Entry<Tavolen::Dns::IpAddress>> mtas_;
    std::deque<Entry<Tavolen::Dns::IpAddress>> ips_;
    std::unordered_map<void const*, Totals*> poolIndex_;
    std::unordered_map<void const*, Totals*> ipIndex_;
};

} // namespace Status
