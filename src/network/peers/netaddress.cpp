#include "network/peers/netaddress.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include "network/peers/proxyheader.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

NetAddress NetAddress::fromSockaddr(void const* address) {
    auto const* generic = static_cast<sockaddr const*>(address);
    if (generic->sa_family == AF_INET6) {
        auto const* v6 = static_cast<sockaddr_in6 const*>(address);
        return NetAddress(DNS::Ip(v6->sin6_addr), ntohs(v6->sin6_port));
    }
    if (generic->sa_family == AF_INET) {
        auto const* v4 = static_cast<sockaddr_in const*>(address);
        return NetAddress(DNS::Ip(v4->sin_addr), ntohs(v4->sin_port));
    }
    return NetAddress();
}

namespace {

NetAddress ask(int fd, int (*call)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in6);
    if (call(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error(std::strerror(errno));
    return NetAddress::fromSockaddr(&address);
}

NetAddress fromHeader(ProxyHeader const& header, bool source) {
    if (header.family() != 1 && header.family() != 2) return NetAddress();
    return source ? NetAddress(header.source(), header.sourcePort())
                  : NetAddress(header.destination(), header.destinationPort());
}

} // namespace

NetAddress PeerAddress::initialize(int fd) { return ask(fd, ::getpeername); }
NetAddress SocketAddress::initialize(int fd) { return ask(fd, ::getsockname); }

PeerAddress::PeerAddress(TcpSocket const& socket) : NetAddress(initialize(socket.fd())) {}
PeerAddress::PeerAddress(ProxyHeader const& header) : NetAddress(fromHeader(header, true)) {}
SocketAddress::SocketAddress(TcpSocket const& socket) : NetAddress(initialize(socket.fd())) {}
SocketAddress::SocketAddress(ProxyHeader const& header) : NetAddress(fromHeader(header, false)) {}

} // namespace Tavolen::Network
