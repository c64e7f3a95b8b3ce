#pragma once
// The 24 figures that a node reports for one second, overall and per tag. Figures 0
// to 17 count events of the second; 18 to 23 are gauges read when the snapshot is made.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include "base/json/value.h"
#include "status/core/tag.h"

namespace Status {

struct Totals {
    uint64_t bytes = 0;
    uint64_t connects = 0;
    uint64_t reuses = 0;
    uint64_t attempts = 0;
    uint64_t unassignable = 0;
    uint64_t deliveries = 0;
    uint64_t errors = 0;
    uint64_t greylisted = 0;
    uint64_t strange = 0;
    uint64_t forcederrors = 0;
    uint64_t forcedgreylisted = 0;
    uint64_t expired = 0;
    uint64_t norecipients = 0;
    uint64_t noips = 0;
    uint64_t notsecure = 0;
    uint64_t nobody = 0;
    uint64_t untriederrors = 0;
    uint64_t untriedgreylisted = 0;
    uint64_t connections = 0;
    uint64_t connecting = 0;
    uint64_t idle = 0;
    uint64_t queue = 0;
    uint64_t assigned = 0;
    uint64_t parked = 0;

    // the fields in their order, for code that walks all of them
    static constexpr uint64_t Totals::*fields[] = {
        &Totals::bytes,        &Totals::connects,         &Totals::reuses,        &Totals::attempts,
        &Totals::unassignable, &Totals::deliveries,       &Totals::errors,        &Totals::greylisted,
        &Totals::strange,      &Totals::forcederrors,     &Totals::forcedgreylisted, &Totals::expired,
        &Totals::norecipients, &Totals::noips,            &Totals::notsecure,     &Totals::nobody,
        &Totals::untriederrors, &Totals::untriedgreylisted, &Totals::connections, &Totals::connecting,
        &Totals::idle,         &Totals::queue,            &Totals::assigned,      &Totals::parked,
    };

    Totals& operator+=(Totals const& that) {
        for (auto field : fields) this->*field += that.*field;
        return *this;
    }
};

// The figures of one node for one second, built on request and dropped after use.
// The update operations feed the per-tag figures only; the node adds the overall
// figure to `total` itself. Node snapshots override the visitors that fit them.
class Counters {
public:
    using Visitor = std::function<void(Tavolen::JSON::Value const& key, Totals const& totals)>;

    Counters() = default;
    virtual ~Counters() = default;

    // per sending address, remote server IP, domain group and pool
    virtual void mtas(Visitor const& visitor) const { (void)visitor; }
    virtual void ips(Visitor const& visitor) const { (void)visitor; }
    virtual void domains(Visitor const& visitor) const { (void)visitor; }
    virtual void pools(Visitor const& visitor) const { (void)visitor; }

    // the figures of a tag, all zero when new
    Totals& counter(Tag const& tag) { return pertag[tag]; }

    void updateBytes(Tag const& tag, uint64_t n) { counter(tag).bytes += n; }
    void updateConnects(Tag const& tag, uint64_t n) { counter(tag).connects += n; }
    void updateReuses(Tag const& tag, uint64_t n) { counter(tag).reuses += n; }
    void updateAttempts(Tag const& tag, uint64_t n) { counter(tag).attempts += n; }
    void updateUnassignable(Tag const& tag, uint64_t n) { counter(tag).unassignable += n; }
    void updateDeliveries(Tag const& tag, uint64_t n) { counter(tag).deliveries += n; }
    void updateErrors(Tag const& tag, uint64_t n) { counter(tag).errors += n; }
    void updateGreylisted(Tag const& tag, uint64_t n) { counter(tag).greylisted += n; }
    void updateStrange(Tag const& tag, uint64_t n) { counter(tag).strange += n; }
    void updateForcedErrors(Tag const& tag, uint64_t n) { counter(tag).forcederrors += n; }
    void updateForcedGreylisted(Tag const& tag, uint64_t n) { counter(tag).forcedgreylisted += n; }
    void updateExpired(Tag const& tag, uint64_t n) { counter(tag).expired += n; }
    void updateNorecipients(Tag const& tag, uint64_t n) { counter(tag).norecipients += n; }
    void updateNoips(Tag const& tag, uint64_t n) { counter(tag).noips += n; }
    void updateNotsecure(Tag const& tag, uint64_t n) { counter(tag).notsecure += n; }
    void updateNobody(Tag const& tag, uint64_t n) { counter(tag).nobody += n; }
    void updateUntriedErrors(Tag const& tag, uint64_t n) { counter(tag).untriederrors += n; }
    void updateUntriedGreylisted(Tag const& tag, uint64_t n) { counter(tag).untriedgreylisted += n; }
    void updateConnections(Tag const& tag, uint64_t n) { counter(tag).connections += n; }
    void updateConnecting(Tag const& tag, uint64_t n) { counter(tag).connecting += n; }
    void updateIdle(Tag const& tag, uint64_t n) { counter(tag).idle += n; }
    void updateQueue(Tag const& tag, uint64_t n) { counter(tag).queue += n; }
    void updateAssigned(Tag const& tag, uint64_t n) { counter(tag).assigned += n; }
    void updateParked(Tag const& tag, uint64_t n) { counter(tag).parked += n; }

    // the node's figures over all messages, and per tag
    Totals total;
    std::unordered_map<Tag, Totals, Tag::Hash> pertag;
};

} // namespace Status
