#pragma once
// A proxy that HTTP client connections go through: an HTTP CONNECT or a SOCKS5 proxy.
#include <cstdint>
#include "dns/core/ip.h"

namespace Tavolen::Browse {

class Proxy {
public:
    Proxy(DNS::Ip const& address, uint16_t port, bool socks) : address_(address), port_(port), socks_(socks) {}
    virtual ~Proxy() = default;

    DNS::Ip const& address() const { return address_; }
    uint16_t port() const { return port_; }
    // SOCKS5 when set, HTTP CONNECT otherwise
    bool socks() const { return socks_; }

private:
    DNS::Ip address_;
    uint16_t port_;
    bool socks_;
};

} // namespace Tavolen::Browse
