#pragma once
// Addresses as the application passes them around, address lists with their
// times to live, and address ranges.
#include <cstdint>
#include <vector>
#include "dns/core/ip.h"

namespace DNS {
class Response;
}

namespace Tavolen::Dns {

class ARecords;
class Context;
class AaaaRecords;

class IpAddress : public DNS::Ip {
public:
    // From text: numeric only, unless lookup is true (then the platform
    // resolver is asked, blocking, and its first address taken). Throws
    // GaiException.
    explicit IpAddress(char const* text, bool lookup = false);
    IpAddress(DNS::Ip const& ip) : DNS::Ip(ip) {}
    IpAddress(IpAddress const&) = default;
    IpAddress& operator=(IpAddress const&) = default;
    ~IpAddress() override = default;
};

// Addresses in order, each with its time to live in seconds.
class IpAddresses {
public:
    IpAddresses() = default;
    // the addresses of a name, looked up on a blocking context: family 4
    // IPv4 only, 6 IPv6 only, anything else both; an IP literal is taken as it is
    IpAddresses(Context& context, char const* name, int family);
    virtual ~IpAddresses() = default;

    void append(DNS::Ip const& address, unsigned int ttl);
    void append(ARecords const& records);
    void append(AaaaRecords const& records);
    // the A and AAAA records of the answer section, whatever their owner; the
    // walk ends quietly at the first record that cannot be read or is too short
    void append(DNS::Response const& response);

    // the smallest time to live; 0 when empty
    unsigned int ttl() const;

    std::size_t size() const { return addresses_.size(); }
    bool empty() const { return addresses_.empty(); }
    IpAddress const& operator[](std::size_t index) const { return addresses_[index]; }
    unsigned int ttl(std::size_t index) const { return ttls_[index]; }
    std::vector<IpAddress> const& addresses() const { return addresses_; }
    std::vector<std::uint32_t> const& ttls() const { return ttls_; }
    std::vector<IpAddress>::const_iterator begin() const { return addresses_.begin(); }
    std::vector<IpAddress>::const_iterator end() const { return addresses_.end(); }

private:
    std::vector<IpAddress> addresses_;
    std::vector<std::uint32_t> ttls_;
};

// A prefix length for one address family.
class IpMask {
public:
    // From the text of a prefix length (length bytes of it; 0 means the full
    // length). Never fails: a text starting with "-", without digits or out
    // of range gives 0; a number above the full length is lowered to it.
    IpMask(unsigned char version, char const* text, unsigned long length);
    IpMask(unsigned char version, unsigned char bits);
    virtual ~IpMask() = default;

    unsigned char version() const { return version_; }
    unsigned char bits() const { return bits_; }

private:
    std::uint8_t version_;
    std::uint8_t bits_;
};

// An address with a prefix length: "192.0.2.0/24", "2001:db8::/32", or one
// address alone (full length). The address is kept as written, not reduced to
// its network.
class IpRange {
public:
    // throws std::runtime_error "invalid IP address supplied" for an address
    // part that is not numeric
    IpRange(char const* text, unsigned long length);
    explicit IpRange(char const* text);
    IpRange(IpRange const&) = default;
    virtual ~IpRange() = default;

    bool contains(DNS::Ip const& address) const;

    DNS::Ip const& address() const { return address_; }
    IpMask const& mask() const { return mask_; }

private:
    DNS::Ip address_;
    IpMask mask_;
};

} // namespace Tavolen::Dns
