#pragma once
#include <cstdint>
#include <iosfwd>
#include <netinet/in.h>

struct sockaddr;

namespace DNS {

// Whether an IPv6 address is an IPv4 address in its mapped form (::ffff:a.b.c.d).
bool isv4mapped(in6_addr const& address);

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address is always held as
// version 4, whichever way it came in, so that both forms compare equal.
class Ip {
public:
    // Numeric text of either family; never looks up a name. Throws
    // std::runtime_error "invalid IP address supplied" for anything else.
    explicit Ip(char const* text);
    // AF_INET or AF_INET6 (the port is ignored); throws "wrong type" otherwise.
    explicit Ip(sockaddr const* address);
    Ip(in_addr const* address);
    Ip(in_addr const& address);
    Ip(in6_addr const* address);
    Ip(in6_addr const& address);
    Ip(Ip const& that) = default;
    Ip& operator=(Ip const& that) = default;
    Ip& operator=(in6_addr const* address);
    virtual ~Ip() = default;

    // 4 or 6
    int version() const { return version_; }
    // bytes of the address: 4, 16 (0 for no version)
    std::size_t size() const { return version_ == 4 ? 4 : version_ == 6 ? 16 : 0; }
    // the address bytes in network order; size() of them
    unsigned char const* data() const { return bytes_; }

    // the storage seen as the platform types; the caller picks the view that
    // matches version()
    operator in_addr const*() const { return &v4_; }
    operator in_addr const&() const { return v4_; }
    operator in6_addr const*() const { return &v6_; }
    operator in6_addr const&() const { return v6_; }

    // bitwise combination with an address of the same version (masks); an
    // address of the other version leaves this one unchanged
    Ip& operator|=(Ip const& that);
    Ip& operator&=(Ip const& that);

    // 0 for equal; every IPv4 address orders before every IPv6 address, and
    // addresses of one version order numerically
    int compare(Ip const& that) const;
    bool operator<(Ip const& that) const { return compare(that) < 0; }
    bool operator!=(Ip const& that) const { return compare(that) != 0; }
    bool operator==(Ip const& that) const { return !operator!=(that); }

private:
    void assign(in6_addr const& address);

    std::uint8_t version_ = 0;
    union {
        in_addr v4_;
        in6_addr v6_;
        unsigned char bytes_[16];
    };
};

// The text form of one address: dotted decimal or the compressed lower-case
// IPv6 form.
class Printable {
public:
    explicit Printable(Ip const& ip);
    virtual ~Printable() = default;

    char const* data() const { return text_; }
    std::size_t size() const;

private:
    char text_[INET6_ADDRSTRLEN];
};

std::ostream& operator<<(std::ostream& stream, Printable const& printable);
std::ostream& operator<<(std::ostream& stream, Ip const& ip);

} // namespace DNS
