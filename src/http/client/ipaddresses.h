#pragma once
// Address ranges with an optional port: the blocked and allowed lists of downloads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Browse {

// the port of a list entry: decimal digits, 1 to 65535; throws std::runtime_error
// "invalid port number" otherwise
uint16_t parse_port(char const* text, size_t length);

// Entries separated by ";" or ",": "10.0.0.0/8", "192.0.2.1:25", "[::1]:443",
// "2001:db8::/32". Port 0 stands for any port. Blanks around an entry are skipped and
// empty entries ignored.
class IpAddresses : public std::vector<std::pair<Tavolen::Dns::IpRange, uint16_t>> {
public:
    IpAddresses() = default;
    // throws the address parser's error or "invalid port number"
    IpAddresses(char const* text, size_t length);
    virtual ~IpAddresses() = default;

    // whether an entry holds the address with the port (entries of port 0: any port);
    // an IPv6 address that carries an IPv4 address (embeddedIpv4) is judged by both
    bool contains(DNS::Ip const& address, uint16_t port) const;

private:
    bool holds(DNS::Ip const& address, uint16_t port) const;
};

// the IPv4 address inside a NAT64 (64:ff9b::/96), 6to4 (2002::/16) or IPv4-compatible
// (::a.b.c.d) IPv6 address; none for other addresses
std::optional<DNS::Ip> embeddedIpv4(DNS::Ip const& address);

} // namespace Tavolen::Browse
