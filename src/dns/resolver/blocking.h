#pragma once
// Blocking lookups: each query runs to its end on a private event loop of the
// calling thread. Also the list of a domain's mail-exchanger addresses in
// delivery order, filled here or from answers by the asynchronous lookup.
#include <arpa/nameser.h>
#include <memory>
#include <string>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "dns/core/operation.h"
#include "dns/resolver/resources.h"

struct __res_state;

namespace DNS {
class Context;
class Loop;
}

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::Dns {

// The resolver settings on which blocking lookups run.
class Context {
public:
    // the system's: its resolver configuration and hosts file
    Context();
    // named files instead of the system's: the name servers and options of the
    // resolver configuration at that path and the local answers of the hosts
    // file (null: none)
    Context(char const* resolvconf, char const* hosts);
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    virtual ~Context();

    // Runs one query on a private loop: true when an answer arrived; the answer
    // or the time-out has then been passed to the handler. A query that cannot
    // start returns false and calls nothing.
    bool query(char const* name, __ns_type type, DNS::Handler* handler);

    // the name servers of these settings, in order
    std::vector<DNS::Ip> nameservers() const;

    // a resolver core on the loop with these settings: name servers, time-out,
    // attempts and interval
    std::unique_ptr<DNS::Context> core(DNS::Loop* loop) const;

private:
    std::unique_ptr<struct __res_state> state_;
    std::string resolvconf_;
    std::string hosts_;
};

// Stands between the library and the caller's handler during one blocking
// query: stops the private loop when the query ends.
class Blocking : public DNS::Handler {
public:
    Blocking(Tavolen::Event::Loop* loop, DNS::Handler* handler) : loop_(loop), handler_(handler) {}
    virtual ~Blocking() = default;

    void onTimeout(DNS::Operation const* operation) override;
    void onReceived(DNS::Operation const* operation, DNS::Response const& response) override;

    bool received() const { return received_; }

private:
    Tavolen::Event::Loop* loop_;
    DNS::Handler* handler_;
    bool received_ = false;
};

// One address of a mail server.
class MxIpAddress : public IpAddress {
public:
    MxIpAddress(DNS::Ip const& address, char const* name, int preference, unsigned int ttl)
        : IpAddress(address), preference_(preference), ttl_(ttl), name_(name) {}
    MxIpAddress(DNS::Ip const& address, int preference, unsigned int ttl) : MxIpAddress(address, nullptr, preference, ttl) {}

    int preference() const { return preference_; }
    unsigned int ttl() const { return ttl_; }
    // the exchange's name, the domain (no MX records) or null; owned by the list
    char const* name() const { return name_; }

    // by preference, then by address
    bool operator<(MxIpAddress const& that) const {
        if (preference_ != that.preference_) return preference_ < that.preference_;
        return DNS::Ip::operator<(that);
    }

private:
    friend class MxIpAddresses;
    int preference_;
    unsigned int ttl_;
    char const* name_;
};

// The addresses of a domain's mail servers with their preference; every
// address once, with the lowest preference it was found under. Hand it on by
// moving: entries point into the list's own MX records and domain text.
class MxIpAddresses {
public:
    explicit MxIpAddresses(char const* domain) : domain_(domain ? domain : "") {}
    // blocking: the MX records of the domain and the addresses of each
    // exchange (family 4, 6 or both); without MX records the domain's own IPv4
    // addresses. Throws the DNS exceptions of the lookups.
    MxIpAddresses(Context& context, char const* domain, int family);
    MxIpAddresses(MxIpAddresses const& that);
    MxIpAddresses(MxIpAddresses&& that) noexcept;
    MxIpAddresses& operator=(MxIpAddresses const& that);
    MxIpAddresses& operator=(MxIpAddresses&& that) noexcept;
    virtual ~MxIpAddresses() = default;

    // adds or merges one address: an address already present keeps the lower
    // preference; on an equal or higher one the new values win
    void append(char const* name, int preference, DNS::Ip const& address, unsigned int ttl);
    // an address of an MX record, or of none (null): preference 0, named after
    // the domain when the list holds no MX records
    void append(MxRecord const* record, DNS::Ip const& address, unsigned int ttl);
    // the A and AAAA records of an answer for one exchange (or the domain)
    void append(DNS::Response const& response);

    // the MX record whose exchange is the name (case and final dot ignored)
    MxRecord const* record(char const* name) const;
    // delivery order: by preference
    MxIpAddresses& sort();

    std::string const& domain() const { return domain_; }
    MxRecords const& records() const { return records_; }
    // the MX records (sorted) that the entries refer to
    void records(MxRecords&& records);
    std::vector<MxIpAddress> const& entries() const { return entries_; }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    MxIpAddress const& operator[](std::size_t index) const { return entries_[index]; }
    std::vector<MxIpAddress>::const_iterator begin() const { return entries_.begin(); }
    std::vector<MxIpAddress>::const_iterator end() const { return entries_.end(); }

private:
    // points the names of the entries, taken from that list, into this one
    void rebase(char const* domain, MxRecords const& records);
    void lookup(Context& context, int family);

    std::string domain_;
    MxRecords records_;
    std::vector<MxIpAddress> entries_;
};

} // namespace Tavolen::Dns
