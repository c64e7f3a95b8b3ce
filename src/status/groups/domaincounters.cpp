#include "status/groups/domaincounters.h"
#include "status/groups/domaingroup.h"

namespace Status {

namespace {

Tavolen::JSON::Value text(Tavolen::Dns::IpAddress const& address) {
    // throws std::runtime_error with the system's reason when it cannot be printed
    DNS::Printable printable(address);
    return Tavolen::JSON::Value(printable.data());
}

} // namespace

DomainCounters::DomainCounters(DomainGroup* group, int64_t second, bool history)
    : CounterSnapshot(second, history, nullptr) {
    walk(group);
}

DomainCounters::DomainCounters(DomainGroup* group, int64_t second, bool history, Tag const& tag)
    : CounterSnapshot(second, history, &tag) {
    walk(group);
}

void DomainCounters::walk(DomainGroup* group) {
    total.expired += read(group->expired(), &Counters::updateExpired);
    total.noips += read(group->noips(), &Counters::updateNoips);
    total.notsecure += read(group->notsecure(), &Counters::updateNotsecure);
    total.nobody += read(group->nobody(), &Counters::updateNobody);
    for (DomainGroup::MtaNode const* node : group->mtas()) node->report(*this);
    if (history()) return;
    for (DomainGroup::PoolNode const* node : group->pools()) node->report(*this);
    // the group's own queue and parking queues count in the totals only
    FracturedQueue const& queue = group->queue();
    total.queue += gauge([&queue](PerTag const& each) { return queue.inmemory(each); },
                         [&queue](Tag const& tag) { return queue.inmemory(tag); }, &Counters::updateQueue);
    total.parked += gauge([group](PerTag const& each) { return group->parked(each); },
                          [group](Tag const& tag) { return group->parked(tag); }, &Counters::updateParked);
}

Totals& DomainCounters::pool(Pool const* pool, int64_t id) {
    Totals*& found = poolIndex_[pool];
    if (!found) {
        pools_.push_back({pool, id, Totals()});
        found = &pools_.back().totals;
    }
    return *found;
}

Totals& DomainCounters::mta(Mta const* mta, Tavolen::Dns::IpAddress const& address) {
    mtas_.push_back({mta, address, Totals()});
    return mtas_.back().totals;
}

Totals& DomainCounters::ip(Ip const* ip, Tavolen::Dns::IpAddress const& address) {
    Totals*& found = ipIndex_[ip];
    if (!found) {
        ips_.push_back({ip, address, Totals()});
        found = &ips_.back().totals;
    }
    return *found;
}

void DomainCounters::mtas(Visitor const& visitor) const {
    for (auto const& entry : mtas_) visitor(text(entry.value), entry.totals);
}

void DomainCounters::ips(Visitor const& visitor) const {
    for (auto const& entry : ips_) visitor(text(entry.value), entry.totals);
}

void DomainCounters::pools(Visitor const& visitor) const {
    for (auto const& entry : pools_) visitor(Tavolen::JSON::Value(static_cast<long long>(entry.value)), entry.totals);
}

} // namespace Status
