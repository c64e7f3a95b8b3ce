#include "status/pools/poolcounters.h"
#include <unordered_map>
#include "base/json/value.h"
#include "dns/core/ip.h"
#include "status/mtas/mta.h"
#include "status/node/mtadomaingroup.h"
#include "status/route/mtaip.h"
#include "status/pools/pool.h"
#include "status/pools/pooldomaingroup.h"
#include "status/pools/poolip.h"
#include "status/pools/pooltree.h"
#include "status/queue/queue.h"

namespace Status {

namespace {

using PerTag = SecondReader::PerTag;

Tavolen::JSON::Value nameOf(std::string const& name) {
    return name.empty() ? Tavolen::JSON::Value() : Tavolen::JSON::Value(name.c_str());
}

void listRows(std::vector<std::pair<Mta const*, Totals>> const& rows, Counters::Visitor const& visitor) {
    for (auto const& [mta, totals] : rows) visitor(Tavolen::JSON::Value(mta->text().c_str()), totals);
}

// the route of a sending address as the monitoring reads it (null: a stand-in route)
MtaIp const* mtaip(MtaRoute const* route) { return dynamic_cast<MtaIp const*>(route); }

// the address's node for a group as the monitoring reads it (null: none or a stand-in)
MtaDomainGroup* pairOf(MtaNode* node) { return dynamic_cast<MtaDomainGroup*>(node); }

} // namespace

// --- SecondReader

uint64_t SecondReader::read(TaggedCounter const& counter, Update update) const {
    if (tag_) return counter(*tag_, second_);
    return counter(second_, [this, update](Tag const& tag, uint64_t n) { (into_.*update)(tag, n); });
}

uint64_t SecondReader::gauge(std::function<uint64_t(PerTag const&)> const& all,
                             std::function<uint64_t(Tag const&)> const& one, Update update) const {
    if (tag_) return one(*tag_);
    return all([this, update](Tag const& tag, uint64_t n) { (into_.*update)(tag, n); });
}

Totals SecondReader::route(MtaIp const& route) const {
    Totals figures;
    auto const& counters = route.counters();
    figures.bytes = read(counters.bytes, &Counters::updateBytes);
    figures.connects = read(counters.connects, &Counters::updateConnects);
    figures.reuses = read(counters.reuses, &Counters::updateReuses);
    figures.attempts = read(counters.attempts, &Counters::updateAttempts);
    figures.deliveries = read(counters.deliveries, &Counters::updateDeliveries);
    figures.errors = read(counters.errors, &Counters::updateErrors);
    figures.greylisted = read(counters.greylisted, &Counters::updateGreylisted);
    figures.strange = read(counters.strange, &Counters::updateStrange);
    figures.untriederrors = read(counters.untriedErrors, &Counters::updateUntriedErrors);
    figures.untriedgreylisted = read(counters.untriedGreylisted, &Counters::updateUntriedGreylisted);
    if (history_) return figures;
    Pipes const& pipes = route.pipes();
    auto slots = [this, &pipes](std::size_t (Pipes::*all)(Pipes::Callback const&) const,
                                std::size_t (Pipes::*one)(Tag const&) const, Update update) -> uint64_t {
        if (tag_) return (pipes.*one)(*tag_);
        return (pipes.*all)([this, update](Tag const& tag, std::size_t n) { (into_.*update)(tag, n); });
    };
    figures.connections = slots(&Pipes::connections, &Pipes::connections, &Counters::updateConnections);
    figures.connecting = slots(&Pipes::connecting, &Pipes::connecting, &Counters::updateConnecting);
    figures.idle = slots(&Pipes::idle, &Pipes::idle, &Counters::updateIdle);
    figures.assigned = slots(&Pipes::queue, &Pipes::queue, &Counters::updateAssigned);
    return figures;
}

void SecondReader::queued(MtaDomainGroup const& node, Totals& into) const {
    if (history_) return;
    into.parked += gauge([&node](PerTag const& each) { return node.parked(each); },
                         [&node](Tag const& tag) { return node.parked(tag); }, &Counters::updateParked);
    into.queue += gauge(
        [&node](PerTag const& each) {
            return node.inmemory([&each](Tag const& tag, unsigned long n) { each(tag, n); });
        },
        [&node](Tag const& tag) { return node.inmemory(tag); }, &Counters::updateQueue);
}

void SecondReader::queued(PoolDomainGroup const& node, Totals& into) const {
    if (history_) return;
    into.parked += gauge([&node](PerTag const& each) { return node.parked(each); },
                         [&node](Tag const& tag) { return node.parked(tag); }, &Counters::updateParked);
    into.queue += gauge([&node](PerTag const& each) { return node.inmemory(each); },
                        [&node](Tag const& tag) { return node.inmemory(tag); }, &Counters::updateQueue);
}

uint64_t SecondReader::parked(Mta const& mta) const {
    if (history_) return 0;
    return gauge([&mta](PerTag const& each) { return mta.parked(each); },
                 [&mta](Tag const& tag) { return mta.parked(tag); }, &Counters::updateParked);
}

// --- PoolCounters

PoolCounters::PoolCounters(Pool const& pool, int64_t second, bool history) {
    fill(pool, SecondReader(*this, second, history, nullptr));
}

PoolCounters::PoolCounters(Pool const& pool, int64_t second, bool history, Tag const& tag) {
    fill(pool, SecondReader(*this, second, history, &tag));
}

void PoolCounters::fill(Pool const& pool, SecondReader const& reader) {
    // the row of each group, by group: a group's name is worked out once per event
    std::unordered_map<NodeGroup const*, Totals*> groups;
    pool.mtas([this, &reader, &groups](Mta& mta) { process(mta, reader, groups); });
    if (reader.history()) return;
    for (auto const& [group, node] : pool.domaingroups().nodes()) {
        if (!group->hasDomains()) continue;
        Totals queued;
        reader.queued(node, queued);
        domainrows[group->queueGroup()->display()] += queued;
        total += queued;
    }
    total.parked += reader.gauge([&pool](PerTag const& each) { return pool.parked(each); },
                                 [&pool](Tag const& tag) { return pool.parked(tag); }, &Counters::updateParked);
}

void PoolCounters::process(Mta& mta, SecondReader const& reader,
                           std::unordered_map<NodeGroup const*, Totals*>& groups) {
    rows.emplace_back(&mta, Totals());
    Totals own;
    own.norecipients = reader.read(mta.counter(), &Counters::updateNorecipients);
    // each route read once, then added to every group row that uses it
    std::map<Tavolen::Dns::IpAddress, Totals> routes;
    for (auto const& [address, route] : mta.routeMap()) {
        MtaIp const* read = mtaip(route.get());
        if (!read) continue;
        Totals figures = reader.route(*read);
        routes[address] = figures;
        own += figures;
    }
    for (auto const& [group, node] : mta.nodeMap()) {
        MtaDomainGroup* pair = pairOf(node.get());
        NodeGroup const* of = pair ? pair->domaingroup() : nullptr;
        if (!of || !of->members()) continue;
        Totals*& found = groups[of];
        if (!found) found = &domainrows[of->name()];
        Totals& row = *found;
        Totals figures;
        figures.forcederrors = reader.read(pair->counter(0), &Counters::updateForcedErrors);
        figures.forcedgreylisted = reader.read(pair->counter(1), &Counters::updateForcedGreylisted);
        reader.queued(*pair, figures);
        own += figures;
        row += figures;
        for (auto const& [preference, route] : pair->routes()) {
            auto found = routes.find(route->to());
            if (found != routes.end()) row += found->second;
        }
    }
    own.parked += reader.parked(mta);
    rows.back().second += own;
    total += own;
}

void PoolCounters::mtas(Visitor const& visitor) const { listRows(rows, visitor); }

void PoolCounters::domains(Visitor const& visitor) const {
    for (auto const& [name, totals] : domainrows) visitor(nameOf(name), totals);
}

// --- PoolIpCounters

PoolIpCounters::PoolIpCounters(PoolIp const& node, int64_t second, bool history) {
    fill(node, SecondReader(*this, second, history, nullptr));
}

PoolIpCounters::PoolIpCounters(PoolIp const& node, int64_t second, bool history, Tag const& tag) {
    fill(node, SecondReader(*this, second, history, &tag));
}

void PoolIpCounters::fill(PoolIp const& node, SecondReader const& reader) {
    Tavolen::Dns::IpAddress const& remote = node.ip()->address();
    for (Mta* mta : node.pool()->members()) {
        MtaIp const* route = mtaip(mta->route(remote));
        if (!route) continue;
        Totals figures = reader.route(*route);
        rows.emplace_back(mta, figures);
        total += figures;
    }
}

void PoolIpCounters::mtas(Visitor const& visitor) const { listRows(rows, visitor); }

// --- PoolDomainCounters

PoolDomainCounters::PoolDomainCounters(PoolDomainGroup const& node, int64_t second, bool history) {
    fill(node, SecondReader(*this, second, history, nullptr));
}

PoolDomainCounters::PoolDomainCounters(PoolDomainGroup const& node, int64_t second, bool history, Tag const& tag) {
    fill(node, SecondReader(*this, second, history, &tag));
}

void PoolDomainCounters::fill(PoolDomainGroup const& node, SecondReader const& reader) {
    node.pool()->mtas([this, &node, &reader](Mta& mta) { process_mta(mta, node, reader); });
    Totals queued;
    reader.queued(node, queued);
    total += queued;
}

void PoolDomainCounters::process_mta(Mta& mta, PoolDomainGroup const& node, SecondReader const& reader) {
    rows.emplace_back(&mta, Totals());
    Totals own;
    own.norecipients = reader.read(mta.counter(), &Counters::updateNorecipients);
    DomainGroup const* group = node.group()->domaingroup();
    if (MtaDomainGroup* pair = pairOf(static_cast<Mta const&>(mta).domaingroup(group))) {
        for (auto const& [preference, side] : pair->routes()) {
            MtaIp const* route = mtaip(mta.route(side->to()));
            if (!route) continue;
            Totals& row = routerows[{route->to(), route->from()}];
            Totals figures = reader.route(*route);
            row += figures;
            own += figures;
        }
        own.forcederrors += reader.read(pair->counter(0), &Counters::updateForcedErrors);
        own.forcedgreylisted += reader.read(pair->counter(1), &Counters::updateForcedGreylisted);
        reader.queued(*pair, own);
    }
    own.parked += reader.parked(mta);
    rows.back().second += own;
    total += own;
}

void PoolDomainCounters::mtas(Visitor const& visitor) const { listRows(rows, visitor); }

void PoolDomainCounters::ips(Visitor const& visitor) const {
    for (auto const& [key, totals] : routerows) {
        DNS::Printable text(key.first);
        visitor(Tavolen::JSON::Value(text.data()), totals);
    }
}

} // namespace Status
