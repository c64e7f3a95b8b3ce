#pragma once
// The counters report of one sending address for one second, as its monitors are shown
// it: the address's no-recipient count, the figures of its routes (counters, and unless
// the second is replayed their connection slots), the forced counts and the parked and
// in-memory messages of its nodes per domain group and of the address itself; overall,
// per tag and per domain group, or those of one tag only. Its only breakdown is the
// group rows ("domains"); the other five figures (unassignable, expired, noips,
// notsecure, nobody) stay 0.
//
// The routes and nodes fill their rows through `MtaRoute::report` and `MtaNode::report`
// (the wired tree's classes know what to read); each route's row is read once and then
// added to the rows of the groups whose nodes use it, so group rows overlap when one
// route serves several groups. Built per monitor and second on the main loop and dropped
// once its event is built: the rows are keyed by node identity and never followed.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include "status/core/snapshot.h"

namespace Status {

class Mta;
class MtaRoute;

class MtaCounters : public CounterSnapshot {
public:
    // the whole address, with the per-tag table; history: a replayed second, without
    // connection slots, parked and in-memory messages
    MtaCounters(Mta* mta, int64_t second, bool history);
    // one tag: every figure is that tag's; no per-tag table
    MtaCounters(Mta* mta, int64_t second, bool history, Tag const& tag);
    ~MtaCounters() override = default;

    // one row per domain group name, its name as a JSON string
    void domains(Visitor const& visitor) const override;

    // the row of a route, made empty when missing (the route's own `report` fills it and
    // the report adds it to the totals)
    Totals& route(MtaRoute const* route) { return routes_[route]; }
    // the row a route filled (null: none)
    Totals const* routed(MtaRoute const* route) const;
    // the row of a domain group, made empty when missing
    Totals& group(std::string const& name) { return groups_[name]; }

    std::map<std::string, Totals> const& groups() const { return groups_; }

private:
    void walk(Mta* mta);

    // by name: rows come out in name order
    std::map<std::string, Totals> groups_;
    std::unordered_map<MtaRoute const*, Totals> routes_;
};

} // namespace Status
