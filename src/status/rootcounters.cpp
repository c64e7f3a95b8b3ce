/*
 * Reads the root's counters and recipient domains while being constructed. The constructor without
 * a tag passes callbacks that fill the per-tag table, while the one with a tag asks for that tag's
 * values directly. Both add to the overall totals and stop before the domains for a past second.
 * domains() later shows the collected rows.
 */
#include "status/rootcounters.h"
#include "status/root.h"
#include "status/tag.h"

namespace Status {

namespace {

std::string nameOf(Domain const& domain) {
    char const* name = domain.hostname().unicode();
    return name ? name : "";
}

} // namespace

RootCounters::RootCounters(Root* root, long second, bool history) {
    auto const& intake = root->intake();
    // The returned number goes into the overall total, while the callback books each tag's share.
    total.forcederrors += intake.forced()(second, [this](Tag const& tag, uint64_t n) { updateForcedErrors(tag, n); });
    total.unassignable +=
        intake.unassignable()(second, [this](Tag const& tag, uint64_t n) { updateUnassignable(tag, n); });
    if (history) return;
    root->domains()([this](Domain const& domain) { process_domain(domain); });
}

RootCounters::RootCounters(Root* root, long second, bool history, Tag const& tag) {
    auto const& intake = root->intake();
    total.forcederrors += intake.forced()(tag, second);
    total.unassignable += intake.unassignable()(tag, second);
    if (history) return;
    root->domains()([this, &tag](Domain const& domain) { process_domain_tagged(domain, tag); });
}

void RootCounters::process_domain(Domain const& domain) {
    uint64_t waiting = domain.queue([this](Tag const& tag, unsigned long n) { updateQueue(tag, n); });
    // A domain without a parking place counts as 0 parked.
    uint64_t parked = domain.parking() ? domain.parking()->size() : 0;
    if (waiting == 0 && parked == 0) return;
    // Reached only with something to show: 0 waiting and 4 parked still make a row. Domains whose
    // names come out equal add up in one row.
    Totals& totals = row(nameOf(domain));
    totals.queue += waiting;
    totals.parked += parked;
    total.queue += waiting;
    total.parked += parked;
}

void RootCounters::process_domain_tagged(Domain const& domain, Tag const& tag) {
    // the broker does not tell the tags of parked messages: only those waiting count
    uint64_t waiting = domain.queue(tag);
    if (waiting == 0) return;
    row(nameOf(domain)).queue += waiting;
    total.queue += waiting;
}

void RootCounters::domains(Visitor const& visitor) const {
    for (auto const& [name, totals] : domainrows) visitor(Tavolen::JSON::Value(name.c_str()), totals);
}

} // namespace Status
