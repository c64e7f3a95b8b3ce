#include "status/mtas/mtacounters.h"
#include "status/mtas/mta.h"

namespace Status {

MtaCounters::MtaCounters(Mta* mta, int64_t second, bool history) : CounterSnapshot(second, history, nullptr) {
    walk(mta);
}

MtaCounters::MtaCounters(Mta* mta, int64_t second, bool history, Tag const& tag)
    : CounterSnapshot(second, history, &tag) {
    walk(mta);
}

void MtaCounters::walk(Mta* mta) {
    total.norecipients += read(mta->counter(), &Counters::updateNorecipients);
    // every route once, in the address's order of routes
    for (auto const& [remote, route] : mta->routeMap()) {
        route->report(*this);
        auto found = routes_.find(route.get());
        if (found != routes_.end()) total += found->second;
    }
    // the nodes add their forced, parked and in-memory counts to the totals themselves
    for (auto const& [group, node] : mta->nodeMap()) node->report(*this);
    if (history()) return;
    total.parked += gauge([mta](PerTag const& each) { return mta->parked(each); },
                          [mta](Tag const& tag) { return mta->parked(tag); }, &Counters::updateParked);
    total.queue += gauge([mta](PerTag const& each) { return mta->inmemory(each); },
                         [mta](Tag const& tag) { return mta->inmemory(tag); }, &Counters::updateQueue);
}

Totals const* MtaCounters::routed(MtaRoute const* route) const {
    auto found = routes_.find(route);
    return found == routes_.end() ? nullptr : &found->second;
}

void MtaCounters::domains(Visitor const& visitor) const {
    for (auto const& [name, totals] : groups_) visitor(Tavolen::JSON::Value(name.c_str()), totals);
}

} // namespace Status
