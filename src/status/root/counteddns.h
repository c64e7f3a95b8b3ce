#pragma once
// The resolver of every lookup of the delivery state tree, with its statistics: lookups
// started and completed per second over the last minute, and lookups in flight. Each
// lookup goes through a `Tracked` wrapper that passes the one outcome on to the real
// handler and then counts the lookup as completed.
#include <cstdint>
#include <memory>
#include <set>
#include "dns/resolver/handler.h"
#include "status/core/counter.h"

namespace Config {
class Resolver;
}
namespace Tavolen::Dns {
class Resolver;
}

namespace Status {

class CountedDns {
public:
    // A client that owns itself until its lookups report (a domain's lookup job). One
    // that is still registered when the resolver goes is deleted without a report.
    class Owned {
    public:
        virtual ~Owned() = default;
    };

    // The handler of one counted lookup: forwards the single callback of its lookup to
    // the target, then counts the lookup completed and deletes itself.
    class Tracked : public Tavolen::Dns::Handler {
    public:
        Tracked(CountedDns* dns, Tavolen::Dns::Handler* target);
        Tracked(Tracked const&) = delete;
        Tracked& operator=(Tracked const&) = delete;
        virtual ~Tracked();

        void onResolved(char const* name, Tavolen::Dns::IpAddresses&& addresses) override;
        void onResolved(char const* name, Tavolen::Dns::MxRecords&& records) override;
        void onResolved(char const* host, unsigned short port, char const* protocol,
                        Tavolen::Dns::TlsaRecords&& records) override;
        void onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) override;
        void onError(char const* name, Tavolen::Dns::Error error, char const* message) override;
        void onError(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Error error,
                     char const* message) override;
        void onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error, char const* message) override;

    private:
        CountedDns* dns_;
        Tavolen::Dns::Handler* target_;
    };

    // The resolver reads the given resolver configuration and hosts file (null: none)
    // and takes the settings of the resolver section: time-out and retry interval at
    // least 0.1 s, attempts, lookups in flight, rotation, socket buffer size and sockets
    // per pool. Every query asks for authenticated data. Throws what the resolver
    // throws for an unreadable hosts file.
    CountedDns(Clock const* clock, Tavolen::Event::Loop* loop, Config::Resolver const* settings,
               char const* resolvconf, char const* hosts);
    CountedDns(CountedDns const&) = delete;
    CountedDns& operator=(CountedDns const&) = delete;
    // destroys the resolver; wrappers and clients left without a report go with it
    virtual ~CountedDns();

    // counted lookups: the addresses of a name (family 4, 6 or 0 for both), the mail
    // exchangers of a domain, the TLSA records of a host, the name of an address
    void ips(char const* name, int family, Tavolen::Dns::Handler* handler);
    void mxrecords(char const* name, Tavolen::Dns::Handler* handler);
    void tlsarecords(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Handler* handler);
    void hostname(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler);

    void adopt(Owned* client) { owned_.insert(client); }
    void release(Owned* client) { owned_.erase(client); }

    Counter<60> const& started() const { return started_; }
    Counter<60> const& completed() const { return completed_; }
    uint64_t inflight() const { return inflight_; }
    Tavolen::Dns::Resolver& resolver() { return *resolver_; }
    Tavolen::Event::Loop* loop() const { return loop_; }
    Clock const* clock() const { return clock_; }

private:
    Tracked* track(Tavolen::Dns::Handler* handler);

    Clock const* clock_;
    Tavolen::Event::Loop* loop_;
    Counter<60> started_;
    Counter<60> completed_;
    uint64_t inflight_ = 0;
    std::unique_ptr<Tavolen::Dns::Resolver> resolver_;
    std::set<Tracked*> tracked_;
    std::set<Owned*> owned_;
};

} // namespace Status
