#pragma once
// The jobs of the resolver's address lookups: the addresses of a name, the
// mail exchangers of a domain with their addresses, the name of an address.
// Each reports exactly once and destroys itself right after.
#include <cstdint>
#include <string>
#include <vector>
#include "dns/resolver/blocking.h"
#include "dns/resolver/jobs.h"

namespace Tavolen::Dns {

// An A and an AAAA query side by side. A temporary failure of one (SERVFAIL, REFUSED, no
// answer in time) leaves the lookup to the other: its addresses are the result, and only
// when it has none either the failure is reported. Any other failure fails the lookup.
class IpsJob : public Task {
public:
    IpsJob(Resolver* resolver, Tavolen::Dns::Handler* handler) : Task(resolver, handler) {}

    // starts the queries the family asks for; false when none started
    bool start(DNS::Context* context, char const* name, int family);

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;
    void onTimeout(DNS::Operation const* operation) override;
    // a cancel that did not come from the job itself frees it without a report
    void onCancelled(DNS::Operation const* operation) override;
    // cancels both queries
    void withdraw() override;

private:
    // frees the slot of the operation; false when it held none
    bool release(DNS::Operation const* operation);
    // cancels the other query, then reports the failure
    template <typename E>
    void failed(DNS::Operation const* operation, E const& exception);

    // one query failed for now: the other goes on; when it is the last, the result
    void passed(DNS::Operation const* operation, int rcode);
    // the lookup is over: the addresses answered, else the failure kept, else none
    void report(std::string const& name);

    DNS::Operation* operations_[2] = {nullptr, nullptr};
    IpAddresses addresses_;
    // the temporary failure of a query that the other went on without: its rcode, or
    // timedOut for no answer in time (none kept: -1)
    static constexpr int timedOut = -2;
    int kept_ = -1;
};

// One MX query, then an A and an AAAA query per exchange, all at once.
class MxIpsJob : public Task {
public:
    MxIpsJob(Resolver* resolver, Tavolen::Dns::Handler* handler, DNS::Context* context, char const* domain)
        : Task(resolver, handler), context_(context), result_(domain) {}

    // starts the MX query; false when it cannot start
    bool start(char const* name);

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;
    void onTimeout(DNS::Operation const* operation) override;
    void onCancelled(DNS::Operation const* operation) override;
    // cancels the MX query, or every address query
    void withdraw() override;

    // the MX answer
    void proceed(char const* name, DNS::Response const& response);
    // reports once nothing is in flight
    void finalize();

private:
    bool remove(DNS::Operation const* operation);
    void failed(Exception const& exception);
    void add(char const* name, ns_type type);

    DNS::Context* context_;
    std::vector<DNS::Operation*> inflight_;
    DNS::Operation* mx_ = nullptr;
    MxIpAddresses result_;
    std::string question_;
    std::uint64_t temporary_ = 0;
};

// The first PTR name of an address; the address is read back from the question.
class PtrJob : public Task {
public:
    PtrJob(Resolver* resolver, Tavolen::Dns::Handler* handler) : Task(resolver, handler) {}

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;
    void onTimeout(DNS::Operation const* operation) override;
};

} // namespace Tavolen::Dns
