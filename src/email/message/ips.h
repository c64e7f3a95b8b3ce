#pragma once
// The local IP addresses a message may leave from: an ordered set with a hash, and the
// addresses of each family in a random order that is drawn again on every change.
#include <cstdint>
#include <set>
#include <vector>
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"

namespace Email {

// 64-bit FNV-1a over 32-bit (IPv4) or two 64-bit (IPv6) words of an address.
class Hash {
public:
    static constexpr std::uint64_t basis = 2166136261u;
    static constexpr std::uint64_t prime = 16777619u;

    virtual ~Hash() = default;
    void reset() { value_ = basis; }
    void add(DNS::Ip const& address);
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = basis;
};

class Ips {
public:
    Ips() { rebuild(); }
    // the "ips" member of a message: an array of address texts; anything else is empty,
    // elements that do not read as addresses are skipped
    explicit Ips(Tavolen::JSON::Value const& value);
    virtual ~Ips() = default;

    void add(Tavolen::Dns::IpAddress const& address);
    // erases every address that the range contains
    void remove(Tavolen::Dns::IpRange const& range);

    // the addresses' texts, IPv4 first, each family ascending
    Tavolen::JSON::Value json() const;
    bool operator<(Ips const& that) const;

    std::size_t size() const { return set_.size(); }
    bool empty() const { return set_.empty(); }
    // the IPv4 addresses in their drawn order, then the IPv6 ones
    Tavolen::Dns::IpAddress const& operator[](std::size_t index) const {
        return index < v4_.size() ? v4_[index] : v6_[index - v4_.size()];
    }
    bool contains(DNS::Ip const& address) const { return set_.count(Tavolen::Dns::IpAddress(address)) != 0; }
    // the addresses in their fixed order: IPv4 first, each family ascending
    std::set<Tavolen::Dns::IpAddress> const& ascending() const { return set_; }
    std::uint64_t hash() const { return hash_.value(); }

private:
    void rebuild();

    std::set<Tavolen::Dns::IpAddress> set_;
    std::vector<Tavolen::Dns::IpAddress> v4_;
    std::vector<Tavolen::Dns::IpAddress> v6_;
    Hash hash_;
};

} // namespace Email
