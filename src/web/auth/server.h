#pragma once
// What the network back ends (directory, RADIUS) share: the host and port of their
// address, looked up once when the back end is made.
#include <cstdint>
#include <string>
#include "dns/core/ip.h"

namespace Tavolen::Auth {

// The host and port at the start of a back-end address: "host", "host:port", or an
// IPv6 address in brackets ("[::1]", "[::1]:port"). The host ends at the first of the
// stop characters (after the closing bracket for a bracketed one); a port follows a
// ":" there and ends at the next stop character.
struct ServerAddress {
    // throws std::runtime_error for a bracket that is not closed and for a port that
    // is not a number from 1 to 65535
    ServerAddress(std::string const& text, char const* stops, std::uint16_t defaultPort);

    std::string host;
    std::uint16_t port;
    // where the text after host and port begins (text.size() when nothing follows)
    std::size_t end;
};

// The first address of the host (a literal is taken as it is, else the first A record,
// or the first AAAA record when there is no A record), looked up blocking with the system's resolver settings and hosts file.
// Throws the resolver's exception, or std::runtime_error with the message given when
// the host has no address.
DNS::Ip resolveServer(std::string const& host, char const* noAddress);

// whether the address is this machine's loopback (127.0.0.0/8 or ::1)
bool loopback(DNS::Ip const& address);

} // namespace Tavolen::Auth
