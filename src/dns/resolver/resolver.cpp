#include "dns/resolver/resolver.h"
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "dns/resolver/jobs.h"

namespace Tavolen::Dns {

Resolver::Resolver(Tavolen::Event::Loop* loop, bool system)
    : DNS::LibEv(loop->loop(), true), DNS::Context(static_cast<DNS::LibEv*>(this), system), loop_(loop) {}

Resolver::Resolver(Tavolen::Event::Loop* loop, char const* resolvconf, char const* hosts)
    : DNS::LibEv(loop->loop(), true), DNS::Context(static_cast<DNS::LibEv*>(this), resolvconf, hosts), loop_(loop) {}

Resolver::~Resolver() {
    // the core drops their operations without a callback
    while (!jobs_.empty()) delete *jobs_.begin();
    while (!callers_.empty()) (*callers_.begin())->withdraw();
}

std::size_t Resolver::cancel(Tavolen::Dns::Handler* handler) {
    // collected first: a withdrawal changes the sets (it ends only its own lookup,
    // which is checked again before each call all the same)
    std::vector<Task*> jobs;
    for (Task* job : jobs_)
        if (job->handler() == handler) jobs.push_back(job);
    std::vector<Reporter*> reporters;
    for (Reporter* reporter : callers_)
        if (reporter->handler() == handler) reporters.push_back(reporter);
    std::size_t count = 0;
    for (Task* job : jobs)
        if (jobs_.count(job) && job->handler() == handler) {
            job->withdraw();
            ++count;
        }
    for (Reporter* reporter : reporters)
        if (callers_.count(reporter) && reporter->handler() == handler) {
            reporter->withdraw();
            ++count;
        }
    return count;
}

bool Resolver::iplookup(char const* text, int family, Tavolen::Dns::Handler* handler) {
    if (!text) return false;
    std::unique_ptr<DNS::Ip> address;
    try {
        address = std::make_unique<DNS::Ip>(text);
    } catch (std::runtime_error const&) {
        return false;
    }
    new IpJob(this, text, family, *address, handler);
    return true;
}

template <typename T>
void Resolver::records(char const* name, int type, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<Job<T>>(this, handler);
    if (DNS::Operation* operation = name ? query(name, ns_type(type), bits(), job.get()) : nullptr) {
        job.release()->watch(operation);
        return;
    }
    job.reset();
    new SyntaxError(this, name, handler);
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
        if (DNS::Operation* operation = query(name.c_str(), ns_t_txt, bits(), job.get())) {
            job.release()->watch(operation);
            return;
        }
    }
    job.reset();
    new DkimError(this, domain, selector, handler);
}

void Resolver::dmarcrecords(char const* domain, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<DmarcJob>(this, handler);
    if (domain) {
        std::string name = std::string("_dmarc.") + domain;
        if (DNS::Operation* operation = query(name.c_str(), ns_t_txt, bits(), job.get())) {
            job.release()->watch(operation);
            return;
        }
    }
    job.reset();
    new SyntaxError(this, domain, handler);
}

void Resolver::tlsarecords(char const* host, unsigned short port, char const* protocol, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<TlsaJob>(this, handler, host, port, protocol);
    if (host && protocol) {
        std::string name = "_";
        name.append(std::to_string(port)).append("._").append(protocol).append(".").append(host);
        if (DNS::Operation* operation = query(name.c_str(), ns_t_tlsa, bits(), job.get())) {
            job.release()->watch(operation);
            return;
        }
    }
    job.reset();
    new TlsaSyntaxError(this, host, port, protocol, handler);
}

} // namespace Tavolen::Dns
