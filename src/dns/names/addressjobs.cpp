/*
 * Runs the lookups that need more than one query or a translated answer: both address families of
 * a name, the mail hosts of a domain with their addresses, and the host name of an address. A job
 * starts its operations, collects their outcomes in callbacks and reports once when none is left.
 * Before reporting it takes ownership of itself through own(). Cancelling makes the library call
 * onCancelled(), so the jobs forget their operations before cancelling them on their own account.
 */
#include "dns/names/addressjobs.h"
#include <algorithm>
#include "dns/core/context.h"
#include "dns/names/hostname.h"
#include "dns/core/message.h"
#include "dns/resolver/resolver.h"
#include "dns/core/reverse.h"

namespace Tavolen::Dns {

// --- IpsJob

bool IpsJob::start(DNS::Context* context, char const* name, int family) {
    // Slots fill from the front: for family 6 the AAAA query takes slot 0. A family other than 4
    // or 6 asks for both types, and one started query is enough to succeed.
    std::size_t slot = 0;
    if (family != 6)
        if (DNS::Operation* operation = context->query(name, ns_t_a, context->bits(), this)) operations_[slot++] = operation;
    if (family != 4)
        if (DNS::Operation* operation = context->query(name, ns_t_aaaa, context->bits(), this)) operations_[slot++] = operation;
    return slot > 0;
}

// False means that the slot was already cleared, which onCancelled() uses to tell the job's own
// cancel from one made outside.
bool IpsJob::release(DNS::Operation const* operation) {
    for (DNS::Operation*& slot : operations_)
        if (slot == operation) {
            slot = nullptr;
            return true;
        }
    return false;
}

void IpsJob::onResolved(DNS::Operation const* operation, DNS::Response const& response) {
    addresses_.append(response);
    release(operation);
    // The other family is still pending; whichever finishes last makes the report.
    if (operations_[0] || operations_[1]) return;
    report(questionName(operation));
}

// Addresses outweigh failures: if the A query times out and the AAAA query brings one address,
// that address is reported and the timeout is dropped.
void IpsJob::report(std::string const& name) {
    auto self = own();
    if (!addresses_.empty()) return handler_->onResolved(name.c_str(), std::move(addresses_));
    // nothing answered: the failure that may end, rather than "no addresses" for good
    if (kept_ == timedOut) return handler_->onError(name.c_str(), TimeoutException());
    if (kept_ >= 0) return handler_->onError(name.c_str(), RcodeException(kept_));
    handler_->onError(name.c_str(), Exception("no matching ip addresses", NoRecords));
}

void IpsJob::passed(DNS::Operation const* operation, int rcode) {
    release(operation);
    // Here -1 stands for no failure so far, so the first one is kept and a later one is ignored.
    if (kept_ == -1) kept_ = rcode;
    if (operations_[0] || operations_[1]) return;
    report(questionName(operation));
}

template <typename E>
void IpsJob::failed(DNS::Operation const* operation, E const& exception) {
    // A final failure ends the job at once, without waiting for the other family.
    release(operation);
    auto self = own();
    for (DNS::Operation*& slot : operations_) {
        DNS::Operation* other = slot;
        // Cleared before the cancel: onCancelled() then finds no slot and leaves the job alone,
        // which self already owns. Otherwise it would be deleted twice.
        slot = nullptr;
        if (other) other->cancel();
    }
    handler_->onError(questionName(operation).c_str(), exception);
}

void IpsJob::onFailure(DNS::Operation const* operation, int rcode) {
    // A transient failure still leaves the other family its chance; the others are final.
    if (RcodeException::transient(rcode)) return passed(operation, rcode);
    failed(operation, RcodeException(rcode));
}

// Takes the path of a transient failure, with timedOut stored in place of a response code.
void IpsJob::onTimeout(DNS::Operation const* operation) { passed(operation, timedOut); }

void IpsJob::onCancelled(DNS::Operation const* operation) {
    if (!release(operation)) return;
    // The job ends with its last operation and makes no report.
    if (!operations_[0] && !operations_[1]) delete this;
}

void IpsJob::withdraw() {
    // the last cancel frees the job: only the copies are read
    DNS::Operation* operations[2] = {operations_[0], operations_[1]};
    for (DNS::Operation* operation : operations)
        if (operation) operation->cancel();
}

// --- MxIpsJob

bool MxIpsJob::start(char const* name) {
    // mx_ stays set only while the MX query is pending, which is how the callbacks tell the two
    // stages apart.
    mx_ = context_->query(name, ns_t_mx, context_->bits(), this);
    return mx_ != nullptr;
}

bool MxIpsJob::remove(DNS::Operation const* operation) {
    auto found = std::find(inflight_.begin(), inflight_.end(), operation);
    if (found == inflight_.end()) return false;
    inflight_.erase(found);
    return true;
}

void MxIpsJob::add(char const* name, ns_type type) {
    // A name that cannot be queried is skipped, so one bad target does not spoil the rest.
    if (DNS::Operation* operation = context_->query(name, type, context_->bits(), this)) inflight_.push_back(operation);
}

void MxIpsJob::onResolved(DNS::Operation const* operation, DNS::Response const& response) {
    // The first stage is over: the answer supplies the targets for the address lookups.
    if (operation == mx_) {
        mx_ = nullptr;
        std::string name = questionName(operation);
        return proceed(name.c_str(), response);
    }
    remove(operation);
    result_.append(response);
    finalize();
}

void MxIpsJob::proceed(char const* name, DNS::Response const& response) {
    question_ = name;
    MxRecords records;
    std::size_t count = response.records(ns_s_an);
    for (std::size_t i = 0; i < count; ++i) {
        // Constructing the record doubles as the type check: an entry that is no MX record, such
        // as a CNAME, throws and is passed over.
        try {
            records.records().emplace_back(response.handle(), int(i));
        } catch (...) {
            // another type, or a record that cannot be read
        }
    }
    // Without a readable MX record the queried name itself is taken as the mail host, and only its
    // A records are asked for.
    if (records.empty()) {
        add(question_.c_str(), ns_t_a);
        return finalize();
    }
    records.sort();
    // Two lookups per target at most: three records need room for six.
    inflight_.reserve(2 * records.size());
    // the records go in place first: the answers' entries point into them
    result_.records(std::move(records));
    result_.clear();
    for (MxRecord const& record : result_.records()) {
        add(record.target(), ns_t_a);
        add(record.target(), ns_t_aaaa);
    }
    // Returns at once while lookups are pending; it matters when none could be started, as no
    // callback would then finish the job.
    finalize();
}

// Called after each outcome, but acts only on the last. With two targets, three empty answers and
// one timeout give a Temporary error; a single address found makes it a success.
void MxIpsJob::finalize() {
    if (!inflight_.empty()) return;
    auto self = own();
    if (result_.empty()) {
        handler_->onError(question_.c_str(),
                          Exception("no ip addresses for the MX records", temporary_ ? Temporary : NoRecords));
        return;
    }
    result_.sort();
    handler_->onResolved(question_.c_str(), std::move(result_));
}

void MxIpsJob::failed(Exception const& exception) {
    auto self = own();
    std::vector<DNS::Operation*> inflight;
    // Emptied before the cancels, so that onCancelled() finds nothing listed and does not delete
    // the job that self owns.
    inflight.swap(inflight_);
    for (DNS::Operation* operation : inflight) operation->cancel();
    handler_->onError(question_.c_str(), exception);
}

void MxIpsJob::onFailure(DNS::Operation const* operation, int rcode) {
    if (operation == mx_) {
        mx_ = nullptr;
        // Set here because proceed(), which otherwise fills it in, never ran.
        question_ = questionName(operation);
        return failed(RcodeException(rcode));
    }
    remove(operation);
    // A failed target does not end the job; it is only counted, to choose the kind of error if no
    // address is found.
    if (RcodeException::transient(rcode)) ++temporary_;
    finalize();
}

void MxIpsJob::onTimeout(DNS::Operation const* operation) {
    if (operation == mx_) {
        mx_ = nullptr;
        question_ = questionName(operation);
        return failed(TimeoutException());
    }
    remove(operation);
    ++temporary_;
    finalize();
}

void MxIpsJob::onCancelled(DNS::Operation const* operation) {
    // only a cancel from outside reaches here with the operation still listed
    if (operation == mx_) {
        // While mx_ is set no address lookup has been started, so nothing else refers to the job.
        delete this;
        return;
    }
    if (remove(operation) && inflight_.empty()) delete this;
}

void MxIpsJob::withdraw() {
    // The cancel frees the job through onCancelled(), so no member may be read after it.
    if (mx_) return mx_->cancel();
    // the last cancel frees the job: only the copy is read
    std::vector<DNS::Operation*> inflight = inflight_;
    for (DNS::Operation* operation : inflight) operation->cancel();
}

// --- PtrJob

void PtrJob::onResolved(DNS::Operation const* operation, DNS::Response const& response) {
    auto self = own();
    // The queried address is recovered from the reverse name in the question, so the job need not
    // store it.
    IpAddress address(DNS::Reverse(questionName(operation).c_str()).ip());
    try {
        std::size_t count = response.records(ns_s_an);
        // The first entry that reads as a PTR record decides the result; other types, such as a
        // CNAME ahead of it, are skipped.
        for (std::size_t i = 0; i < count; ++i) {
            std::unique_ptr<PtrRecord> record;
            try {
                record = std::make_unique<PtrRecord>(response.handle(), int(i));
            } catch (...) {
                continue;
            }
            Hostname hostname(record->target(), false);
            handler_->onResolved(address, std::move(hostname));
            return;
        }
        // Reached when no entry was a PTR record; the handler below turns it into the report.
        throw Exception(NoRecords);
    } catch (Exception const& exception) {
        handler_->onError(address, Exception(exception.type()));
    } catch (...) {
        handler_->onError(address, Exception(Unknown));
    }
}

void PtrJob::onFailure(DNS::Operation const* operation, int rcode) {
    // Taken before the address is built, so the job is freed even if parsing the name throws.
    auto self = own();
    IpAddress address(DNS::Reverse(questionName(operation).c_str()).ip());
    handler_->onError(address, RcodeException(rcode));
}

void PtrJob::onTimeout(DNS::Operation const* operation) {
    auto self = own();
    IpAddress address(DNS::Reverse(questionName(operation).c_str()).ip());
    handler_->onError(address, TimeoutException());
}

// --- the resolver's address lookups

void Resolver::ips(char const* name, int family, Tavolen::Dns::Handler* handler) {
    // True means that the request has been dealt with, so no job is created.
    if (iplookup(name, family, handler)) return;
    auto job = std::make_unique<IpsJob>(this, handler);
    if (name && job->start(this, name, family)) {
        // With a query running, the job belongs to its own callbacks, which free it through own()
        // or on cancellation.
        job.release();
        return;
    }
    // Destroys the unstarted job, which also unregisters it, before the reporter that frees itself
    // is created.
    job.reset();
    new SyntaxError(this, name, handler);
}

void Resolver::mxips(char const* name, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<MxIpsJob>(this, handler, this, name);
    // A null name never reaches start(); the reporter below accepts it.
    if (name && job->start(name)) {
        job.release();
        return;
    }
    job.reset();
    new SyntaxError(this, name, handler);
}

void Resolver::hostname(IpAddress const& address, Tavolen::Dns::Handler* handler) {
    auto job = std::make_unique<PtrJob>(this, handler);
    // Ownership passes to the callbacks only once the query exists; until then the unique_ptr
    // keeps the job.
    if (DNS::Operation* operation = query(address, bits(), job.get())) job.release()->watch(operation);
}

} // namespace Tavolen::Dns
