/*
 * Asks the kernel for the host's source address in a fixed order: open a socket, parse the target,
 * connect, read back the local end. The local address is known only once connect has picked a
 * route. Both constructors initialise their IpAddress base from probe, so a failure at any step
 * leaves as an exception and no object.
 */
#include "dns/names/localaddress.h"
#include "dns/resolver/error.h"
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

// The text is taken from errno before unwinding closes the socket, since close may change errno.
[[noreturn]] void fail() { throw std::runtime_error(std::strerror(errno)); }

DNS::Ip probe(int family, char const* target) {
    bool v4 = family == 4;
    LocalSocket socket(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) fail();

    // numeric only: GaiException when it does not parse
    IpAddress address(target, false);
    // The copies below take 4 or 16 bytes by the family asked for, so the parsed address must be
    // of that family.
    if (address.version() != (v4 ? 4 : 6)) throw GaiException(EAI_FAMILY, nullptr);
    sockaddr_storage storage{};
    socklen_t length;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(53);
        std::memcpy(&in->sin_addr, address.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(53);
        std::memcpy(&in6->sin6_addr, address.data(), 16);
        length = sizeof(sockaddr_in6);
    }
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) fail();

    sockaddr_storage local{};
    // getsockname reads the room available from length and overwrites it with the size used.
    length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) fail();
    if (local.ss_family == AF_INET) return DNS::Ip(reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (local.ss_family == AF_INET6) return DNS::Ip(reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    throw Exception("Address family not supported", Unknown);
}

} // namespace

LocalAddress::LocalAddress(int family) : LocalAddress(family, family == 4 ? probe4 : probe6) {}

LocalAddress::LocalAddress(int family, char const* target) : IpAddress(probe(family, target)) {}

} // namespace Tavolen::Dns
