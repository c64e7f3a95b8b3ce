#pragma once
// The remote addresses of a recipient domain with their lifetimes, and the pair of
// servers and addresses that a domain resolved to.
#include <cstdint>
#include <vector>
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "identifier/mx.h"
#include "local/remoteips.h"

namespace Identifier {

// One remote address: the MX host that brought it, that host's preference level
// and MX preference value, its time to live and when it expires (loop time).
class ExpirableIp {
public:
    ExpirableIp(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname name, int priority, int weight,
                std::uint32_t ttl, double expires)
        : ip(ip), name(std::move(name)), priority(priority), weight(weight), ttl(ttl), expires(expires) {}
    ExpirableIp(ExpirableIp const&) = default;
    ExpirableIp(ExpirableIp&&) = default;
    ExpirableIp& operator=(ExpirableIp const&) = default;
    ExpirableIp& operator=(ExpirableIp&&) = default;
    virtual ~ExpirableIp() = default;

    Tavolen::Dns::IpAddress ip;
    Tavolen::Dns::Hostname name;
    int priority;
    int weight;
    std::uint32_t ttl;
    double expires;
};

// Addresses of one family and bytes are the same address; IPv4 sorts first.
bool sameAddress(Tavolen::Dns::IpAddress const& a, Tavolen::Dns::IpAddress const& b);
bool lessAddress(Tavolen::Dns::IpAddress const& a, Tavolen::Dns::IpAddress const& b);

// The addresses of a domain, sorted by priority, address and later expiry first.
// Entries are never removed: holders compare expire() with the time.
class Ips {
public:
    Ips() = default;
    // configured addresses under the given name: priority 0, weight 0, an hour to live
    Ips(Local::RemoteIps const& addresses, Tavolen::Dns::Hostname const& name, double now);
    virtual ~Ips() = default;

    // the address answer of one MX host of the domain
    void add(Tavolen::Dns::Hostname const& name, Tavolen::Dns::MxRecords const& records, MX const& mx,
             Tavolen::Dns::IpAddresses const& addresses, double now);
    // records one address (does not sort)
    void update(Tavolen::Dns::Hostname const& name, Tavolen::Dns::IpAddress const& ip, int weight, int priority,
                std::uint32_t ttl, double now);
    // merges the entries of the other list that have not expired
    void add(Ips const& other, double now);
    // merges the other list only when it brings no new address
    bool update(Ips const& other, double now);

    bool contains(Tavolen::Dns::IpAddress const& ip) const { return this->ip(ip) != nullptr; }
    ExpirableIp const* ip(Tavolen::Dns::IpAddress const& ip) const;
    // the earliest expiry; the largest finite double for an empty list
    double expire() const;

    // by size, then priority and address entry by entry
    bool operator<(Ips const& that) const;

    std::vector<ExpirableIp> entries;

private:
    ExpirableIp* find(Tavolen::Dns::IpAddress const& ip);
    void sort();
};

// What a domain resolved to.
class ExpirableDomain {
public:
    ExpirableDomain() = default;
    ExpirableDomain(MX mx, Ips ips) : mx(std::move(mx)), ips(std::move(ips)) {}
    virtual ~ExpirableDomain() = default;

    MX mx;
    Ips ips;
};

} // namespace Identifier
