#pragma once
// The asynchronous DNS front end of one thread: at once the DNS library's
// context and its adapter to the thread's event loop. Each lookup starts a
// self-owning job that reports exactly once to the caller's handler, always
// from the loop and never from inside the method that started it.
#include <cstddef>
#include <set>
#include "dns/core/context.h"
#include "dns/resolver/handler.h"
#include "dns/core/loop.h"

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::Dns {

class Reporter;
class SpfJob;
class Task;

// Inside this class the plain name Handler is a base's own handler type: the
// caller's handler is always written Tavolen::Dns::Handler.
class Resolver : public DNS::LibEv, public DNS::Context {
public:
    // With system true the system's resolver configuration and hosts file are
    // read; otherwise there are no name servers until they are set.
    Resolver(Tavolen::Event::Loop* loop, bool system);
    // Reads the given resolver configuration and hosts file (a null path leaves that
    // part empty); throws std::runtime_error "failed to load " and the path when the
    // hosts file cannot be read.
    Resolver(Tavolen::Event::Loop* loop, char const* resolvconf, char const* hosts);
    Resolver(Resolver const&) = delete;
    Resolver& operator=(Resolver const&) = delete;
    // Lookups still in flight end without a report; their jobs are freed (an SPF
    // check's walk is cut off with the core).
    ~Resolver() override;

    Tavolen::Event::Loop* loop() const { return loop_; }

    // When the text is an IP literal, arranges its report (the text, the one
    // address, TTL 3600) from the loop and returns true; otherwise false and
    // nothing happens. The family is not compared with the literal.
    bool iplookup(char const* text, int family, Tavolen::Dns::Handler* handler);

    // Records of one type at the name. A name that cannot be put into a query
    // is reported from the loop as "invalid domain name" (kind Unknown).
    void nsrecords(char const* name, Tavolen::Dns::Handler* handler);
    void mxrecords(char const* name, Tavolen::Dns::Handler* handler);
    void txtrecords(char const* name, Tavolen::Dns::Handler* handler);
    void arecords(char const* name, Tavolen::Dns::Handler* handler);
    void aaaarecords(char const* name, Tavolen::Dns::Handler* handler);
    void cnamerecords(char const* name, Tavolen::Dns::Handler* handler);
    void spfrecords(char const* name, Tavolen::Dns::Handler* handler);
    void caarecords(char const* name, Tavolen::Dns::Handler* handler);

    // DKIM keys at selector._domainkey.domain, reported by domain and selector
    void dkimrecords(char const* domain, char const* selector, Tavolen::Dns::Handler* handler);
    // DMARC policies at _dmarc.domain, reported by the domain
    void dmarcrecords(char const* domain, Tavolen::Dns::Handler* handler);
    // TLSA records at _port._protocol.host, reported by host, port and
    // protocol. The host and protocol texts are not copied: they must stay
    // valid until the report.
    void tlsarecords(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Handler* handler);

    // The addresses of a name (family 4: A, 6: AAAA, else both); an IP literal
    // is answered as it is.
    void ips(char const* name, int family, Tavolen::Dns::Handler* handler);
    // the mail exchangers of a domain with their addresses, by preference
    void mxips(char const* name, Tavolen::Dns::Handler* handler);
    // the first PTR name of the address
    void hostname(IpAddress const& address, Tavolen::Dns::Handler* handler);
    // The SPF result of the sender's domain (a null or empty sender is
    // postmaster at the HELO name): false, and no report, for a sender
    // without '@'; else the domain and the result are reported once.
    bool spfcheck(char const* host, DNS::Ip const& client, char const* helo, char const* sender,
                  Tavolen::Dns::Handler* handler);
    // the same as an SpfStatus, reported once from the loop in every case
    void spfstatus(char const* host, IpAddress const& client, char const* helo, char const* sender,
                   Tavolen::Dns::Handler* handler);

    // Withdraws the caller of every lookup started for the handler that has not
    // reported yet: none of them reports, ever, and once this returns the resolver
    // holds no pointer to the handler (it may go). Their queries are cancelled at
    // once, which frees their slots and sockets; an SPF check's walk starts no further
    // query and ends silently once those it has out are over. Lookups started for other
    // handlers (those the caller's own helpers hold) are not touched. May be called
    // from inside any report. Returns the number of lookups withdrawn.
    std::size_t cancel(Tavolen::Dns::Handler* handler);

    // the jobs in flight (queries)
    std::size_t jobs() const { return jobs_.size(); }
    // lookups known by their caller's handler: queries, and reports that come from
    // an idle turn or an SPF walk
    std::size_t callers() const { return jobs_.size() + callers_.size(); }

private:
    friend class Task;
    friend class Reporter;
    // starts the walk of an SPF check for the job; false when the sender has no domain
    bool spfwalk(char const* host, DNS::Ip const& client, char const* helo, char const* sender, SpfJob* job);
    template <typename T>
    void records(char const* name, int type, Tavolen::Dns::Handler* handler);

    Tavolen::Event::Loop* loop_;
    std::set<Task*> jobs_;
    std::set<Reporter*> callers_;
};

} // namespace Tavolen::Dns
