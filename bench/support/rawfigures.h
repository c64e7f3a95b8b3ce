#pragma once
// The 24 figures of a node's second as a JSON array made with bare libfastjson calls, in
// the order of the "counters" event: what the benchmarks set the events beside.
#include <libfastjson/json_object.h>
#include <cstdint>
#include "status/core/totals.h"

namespace Bench {

inline fjson_object* figures(Status::Totals const& totals) {
    static constexpr uint64_t Status::Totals::*order[] = {
        &Status::Totals::bytes,        &Status::Totals::connects,         &Status::Totals::reuses,
        &Status::Totals::attempts,     &Status::Totals::unassignable,     &Status::Totals::deliveries,
        &Status::Totals::errors,       &Status::Totals::greylisted,       &Status::Totals::expired,
        &Status::Totals::norecipients, &Status::Totals::noips,            &Status::Totals::notsecure,
        &Status::Totals::nobody,       &Status::Totals::strange,          &Status::Totals::forcederrors,
        &Status::Totals::forcedgreylisted, &Status::Totals::untriederrors, &Status::Totals::untriedgreylisted,
        &Status::Totals::connections,  &Status::Totals::connecting,       &Status::Totals::idle,
        &Status::Totals::queue,        &Status::Totals::assigned,         &Status::Totals::parked,
    };
    fjson_object* array = fjson_object_new_array();
    for (auto field : order) fjson_object_array_add(array, fjson_object_new_int64(int64_t(totals.*field)));
    return array;
}

} // namespace Bench
