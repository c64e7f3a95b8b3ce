/*
 * Implements the self-owning objects behind the lookups. A Task stays registered with its resolver
 * until own() detaches it for its report, and the prepare methods recover the names to report from
 * the question. The idle-driven classes report a result known at once, but from the loop, so the
 * caller's lookup returns first.
 */
#include "dns/jobs.h"
#include <cstring>
#include "dns/message.h"
#include "dns/resolver.h"

namespace Tavolen::Dns {

Task::Task(Resolver* resolver) : resolver_(resolver) {
    resolver_->jobs_.insert(this);
}

Task::~Task() {
    // resolver_ is null after own(), which has already unregistered the job.
    if (resolver_) resolver_->jobs_.erase(this);
}

void Task::onCancelled(DNS::Operation const*) {
    delete this;
}

// The returned pointer destroys the job when the calling callback ends, even if that exits by an
// exception.
std::unique_ptr<Task> Task::own() {
    if (resolver_) resolver_->jobs_.erase(this);
    resolver_ = nullptr;
    return std::unique_ptr<Task>(this);
}

std::string questionName(DNS::Operation const* operation) {
    DNS::Request request(operation);
    return DNS::Question(request, 0).name();
}

void DkimJob::prepare(DNS::Operation const* operation) {
    std::string name = questionName(operation);
    static constexpr char const* separator = "._domainkey.";
    auto position = name.find(separator);
    if (position == std::string::npos) {
        domain_ = name;
        return;
    }
    // For "s1._domainkey.example.org" the separator is found at 2, giving selector "s1" and domain
    // "example.org".
    selector_ = name.substr(0, position);
    domain_ = name.substr(position + std::strlen(separator));
}

void DmarcJob::prepare(DNS::Operation const* operation) {
    std::string name = questionName(operation);
    // "_dmarc.example.org" becomes "example.org"; a name without the prefix is reported whole.
    domain_ = name.compare(0, 7, "_dmarc.") == 0 ? name.substr(7) : name;
}

IpJob::IpJob(Tavolen::Event::Loop* loop, char const* name, int family, DNS::Ip const& address,
             Tavolen::Dns::Handler* handler)
    : watcher_(this), name_(name), family_(family), handler_(handler) {
    addresses_.append(address, 3600);
    watcher_.start(loop);
}

void IpJob::onIdle() {
    // Holds the object until the handler returns, as the name passed to it lives in this object.
    std::unique_ptr<IpJob> self(this);
    watcher_.stop();
    handler_->onResolved(name_.c_str(), std::move(addresses_));
}

namespace {

Exception invalid() { return Exception("invalid domain name", Unknown); }

} // namespace

// A null name is reported as an empty string, since std::string cannot be built from null.
SyntaxError::SyntaxError(Tavolen::Event::Loop* loop, char const* name, Tavolen::Dns::Handler* handler)
    : watcher_(this), name_(name ? name : ""), handler_(handler) {
    watcher_.start(loop);
}

void SyntaxError::onIdle() {
    std::unique_ptr<SyntaxError> self(this);
    // Stopped before the handler runs, so a loop turn started from the handler cannot report
    // again.
    watcher_.stop();
    handler_->onError(name_.c_str(), invalid());
}

DkimError::DkimError(Tavolen::Event::Loop* loop, char const* domain, char const* selector,
                     Tavolen::Dns::Handler* handler)
    : watcher_(this), domain_(domain ? domain : ""), selector_(selector ? selector : ""), handler_(handler) {
    watcher_.start(loop);
}

void DkimError::onIdle() {
    std::unique_ptr<DkimError> self(this);
    watcher_.stop();
    handler_->onError(domain_.c_str(), selector_.c_str(), invalid());
}

// Host and protocol are copied, as the caller's strings may be gone by the idle turn.
TlsaSyntaxError::TlsaSyntaxError(Tavolen::Event::Loop* loop, char const* host, unsigned short port,
                                 char const* protocol, Tavolen::Dns::Handler* handler)
    : watcher_(this), host_(host ? host : ""), port_(port), protocol_(protocol ? protocol : ""), handler_(handler) {
    watcher_.start(loop);
}

void TlsaSyntaxError::onIdle() {
    std::unique_ptr<TlsaSyntaxError> self(this);
    watcher_.stop();
    handler_->onError(host_.c_str(), port_, protocol_.c_str(), invalid());
}

} // namespace Tavolen::Dns
