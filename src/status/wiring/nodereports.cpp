#include "status/wiring/nodereports.h"
#include "status/route/mtaip.h"
#include "status/route/pipes.h"

namespace Status::Reports {

Totals route(MtaIp const& route, CounterSnapshot& snapshot) {
    Totals figures;
    auto const& counters = route.counters();
    figures.bytes = snapshot.read(counters.bytes, &Counters::updateBytes);
    figures.connects = snapshot.read(counters.connects, &Counters::updateConnects);
    figures.reuses = snapshot.read(counters.reuses, &Counters::updateReuses);
    figures.attempts = snapshot.read(counters.attempts, &Counters::updateAttempts);
    figures.deliveries = snapshot.read(counters.deliveries, &Counters::updateDeliveries);
    figures.errors = snapshot.read(counters.errors, &Counters::updateErrors);
    figures.greylisted = snapshot.read(counters.greylisted, &Counters::updateGreylisted);
    figures.strange = snapshot.read(counters.strange, &Counters::updateStrange);
    figures.untriederrors = snapshot.read(counters.untriedErrors, &Counters::updateUntriedErrors);
    figures.untriedgreylisted = snapshot.read(counters.untriedGreylisted, &Counters::updateUntriedGreylisted);
    if (snapshot.history()) return figures;
    Pipes const& pipes = route.pipes();
    if (Tag const* tag = snapshot.tag()) {
        figures.connections = pipes.connections(*tag);
        figures.connecting = pipes.connecting(*tag);
        figures.idle = pipes.idle(*tag);
        figures.assigned = pipes.queue(*tag);
    } else {
        figures.connections = pipes.connections(snapshot.each(&Counters::updateConnections));
        figures.connecting = pipes.connecting(snapshot.each(&Counters::updateConnecting));
        figures.idle = pipes.idle(snapshot.each(&Counters::updateIdle));
        figures.assigned = pipes.queue(snapshot.each(&Counters::updateAssigned));
    }
    return figures;
}

} // namespace Status::Reports
