/*
 * Carries the outcome of a lookup to the caller's handler and manages the lifetime of the object
 * that does so. Query jobs and idle-turn reporters register with the resolver by pointer, own
 * themselves, and leave the resolver before they report. Once they have left, a cancel made from
 * inside the handler's callback can no longer find and delete them.
 */
#include "dns/resolver/jobs.h"
#include <cstring>
#include "dns/core/message.h"
#include "dns/resolver/resolver.h"

namespace Tavolen::Dns {

namespace {

// the handler of withdrawn work: every report falls back to an empty body
class Silent : public Tavolen::Dns::Handler {};

} // namespace

Tavolen::Dns::Handler* Caller::silent() {
    static Silent handler;
    return &handler;
}

// --- Task

Task::Task(Resolver* resolver, Tavolen::Dns::Handler* handler) : Caller(handler), resolver_(resolver) {
    resolver_->jobs_.insert(this);
}

Task::~Task() {
    if (resolver_) resolver_->jobs_.erase(this);
}

// The destructor takes the job out of the resolver's set; the job must have been created with new.
void Task::onCancelled(DNS::Operation const*) {
    delete this;
}

// cancel() may destroy this job through onCancelled, so no member may be touched after it. Without
// a known query the job merely changes its handler and leaves the resolver.
void Task::withdraw() {
    if (operation_) return operation_->cancel();
    handler_ = silent();
    if (resolver_) resolver_->jobs_.erase(this);
    resolver_ = nullptr;
}

// Clearing resolver_ keeps the destructor from erasing the job a second time, or from a resolver
// that is gone by then.
std::unique_ptr<Task> Task::own() {
    if (resolver_) resolver_->jobs_.erase(this);
    resolver_ = nullptr;
    return std::unique_ptr<Task>(this);
}

// --- Reporter

Reporter::Reporter(Resolver* resolver, Tavolen::Dns::Handler* handler)
    : Caller(handler), resolver_(resolver), watcher_(this) {
    resolver_->callers_.insert(this);
}

Reporter::~Reporter() { leave(); }

void Reporter::start() { watcher_.start(resolver_->loop()); }

void Reporter::leave() {
    if (resolver_) resolver_->callers_.erase(this);
    resolver_ = nullptr;
}

// self frees the reporter even if report() throws. The watcher is stopped first so that the report
// is made once.
void Reporter::onIdle() {
    std::unique_ptr<Reporter> self(this);
    watcher_.stop();
    leave();
    report();
}

std::string questionName(DNS::Operation const* operation) {
    DNS::Request request(operation);
    return DNS::Question(request, 0).name();
}

// For "s1._domainkey.example.org" the separator is at 2, giving selector "s1" and domain
// "example.org". Without the separator the whole name becomes the domain and the selector stays
// empty.
void DkimJob::prepare(DNS::Operation const* operation) {
    std::string name = questionName(operation);
    static constexpr char const* separator = "._domainkey.";
    auto position = name.find(separator);
    if (position == std::string::npos) {
        domain_ = name;
        return;
    }
    selector_ = name.substr(0, position);
    domain_ = name.substr(position + std::strlen(separator));
}

void DmarcJob::prepare(DNS::Operation const* operation) {
    std::string name = questionName(operation);
    domain_ = name.compare(0, 7, "_dmarc.") == 0 ? name.substr(7) : name;
}

IpJob::IpJob(Resolver* resolver, char const* name, int family, DNS::Ip const& address,
             Tavolen::Dns::Handler* handler)
    : Reporter(resolver, handler), name_(name), family_(family) {
    // A literal comes from no DNS record, so it is given a fixed time to live of 3600 seconds.
    addresses_.append(address, 3600);
    start();
}

void IpJob::report() { handler_->onResolved(name_.c_str(), std::move(addresses_)); }

namespace {

Exception invalid() { return Exception("invalid domain name", Unknown); }

} // namespace

// A null name becomes an empty string, because std::string must not be built from null. The copy
// lets the report outlive the caller's text.
SyntaxError::SyntaxError(Resolver* resolver, char const* name, Tavolen::Dns::Handler* handler)
    : Reporter(resolver, handler), name_(name ? name : "") {
    start();
}

void SyntaxError::report() { handler_->onError(name_.c_str(), invalid()); }

DkimError::DkimError(Resolver* resolver, char const* domain, char const* selector, Tavolen::Dns::Handler* handler)
    : Reporter(resolver, handler), domain_(domain ? domain : ""), selector_(selector ? selector : "") {
    start();
}

void DkimError::report() { handler_->onError(domain_.c_str(), selector_.c_str(), invalid()); }

TlsaSyntaxError::TlsaSyntaxError(Resolver* resolver, char const* host, unsigned short port, char const* protocol,
                                 Tavolen::Dns::Handler* handler)
    : Reporter(resolver, handler), host_(host ? host : ""), port_(port), protocol_(protocol ? protocol : "") {
    start();
}

void TlsaSyntaxError::report() { handler_->onError(host_.c_str(), port_, protocol_.c_str(), invalid()); }

} // namespace Tavolen::Dns
