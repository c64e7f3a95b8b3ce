#pragma once
// What the counters reports of the root, a sending address and a domain group read of
// one route: its ten per-second counters and, unless the report replays a past second,
// its connection slots (slots, still connecting, idle, messages handed to them), overall
// with each tag's value passed to the report's per-tag table, or for the report's tag.
// Main loop only.
#include "status/core/snapshot.h"

namespace Status {

class MtaIp;

namespace Reports {

Totals route(MtaIp const& route, CounterSnapshot& snapshot);

} // namespace Reports

} // namespace Status
