/*
 * Finds the local address the system would use to reach a target, by connecting a UDP socket and
 * asking for its own end. No packet is sent, because connecting a datagram socket only selects the
 * route and source address.
 */
#include "dns/localaddress.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavolen::Dns {

LocalSocket::~LocalSocket() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

[[noreturn]] void fail() { throw std::runtime_error(std::strerror(errno)); }

// Family 4 means IPv4 and any other value IPv6. Throws std::runtime_error when a step fails.
DNS::Ip probe(int family, char const* target) {
    bool v4 = family == 4;
    // Owned from the start, so each throw below closes the descriptor.
    LocalSocket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) fail();

    addrinfo hints{};
    hints.ai_family = v4 ? AF_INET : AF_INET6;
    // Accepts only a numeric address, so no name lookup takes place here.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    int status = ::getaddrinfo(target, nullptr, &hints, &result);
    if (status != 0) throw std::runtime_error(::gai_strerror(status));
    sockaddr_storage address{};
    // Copied out so that the result list can be freed before the next step that may throw.
    std::memcpy(&address, result->ai_addr, result->ai_addrlen);
    ::freeaddrinfo(result);

    socklen_t length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (v4) reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(53);
    else reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(53);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) fail();

    sockaddr_storage local{};
    // In and out parameter: it must hold the full buffer size again before the call.
    length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) fail();
    if (local.ss_family == AF_INET) return DNS::Ip(reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (local.ss_family == AF_INET6) return DNS::Ip(reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    throw std::runtime_error("Address family not supported");
}

} // namespace

LocalAddress::LocalAddress(int family) : LocalAddress(family, family == 4 ? probe4 : probe6) {}

LocalAddress::LocalAddress(int family, char const* target) : DNS::Ip(probe(family, target)) {}

} // namespace Tavolen::Dns
