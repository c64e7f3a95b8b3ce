#pragma once
#include <cstdint>
#include <iosfwd>
#include <netinet/in.h>
#include <optional>
#include <string>

struct sockaddr;

namespace DNS {

class A;
class AAAA;
class Record;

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
    // the address of an A or AAAA record
    explicit Ip(A const& record);
    explicit Ip(AAAA const& record);
    // an A or AAAA record; throws "Ips can only be extracted from A and AAAA records"
    explicit Ip(Record const& record);
    Ip(Ip const& that) = default;
    Ip& operator=(Ip const& that) = default;
    Ip& operator=(in6_addr const* address);
    virtual ~Ip() = default;

    // Only the standard text forms, for text from outside (mail, headers, settings,
    // DNS records): four decimal parts without leading zeros for IPv4 and the RFC 4291
    // forms for IPv6; no short, octal or hexadecimal IPv4 forms and no scope. Nothing
    // when the text is not such an address.
    static std::optional<Ip> strict(char const* text);
    // The address of a mail domain that is an address literal (RFC 5321 4.1.3):
    // "[192.0.2.1]", or "[IPv6:2001:db8::1]" with the tag in any case, the address in
    // its standard form (as `strict`) and of the family it is written as. Nothing for
    // any other text.
    static std::optional<Ip> literal(char const* text);
    // whether a mail domain is written as a literal (in brackets), well-formed or not
    static bool bracketed(char const* text);

    // The address that stands for the client at this address in every per-client
    // count: an IPv4 address itself, an IPv6 address its /64 (the last 8 bytes zero),
    // since one host of an ordinary IPv6 network has all of its addresses.
    Ip client() const;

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

// The key of a client in a per-client table, from the numeric text of its address: an
// IPv4 address as it is, an IPv6 address as its /64 ("2001:db8::/64"). Text that is no
// address is its own key.
std::string clientKey(std::string const& address);
std::string clientKey(Ip const& address);
std::ostream& operator<<(std::ostream& stream, Ip const& ip);

} // namespace DNS
