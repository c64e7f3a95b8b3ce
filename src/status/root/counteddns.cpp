/*
 * Passes DNS lookups on to a resolver and keeps count of those started, completed and still in
 * flight. Each request wraps the caller's handler in a heap-allocated tracker, which the resolver
 * calls in the caller's place. The tracker settles the counts in its destructor, deletes itself on
 * the first answer or error, and only then calls the real handler. Trackers still waiting at
 * shutdown are deleted by the owner instead.
 */
#include "status/root/counteddns.h"
#include <algorithm>
#include "config/sections/sections.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/resolver.h"
#include "dns/resolver/resources.h"

namespace Status {

CountedDns::Tracked::Tracked(CountedDns* dns, Tavolen::Dns::Handler* target) : dns_(dns), target_(target) {
    dns_->tracked_.insert(this);
}

// Runs for answers, errors and shutdown alike, so a dropped lookup also counts as completed. The
// check keeps the in-flight number from going below zero.
CountedDns::Tracked::~Tracked() {
    dns_->tracked_.erase(this);
    dns_->completed_.increment();
    if (dns_->inflight_ > 0) --dns_->inflight_;
}

// Each callback is the last one of its lookup: the wrapper goes first (so the counts
// are settled when the target hears), then the target is told.
void CountedDns::Tracked::onResolved(char const* name, Tavolen::Dns::IpAddresses&& addresses) {
    // Copied to a local because the member is gone once the wrapper deletes itself; nothing after
    // the delete may touch this object.
    auto* target = target_;
    delete this;
    target->onResolved(name, std::move(addresses));
}

void CountedDns::Tracked::onResolved(char const* name, Tavolen::Dns::MxRecords&& records) {
    auto* target = target_;
    delete this;
    target->onResolved(name, std::move(records));
}

void CountedDns::Tracked::onResolved(char const* host, unsigned short port, char const* protocol,
                                     Tavolen::Dns::TlsaRecords&& records) {
    auto* target = target_;
    delete this;
    target->onResolved(host, port, protocol, std::move(records));
}

void CountedDns::Tracked::onResolved(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname&& hostname) {
    auto* target = target_;
    delete this;
    target->onResolved(address, std::move(hostname));
}

// A failed lookup settles the counts just as an answered one does.
void CountedDns::Tracked::onError(char const* name, Tavolen::Dns::Error error, char const* message) {
    auto* target = target_;
    delete this;
    target->onError(name, error, message);
}

void CountedDns::Tracked::onError(char const* host, unsigned short port, char const* protocol,
                                  Tavolen::Dns::Error error, char const* message) {
    auto* target = target_;
    delete this;
    target->onError(host, port, protocol, error, message);
}

void CountedDns::Tracked::onError(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error,
                                  char const* message) {
    auto* target = target_;
    delete this;
    target->onError(address, error, message);
}

CountedDns::CountedDns(Clock const* clock, Tavolen::Event::Loop* loop, Config::Resolver const* settings,
                       char const* resolvconf, char const* hosts)
    : clock_(clock), loop_(loop), started_(clock), completed_(clock),
      resolver_(std::make_unique<Tavolen::Dns::Resolver>(loop, resolvconf, hosts)) {
    // Without settings the resolver keeps its own values for all of these.
    if (settings) {
        // Timeout and interval have a floor of 0.1: 0 or 0.02 becomes 0.1, while 3 stays 3.
        resolver_->timeout(std::max(0.1, settings->timeout()));
        resolver_->interval(std::max(0.1, settings->interval()));
        resolver_->attempts(settings->attempts());
        resolver_->capacity(settings->capacity());
        resolver_->rotate(settings->rotate());
        resolver_->buffersize(settings->bufferSize());
        // Tested before the cast, since a negative number would become a huge std::size_t.
        if (settings->sockets() > 0) resolver_->sockets(std::size_t(settings->sockets()));
    }
    // authenticated data is the only bit a query asks for
    resolver_->bits(DNS::Bits(DNS::BIT_AD));
}

// The resolver goes first, while the wrappers it was given still exist. Each wrapper's destructor
// takes it out of the set, which is what ends the loop over them.
CountedDns::~CountedDns() {
    // lookups still in flight end here without a report
    resolver_.reset();
    while (!tracked_.empty()) delete *tracked_.begin();
    while (!owned_.empty()) {
        Owned* client = *owned_.begin();
        // Erased before the delete, so the set never holds a dangling pointer.
        owned_.erase(owned_.begin());
        delete client;
    }
}

CountedDns::Tracked* CountedDns::track(Tavolen::Dns::Handler* handler) {
    // Counted before the resolver sees the request: were an answer to come within the call itself,
    // the in-flight number would go 0, 1, 0 rather than stick at 1.
    started_.increment();
    ++inflight_;
    return new Tracked(this, handler);
}

void CountedDns::ips(char const* name, int family, Tavolen::Dns::Handler* handler) {
    resolver_->ips(name, family, track(handler));
}

void CountedDns::mxrecords(char const* name, Tavolen::Dns::Handler* handler) {
    resolver_->mxrecords(name, track(handler));
}

void CountedDns::tlsarecords(char const* host, unsigned short port, char const* protocol,
                             Tavolen::Dns::Handler* handler) {
    resolver_->tlsarecords(host, port, protocol, track(handler));
}

void CountedDns::hostname(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) {
    resolver_->hostname(address, track(handler));
}

} // namespace Status
