/*
 * Gathers one second's figures during construction. Both constructors end in walk(), where the
 * registries report into this object first, followed by the root's own counters and the recipient
 * domains. Whether the base holds a tag decides between process_domain() and
 * process_domain_tagged(). The const visitors then read the finished rows.
 */
#include "status/root/rootcounters.h"
#include "status/root/root.h"
#include "status/core/tag.h"

namespace Status {

namespace {

std::string nameOf(Domain const& domain) {
    // A null name becomes an empty string, because std::string must not be built from a null
    // pointer.
    char const* name = domain.hostname().unicode();
    return name ? name : "";
}

} // namespace

RootCounters::RootCounters(Root* root, long second, bool history) : CounterSnapshot(second, history, nullptr) {
    walk(root);
}

RootCounters::RootCounters(Root* root, long second, bool history, Tag const& tag)
    : CounterSnapshot(second, history, &tag) {
    walk(root);
}

void RootCounters::walk(Root* root) {
    // pools with their sending addresses, then the domain groups
    if (root->registries()) root->registries()->report(*this);
    auto const& intake = root->intake();
    total.forcederrors += read(intake.forced(), &Counters::updateForcedErrors);
    total.unassignable += read(intake.unassignable(), &Counters::updateUnassignable);
    if (history()) return;
    total.parked += gauge([root](PerTag const& each) { return root->parked(each); },
                          [root](Tag const& tag) { return root->parked(tag); }, &Counters::updateParked);
    if (tag())
        root->domains()([this](Domain const& domain) { process_domain_tagged(domain, *tag()); });
    else
        root->domains()([this](Domain const& domain) { process_domain(domain); });
}

// Gives an index because a later emplace_back may move the elements, which would invalidate a
// reference to a row. The key is not looked up: the same key twice makes two rows.
std::size_t RootCounters::poolrow(Tavolen::JSON::Value const& key) {
    poolrows.emplace_back(key, Totals());
    return poolrows.size() - 1;
}

std::size_t RootCounters::mtarow(Tavolen::JSON::Value const& key) {
    mtarows.emplace_back(key, Totals());
    return mtarows.size() - 1;
}

void RootCounters::process_domain(Domain const& domain) {
    uint64_t waiting = domain.queue([this](Tag const& tag, unsigned long n) { updateQueue(tag, n); });
    uint64_t parked = domain.parking() ? domain.parking()->size() : 0;
    if (waiting == 0 && parked == 0) return;
    // Made only after the early return, so idle domains leave no row. A domain group of the same
    // name shares the row, hence the additions: 3 waiting and 2 parked raise both row and total by
    // those amounts.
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

void RootCounters::mtas(Visitor const& visitor) const {
    for (auto const& [key, totals] : mtarows) visitor(key, totals);
}

void RootCounters::domains(Visitor const& visitor) const {
    for (auto const& [name, totals] : domainrows) visitor(Tavolen::JSON::Value(name.c_str()), totals);
}

void RootCounters::pools(Visitor const& visitor) const {
    for (auto const& [key, totals] : poolrows) visitor(key, totals);
}

} // namespace Status
