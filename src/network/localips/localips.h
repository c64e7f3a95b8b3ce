#pragma once
// The IP addresses configured on this host, and the address lists that settings
// name: default sending addresses, plain address lists and address ranges.
#include <set>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"

// The host's addresses as the kernel reports them now: IPv4 before IPv6, each family
// in address order, without duplicates.
class LocalIps {
public:
    // collects the addresses of every interface (empty when they cannot be listed)
    LocalIps();
    // the sending addresses among them: without IPv6 link-local addresses, and without
    // 127.0.0.1 and ::1 unless loopback is set
    LocalIps(LocalIps const& all, bool loopback);
    LocalIps(LocalIps const&) = default;
    LocalIps& operator=(LocalIps const&) = default;
    virtual ~LocalIps() = default;

    std::set<Tavolen::Dns::IpAddress> const& addresses() const { return addresses_; }
    size_t size() const { return addresses_.size(); }
    bool empty() const { return addresses_.empty(); }
    bool contains(DNS::Ip const& address) const { return addresses_.count(Tavolen::Dns::IpAddress(address)) > 0; }
    std::set<Tavolen::Dns::IpAddress>::const_iterator begin() const { return addresses_.begin(); }
    std::set<Tavolen::Dns::IpAddress>::const_iterator end() const { return addresses_.end(); }

    // the same addresses in the same order
    bool operator==(LocalIps const& that) const;
    bool operator!=(LocalIps const& that) const { return !operator==(that); }

    // whether the address can be a sending address at all: an IPv6 link-local address
    // (fe80::/10) is bound only with its interface's scope, which no address list
    // keeps, and reaches no server beyond its link
    static bool sendable(Tavolen::Dns::IpAddress const& address);

private:
    std::set<Tavolen::Dns::IpAddress> addresses_;
};

// The sending addresses used when a message names none: numeric addresses separated
// by "," or ";" (blanks before each skipped), kept as a JSON array of their standard
// texts. Throws Tavolen::Dns::GaiException for a piece that is no address.
class DefaultIps : public Tavolen::JSON::Value {
public:
    explicit DefaultIps(std::string const& text);
    ~DefaultIps() override = default;
};

// Numeric addresses separated by "," or ";", in order, duplicates kept. Blanks are not
// skipped: a piece with a blank is no address (Tavolen::Dns::GaiException).
class IpAddresses {
public:
    IpAddresses() = default;
    explicit IpAddresses(std::string const& text) { operator=(text); }
    IpAddresses& operator=(std::string const& text);
    virtual ~IpAddresses() = default;

    std::vector<Tavolen::Dns::IpAddress> const& addresses() const { return addresses_; }
    size_t size() const { return addresses_.size(); }
    Tavolen::Dns::IpAddress const& operator[](size_t index) const { return addresses_[index]; }

private:
    std::vector<Tavolen::Dns::IpAddress> addresses_;
};

// Address ranges separated by "," or ";": "192.0.2.0/24", "2001:db8::/32" or one
// address (full length). Throws std::runtime_error for an address part that is not
// numeric.
class IpRanges {
public:
    IpRanges() = default;
    explicit IpRanges(std::string const& text) { operator=(text); }
    IpRanges& operator=(std::string const& text);
    virtual ~IpRanges() = default;

    std::vector<Tavolen::Dns::IpRange> const& ranges() const { return ranges_; }
    size_t size() const { return ranges_.size(); }
    Tavolen::Dns::IpRange const& operator[](size_t index) const { return ranges_[index]; }
    // whether any range holds the address
    bool contains(DNS::Ip const& address) const;

private:
    std::vector<Tavolen::Dns::IpRange> ranges_;
};
