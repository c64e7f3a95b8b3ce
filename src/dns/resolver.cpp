#include "dns/resolver.h"
#include <memory>
#include <string>
#include "base/event/loop.h"
#include "dns/jobs.h"

namespace Tavolen::Dns {

Resolver::Resolver(Tavolen::Event::Loop* loop, bool system)
    : DNS::LibEv(loop->loop(), true), DNS::Context(static_cast<DNS::LibEv*>(this), system), loop_(loop) {}

Resolver::Resolver(Tavolen::Event::Loop* loop, char const* resolvconf, char const* hosts)
    : DNS::LibEv(loop->loop(), true), DNS::Context(static_cast<DNS::LibEv*>(this), resolvconf, hosts), loop_(loop) {}

Resolver::~Resolver() {
    // the core drops their operations without a callback
    while (!jobs_.empty()) delete *jobs_.begin();
}

bool Resolver::iplookup(char const* text, int family, Tavolen::Dns::Handler* handler) {
    if (!text) return false;
    std::unique_ptr<DNS::Ip> address;
    try {
        address = std::make_unique<DNS::Ip>(text);
    } catch (std::runtime_error const&) {
        return false;
    }
    new IpJob(loop_, text, family, *address, handler);
    return true;
}

template <typename T>
void Resolver::records(char const* name, int type, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<Job<T>>(this, handler);
    if (name && query(name, ns_type(type), bits(), job.get())) {
        job.release();
        return;
    }
    job.reset();
    new SyntaxError(loop_, name, handler);
}

void Resolver::nsrecords(char const* name, Tavolen::Dns::Handler* handler) { records<NsRecords>(name, ns_t_ns, handler); }
void Resolver::mxrecords(char const* name, Tavolen::Dns::Handler* handler) { records<MxRecords>(name, ns_t_mx, handler); }
void Resolver::txtrecords(char const* name, Tavolen::Dns::Handler* handler) { records<TxtRecords>(name, ns_t_txt, handler); }
void Resolver::arecords(char const* name, Tavolen::Dns::Handler* handler) { records<ARecords>(name, ns_t_a, handler); }
void Resolver::aaaarecords(char const* name, Tavolen::Dns::Handler* handler) { records<AaaaRecords>(name, ns_t_aaaa, handler); }
void Resolver::cnamerecords(char const* name, Tavolen::Dns::Handler* handler) {
    records<CnameRecords>(name, ns_t_cname, handler);
}
void Resolver::spfrecords(char const* name, Tavolen::Dns::Handler* handler) { records<SpfRecords>(name, ns_t_txt, handler); }
void Resolver::caarecords(char const* name, Tavolen::Dns::Handler* handler) { records<CaaRecords>(name, ns_t_caa, handler); }

void Resolver::dkimrecords(char const* domain, char const* selector, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<DkimJob>(this, handler);
    if (domain && selector) {
        std::string name = std::string(selector) + "._domainkey." + domain;
        if (query(name.c_str(), ns_t_txt, bits(), job.get())) {
            job.release();
            return;
        }
    }
    job.reset();
    new DkimError(loop_, domain, selector, handler);
}

void Resolver::dmarcrecords(char const* domain, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<DmarcJob>(this, handler);
    if (domain) {
        std::string name = std::string("_dmarc.") + domain;
        if (query(name.c_str(), ns_t_txt, bits(), job.get())) {
            job.release();
            return;
        }
    }
    job.reset();
    new SyntaxError(loop_, domain, handler);
}

void Resolver::tlsarecords(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<TlsaJob>(this, handler, host, port, protocol);
    if (host && protocol) {
        std::string name = "_";
        name.append(std::to_string(port)).append("._").append(protocol).append(".").append(host);
        if (query(name.c_str(), ns_t_tlsa, bits(), job.get())) {
            job.release();
            return;
        }
    }
    job.reset();
    new TlsaSyntaxError(loop_, host, port, protocol, handler);
}

} // namespace Tavolen::Dns
