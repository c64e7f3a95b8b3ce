/*
 * Turns delivery counters into the JSON of status events. A set of totals becomes a flat array
 * whose numbers are known by position alone, and each extract method passes list a walk over one
 * kind of name, from which list gathers the rows and sets them under its key. The runtime event is
 * built apart from these, from time windows instead of totals.
 */
#include "events/counters.h"

namespace Events {

namespace {

// the Totals fields in the order of the "data" array
constexpr uint64_t Status::Totals::*order[] = {
    &Status::Totals::bytes,         &Status::Totals::connects,          &Status::Totals::reuses,
    &Status::Totals::attempts,      &Status::Totals::unassignable,      &Status::Totals::deliveries,
    &Status::Totals::errors,        &Status::Totals::greylisted,        &Status::Totals::expired,
    &Status::Totals::norecipients,  &Status::Totals::noips,             &Status::Totals::notsecure,
    &Status::Totals::nobody,        &Status::Totals::strange,           &Status::Totals::forcederrors,
    &Status::Totals::forcedgreylisted, &Status::Totals::untriederrors,  &Status::Totals::untriedgreylisted,
    &Status::Totals::connections,   &Status::Totals::connecting,        &Status::Totals::idle,
    &Status::Totals::queue,         &Status::Totals::assigned,          &Status::Totals::parked,
};
// Compares the counts only: a field added to Totals::fields but not to the order stops the build,
// while a doubled or misplaced entry passes. A new field put anywhere but at the end shifts the
// positions behind it for every reader.
static_assert(std::size(order) == std::size(Status::Totals::fields));

// A sum of 120 with a peak of 9 gives [120, 9].
Tavolen::JSON::Value window(uint64_t sum, uint64_t peak) {
    Tavolen::JSON::Value pair(fjson_type_array);
    pair.append(Tavolen::JSON::Value(static_cast<unsigned long>(sum)));
    pair.append(Tavolen::JSON::Value(static_cast<unsigned long>(peak)));
    return pair;
}

} // namespace

Counters::Wrapper::Wrapper(Status::Totals const& totals) : Tavolen::JSON::Value(fjson_type_array) {
    // Zeros are written too, since leaving one out would move the numbers after it.
    for (auto field : order) append(Tavolen::JSON::Value(static_cast<unsigned long>(totals.*field)));
}

// The connecting count alone does not make totals worth sending: with connecting at 3 and the rest
// at 0 this is false. Once another field is set, the array carries connecting as well.
bool Counters::holds(Status::Totals const& totals) {
    for (auto field : Status::Totals::fields)
        if (field != &Status::Totals::connecting && totals.*field != 0) return true;
    return false;
}

void Counters::data(Status::Totals const& totals) {
    if (holds(totals)) set("data", Wrapper(totals));
}

Tavolen::JSON::Value Counters::row(Tavolen::JSON::Value const& name, Status::Totals const& totals) {
    Tavolen::JSON::Value row(fjson_type_object);
    row.set("name", name);
    // A row without figures keeps its name and simply has no "data".
    if (holds(totals)) row.set("data", Wrapper(totals));
    return row;
}

template <typename Visit>
void Counters::list(char const* key, Visit const& visit) {
    Tavolen::JSON::Value rows(fjson_type_array);
    // The callback holds a reference to the local rows, so visit has to make its calls before it
    // returns. Rows without "data" count as well, so the key is left out only when no name was
    // visited.
    visit([&rows](Tavolen::JSON::Value const& name, Status::Totals const& totals) { rows.append(row(name, totals)); });
    if (rows.size() != 0) set(key, rows);
}

void Counters::extract_tags(Status::Counters const& counters) {
    list("tags", [&counters](Status::Counters::Visitor const& visitor) {
        for (auto const& [tag, totals] : counters.pertag) visitor(tag.json(), totals);
    });
}

void Counters::extract_pools(Status::Counters const& counters) {
    // The visitor goes straight to the counters' own walk, which decides the rows and their order;
    // the mtas, domains and ips below work the same way.
    list("pools", [&counters](Status::Counters::Visitor const& visitor) { counters.pools(visitor); });
}

void Counters::extract_mtas(Status::Counters const& counters) {
    list("mtas", [&counters](Status::Counters::Visitor const& visitor) { counters.mtas(visitor); });
}

void Counters::extract_domains(Status::Counters const& counters) {
    list("domains", [&counters](Status::Counters::Visitor const& visitor) { counters.domains(visitor); });
}

void Counters::extract_ips(Status::Counters const& counters) {
    list("ips", [&counters](Status::Counters::Visitor const& visitor) { counters.ips(visitor); });
}

Runtime::Wrapper::Wrapper(Status::RuntimeCounter const& counter) : Tavolen::JSON::Value(fjson_type_object) {
    // The windows are aged before their sums and peaks are read, so that the figures below include
    // what ageing changes. The total has no window and needs no such step.
    counter.minute().age();
    counter.hour().age();
    counter.day().age();
    set("minute", window(counter.minute().sum(), counter.minute().peak()));
    set("hour", window(counter.hour().sum(), counter.hour().peak()));
    set("day", window(counter.day().sum(), counter.day().peak()));
    set("total", Tavolen::JSON::Value(static_cast<unsigned long>(counter.total())));
}

Runtime::Runtime(Status::RuntimeCounter const& deliveries, Status::RuntimeCounter const& consumed)
    : Message("runtime") {
    set("deliveries", Wrapper(deliveries));
    set("consumed", Wrapper(consumed));
}

} // namespace Events
