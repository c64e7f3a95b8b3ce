/*
 * Keeps the addresses of mail hosts with their priority, weight and expiry, merges new findings
 * into them and orders them. Entries are looked up by address alone, one after the other, so
 * merging works in any order. The methods that add entries sort afterwards, and operator< relies
 * on that when it compares two lists by position.
 */
#include "identifier/ips.h"
#include <algorithm>
#include <cstring>
#include <limits>

namespace Identifier {

bool sameAddress(Tavolen::Dns::IpAddress const& a, Tavolen::Dns::IpAddress const& b) { return a.compare(b) == 0; }

bool lessAddress(Tavolen::Dns::IpAddress const& a, Tavolen::Dns::IpAddress const& b) { return a.compare(b) < 0; }

// Given addresses have no DNS answer behind them, so each gets priority 0, weight 0 and an hour to
// live.
Ips::Ips(Local::RemoteIps const& addresses, Tavolen::Dns::Hostname const& name, double now) {
    entries.reserve(addresses.size());
    for (auto const& address : addresses) entries.emplace_back(address, name, 0, 0, 3600u, now + 3600);
    sort();
}

void Ips::add(Tavolen::Dns::Hostname const& name, Tavolen::Dns::MxRecords const& records, MX const& mx,
              Tavolen::Dns::IpAddresses const& addresses, double now) {
    MxServer const* server = nullptr;
    for (auto const& candidate : mx.mxs.servers) {
        if (compareCaseless(candidate.name.ascii(), name.ascii()) == 0) {
            server = &candidate;
            break;
        }
    }
    // A host that is not in the MX list gets priority 0 and weight 0. The weight is the preference
    // of the first record whose target is the server's name.
    int priority = server ? int(server->priority) : 0;
    int weight = 0;
    if (server && server->name.ascii()) {
        for (auto const& record : records) {
            if (std::strcmp(record.target(), server->name.ascii()) != 0) continue;
            weight = int(record.preference());
            break;
        }
    }
    for (std::size_t i = 0; i < addresses.size(); ++i)
        update(name, addresses[i], weight, priority, addresses.ttl(i), now);
    sort();
}

void Ips::update(Tavolen::Dns::Hostname const& name, Tavolen::Dns::IpAddress const& ip, int weight, int priority,
                 std::uint32_t ttl, double now) {
    ExpirableIp* entry = find(ip);
    if (!entry) {
        entries.emplace_back(ip, name, priority, weight, ttl, now + ttl);
        return;
    }
    // an address already reached through a more preferred host keeps that host
    if (priority > entry->priority) return;
    entry->priority = priority;
    entry->weight = weight;
    entry->ttl = ttl;
    // A shorter new lifetime does not bring the expiry forward.
    entry->expires = std::max(entry->expires, now + ttl);
}

void Ips::add(Ips const& other, double now) {
    for (auto const& theirs : other.entries) {
        // An entry expires at the very moment named, so equality already leaves it out.
        if (now >= theirs.expires) continue;
        ExpirableIp* entry = find(theirs.ip);
        if (!entry) {
            entries.push_back(theirs);
        } else if (entry->priority > theirs.priority) {
            *entry = theirs;
        } else if (entry->priority == theirs.priority) {
            entry->expires = std::max(entry->expires, theirs.expires);
        }
    }
    if (!entries.empty()) sort();
}

// Merges only when every address of the other list is known here, expired ones included; otherwise
// it returns false and changes nothing. An empty list always succeeds.
bool Ips::update(Ips const& other, double now) {
    if (entries.size() < other.entries.size()) return false;
    for (auto const& theirs : other.entries)
        if (!contains(theirs.ip)) return false;
    add(other, now);
    return true;
}

ExpirableIp const* Ips::ip(Tavolen::Dns::IpAddress const& ip) const {
    for (auto const& entry : entries)
        if (sameAddress(entry.ip, ip)) return &entry;
    return nullptr;
}

ExpirableIp* Ips::find(Tavolen::Dns::IpAddress const& ip) {
    for (auto& entry : entries)
        if (sameAddress(entry.ip, ip)) return &entry;
    return nullptr;
}

// The earliest expiry of all entries, or the largest double for an empty list.
double Ips::expire() const {
    double earliest = std::numeric_limits<double>::max();
    for (auto const& entry : entries) earliest = std::min(earliest, entry.expires);
    return earliest;
}

// A shorter list comes first; lists of equal length are decided by the first differing priority or
// address. Names, weights and expiry do not count, so lists that differ only in these are
// equivalent.
bool Ips::operator<(Ips const& that) const {
    if (entries.size() != that.entries.size()) return entries.size() < that.entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto const& a = entries[i];
        auto const& b = that.entries[i];
        if (a.priority != b.priority) return a.priority < b.priority;
        if (lessAddress(a.ip, b.ip)) return true;
        if (lessAddress(b.ip, a.ip)) return false;
    }
    return false;
}

void Ips::sort() {
    std::stable_sort(entries.begin(), entries.end(), [](ExpirableIp const& a, ExpirableIp const& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (lessAddress(a.ip, b.ip)) return true;
        if (lessAddress(b.ip, a.ip)) return false;
        // Of entries with the same priority and address, the one that lasts longest comes first.
        return a.expires > b.expires;
    });
}

} // namespace Identifier
