#pragma once
// The version 2 PROXY header at the start of a connection from a load balancer, read
// from bytes already received, so that nobody waits on the socket for it.
#include <cstddef>
#include <cstdint>
#include "dns/core/ip.h"

namespace Smtp {

class ProxyPrefix {
public:
    enum Status { Incomplete, Invalid, Complete };

    ProxyPrefix() = default;
    virtual ~ProxyPrefix() = default;

    // looks at the first bytes of the input; Complete fills the fields and length()
    Status parse(unsigned char const* data, std::size_t size);

    // the header's whole length (valid after Complete)
    std::size_t length() const { return length_; }
    // 0 LOCAL (the balancer's own connection), 1 PROXY
    int command() const { return command_; }
    // 1 IPv4, 2 IPv6, anything else carries no addresses
    int family() const { return family_; }
    DNS::Ip const& source() const { return source_; }
    DNS::Ip const& destination() const { return destination_; }
    std::uint16_t sourcePort() const { return sourcePort_; }
    std::uint16_t destinationPort() const { return destinationPort_; }
    // the client spoke TLS to the balancer
    bool secure() const { return secure_; }

    // the most bytes a header may take (the 16 fixed ones and a 16-bit length)
    static constexpr std::size_t maximum = 16 + 65535;

private:
    std::size_t length_ = 0;
    int command_ = 0;
    int family_ = 0;
    DNS::Ip source_{"0.0.0.0"};
    DNS::Ip destination_{"0.0.0.0"};
    std::uint16_t sourcePort_ = 0;
    std::uint16_t destinationPort_ = 0;
    bool secure_ = false;
};

} // namespace Smtp
