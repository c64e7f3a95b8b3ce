#pragma once
// The local address that this host uses as source towards the internet, as the
// kernel's routing decides it: a datagram socket is connected to a public resolver
// and its local end read back. Nothing is sent.
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Dns {

// Closes its descriptor when it goes.
class LocalSocket {
public:
    explicit LocalSocket(int fd) : fd_(fd) {}
    LocalSocket(LocalSocket const&) = delete;
    LocalSocket& operator=(LocalSocket const&) = delete;
    virtual ~LocalSocket();
    int fd() const { return fd_; }

private:
    int fd_;
};

class LocalAddress : public IpAddress {
public:
    // the probe targets: public resolvers, port 53
    static constexpr char const* probe4 = "9.9.9.9";
    static constexpr char const* probe6 = "2620:fe::fe";

    // 4 for the IPv4 source address, any other value for the IPv6 one. Throws
    // std::runtime_error with the system's text when the socket cannot be made or
    // connected (no route for the family) or its local end cannot be read, and
    // Exception "Address family not supported" for a local end of another family.
    explicit LocalAddress(int family);
    // the same with another numeric probe target of that family; GaiException when
    // it does not parse (EAI_FAMILY for an address of the other family)
    LocalAddress(int family, char const* target);
};

} // namespace Tavolen::Dns
