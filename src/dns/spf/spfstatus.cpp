/*
 * Checks a sender against the SPF policy of its domain, either blocking or through the resolver.
 * The SpfStatus constructors that take a Context run a private event loop until the result is
 * there; the Resolver methods start a lookup on the resolver's loop and leave it to an SpfJob to
 * bring the result to the handler. Both ways read the sender back from the Spf2::Context to find
 * the domain, and both keep that context alive through the lookup's callback.
 */
#include "dns/resolver/spfstatus.h"
#include <memory>
#include "base/event/loop.h"
#include "dns/resolver/blocking.h"
#include "dns/core/context.h"
#include "dns/resolver/jobs.h"
#include "dns/resolver/resolver.h"
#include "dns/spf/spflookup.h"

namespace Tavolen::Dns {

namespace {

// the domain part of a sender: behind its first '@', or the whole text
std::string domainOf(std::string const& sender) {
    std::size_t at = sender.find('@');
    return at == std::string::npos ? sender : sender.substr(at + 1);
}

} // namespace

// --- SpfStatus

SpfStatus::SpfStatus(char const* helo, char const* sender)
    : result_(Spf2::none), helo_(helo ? helo : ""), sender_(sender ? sender : "") {}

// The strings become members before run() starts, because the check is given pointers into them.
SpfStatus::SpfStatus(Context& context, char const* host, IpAddress const& client, char const* helo, char const* sender)
    : SpfStatus(helo, sender) {
    run(context, host, client);
}

SpfStatus::SpfStatus(Context& context, char const* host, IpAddress const& client, std::string&& helo,
                     std::string&& sender)
    : result_(Spf2::none), helo_(std::move(helo)), sender_(std::move(sender)) {
    run(context, host, client);
}

void SpfStatus::run(Context& context, char const* host, IpAddress const& client) {
    // The order of these three matters: dns is built on libev and libev on the loop, so
    // destruction has to go the other way, dns first.
    Tavolen::Event::ThreadLoop loop;
    DNS::LibEv libev(loop.loop());
    // the caller's settings throughout: its servers, time-out, attempts and interval
    std::unique_ptr<DNS::Context> dns = context.core(&libev);

    bool done = false;
    {
        // The callback below shares ownership of the context, so it outlives this block, whose own
        // pointer is gone before the loop runs.
        auto check = std::make_shared<Spf2::Context>(dns.get(), &loop, host, client, helo_.c_str(), sender_.c_str());
        std::string domain = domainOf(check->sender());
        // the loop stops when the result arrives, whatever the library still watches
        new Spf2::Lookup(check.get(), domain.c_str(), false,
                         [this, check, &loop, &done](char const*, char const* result) {
                             result_ = result;
                             done = true;
                             loop.stop();
                         });
    }
    loop.run();
    // a loop that ran dry without a result had nothing to wait for: no server answered
    if (!done) result_ = Spf2::temperror;
}

// --- SpfJob

SpfJob::SpfJob(Resolver* resolver, Tavolen::Dns::Handler* handler) : Reporter(resolver, handler) {}

SpfJob::SpfJob(Resolver* resolver, char const* helo, char const* sender, Tavolen::Dns::Handler* handler)
    : Reporter(resolver, handler), status_(std::in_place, helo, sender) {}

// Needs a job built with helo and sender, as status_ is empty otherwise. Without a walk the status
// still holds the none from its constructor.
void SpfJob::report() { handler_->onResolved(std::move(*status_)); }

void SpfJob::finish(char const* domain, char const* result) {
    // The job deletes itself on both returns below, after the handler has been called, so the
    // caller must not touch it again.
    std::unique_ptr<SpfJob> self(this);
    leave();
    if (!status_) return handler_->onResolved(domain, result);
    status_->result(result);
    handler_->onResolved(std::move(*status_));
}

void SpfJob::withdraw() {
    std::shared_ptr<Spf2::Context> check = check_.lock();
    if (!check) return Reporter::withdraw();
    // the walk holds this job: it stops querying, reports here, and nothing goes further
    check->abandon();
    // The lookup's callback still holds a raw pointer to this job, so it is not deleted here;
    // finish() does that, and then reaches only the silent handler.
    handler_ = silent();
    leave();
}

// --- the resolver's checks

bool Resolver::spfwalk(char const* host, DNS::Ip const& client, char const* helo, char const* sender, SpfJob* job) {
    auto check = std::make_shared<Spf2::Context>(this, loop_, host, client, helo, sender);
    // Without an '@' there is no domain to query. The job has not been touched yet and stays with
    // the caller.
    if (check->sender().find('@') == std::string::npos) return false;
    std::string domain = domainOf(check->sender());
    job->walking(check);
    new Spf2::Lookup(check.get(), domain.c_str(), false,
                     [check, job](char const* domain, char const* result) { job->finish(domain, result); });
    return true;
}

bool Resolver::spfcheck(char const* host, DNS::Ip const& client, char const* helo, char const* sender,
                        Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<SpfJob>(this, handler);
    if (!spfwalk(host, client, helo, sender, job.get())) return false;
    // From here on finish() deletes the job; on the false path above the unique_ptr still does.
    job.release();
    return true;
}

void Resolver::spfstatus(char const* host, IpAddress const& client, char const* helo, char const* sender,
                         Tavolen::Dns::Handler* handler) {
    auto* job = new SpfJob(this, helo, sender, handler);
    // No walk means no finish(), so the job is started with its status as constructed.
    if (!spfwalk(host, client, helo, sender, job)) job->start();
}

} // namespace Tavolen::Dns
