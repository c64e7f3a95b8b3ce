#pragma once
// One end of a connection: an IP address with a port.
#include <cstdint>
#include "dns/core/ip.h"

namespace Tavolen::Network {

class TcpSocket;
class ProxyHeader;

// An address and a port in host order. IPv4-mapped IPv6 addresses are held as IPv4.
class NetAddress {
public:
    NetAddress() : ip_("0.0.0.0") {}
    NetAddress(DNS::Ip const& ip, std::uint16_t port) : ip_(ip), port_(port) {}
    virtual ~NetAddress() = default;

    DNS::Ip const& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }

    // the address of a socket structure (0.0.0.0 and port 0 for a family other
    // than IPv4 or IPv6)
    static NetAddress fromSockaddr(void const* address);

private:
    DNS::Ip ip_;
    std::uint16_t port_ = 0;
};

// The remote end of a connection.
class PeerAddress : public NetAddress {
public:
    // from getpeername; throws std::runtime_error with the system's text
    explicit PeerAddress(TcpSocket const& socket);
    explicit PeerAddress(TcpSocket const* socket) : PeerAddress(*socket) {}
    // the client behind the proxy: source address and port of the header
    explicit PeerAddress(ProxyHeader const& header);

    static NetAddress initialize(int fd);
};

// The local end of a connection.
class SocketAddress : public NetAddress {
public:
    // from getsockname; throws std::runtime_error with the system's text
    explicit SocketAddress(TcpSocket const& socket);
    explicit SocketAddress(TcpSocket const* socket) : SocketAddress(*socket) {}
    // the address the client connected to: destination address and port of the header
    explicit SocketAddress(ProxyHeader const& header);

    static NetAddress initialize(int fd);
};

} // namespace Tavolen::Network
