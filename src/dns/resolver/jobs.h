#pragma once
// The jobs of the resolver's record lookups, the reporters of answers made from an
// idle turn, and the SPF checks: each holds its caller's handler until the report.
#include <memory>
#include <optional>
#include <string>
#include "base/event/watchers.h"
#include "dns/resolver/handler.h"
#include "dns/resolver/ipaddress.h"
#include "dns/core/operation.h"
#include "dns/resolver/resources.h"
#include "dns/resolver/spfstatus.h"

namespace Tavolen::Dns {

class Resolver;
namespace Spf2 {
class Context;
}

// What holds a caller's handler until its one report. The resolver knows each of
// them until it reports, so that a caller that withdraws (Resolver::cancel) is found
// by its handler.
class Caller {
public:
    explicit Caller(Tavolen::Dns::Handler* handler) : handler_(handler) {}
    Caller(Caller const&) = delete;
    Caller& operator=(Caller const&) = delete;

    Tavolen::Dns::Handler* handler() const { return handler_; }
    // The caller withdrew: no report is ever made to it. Ends the work and frees
    // the object at once where it can; work that cannot be cut short goes on and
    // reports to a handler that ignores everything.
    virtual void withdraw() = 0;

protected:
    ~Caller() = default;
    // the handler that ignores every report
    static Tavolen::Dns::Handler* silent();

    Tavolen::Dns::Handler* handler_;
};

// The base of the jobs: a library handler that owns itself and is known to its
// resolver until it reports, so that a resolver that goes first frees it. A job
// whose operation is cancelled frees itself without a report.
class Task : public DNS::Handler, public Caller {
public:
    Task(Resolver* resolver, Tavolen::Dns::Handler* handler);
    virtual ~Task();

    void onCancelled(DNS::Operation const* operation) override;
    // the job's one query, cancelled when the caller withdraws
    void watch(DNS::Operation* operation) { operation_ = operation; }
    // cancels the query (the job goes with it); a job that knows no query stays
    // until its answer and reports it to the silent handler
    void withdraw() override;

protected:
    // leaves the resolver and hands ownership to the caller: from here on the
    // job reports and is destroyed by its own callback
    std::unique_ptr<Task> own();

private:
    Resolver* resolver_;
    DNS::Operation* operation_ = nullptr;
};

// A report made on the loop's next idle turn (an IP literal, a name that cannot be
// queried, an SPF check without a domain). It owns itself, is known to the resolver
// until it reports, and a withdrawal frees it unreported.
class Reporter : public Caller, private Tavolen::Event::IdleHandler {
public:
    Reporter(Resolver* resolver, Tavolen::Dns::Handler* handler);
    virtual ~Reporter();

    void withdraw() override { delete this; }

protected:
    // waits for the idle turn; called once the derived object is complete
    void start();
    // leaves the resolver: the report goes out now, nothing can withdraw it
    void leave();
    // makes the report; the object is destroyed right after
    virtual void report() = 0;

private:
    void onIdle() override;

    Resolver* resolver_;
    Tavolen::Event::IdleWatcher watcher_;
};

// The name of the first question of an operation's query; "." for the root.
std::string questionName(DNS::Operation const* operation);

// Turns the one outcome of a record query into one report. Derived classes
// give prepare (read the names to report), resolved and error.
template <typename Derived, typename T>
class RecordJob : public Task {
public:
    RecordJob(Resolver* resolver, Tavolen::Dns::Handler* handler) : Task(resolver, handler) {}

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override {
        auto self = own();
        derived().prepare(operation);
        try {
            T records(response);
            derived().resolved(std::move(records));
        } catch (Exception const& exception) {
            derived().error(exception);
        } catch (...) {
            derived().error(Exception(Unknown));
        }
    }
    void onFailure(DNS::Operation const* operation, int rcode) override {
        auto self = own();
        derived().prepare(operation);
        derived().error(RcodeException(rcode));
    }
    void onTimeout(DNS::Operation const* operation) override {
        auto self = own();
        derived().prepare(operation);
        derived().error(TimeoutException());
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
};

// A plain record lookup, reported by the question name.
template <typename T>
class Job : public RecordJob<Job<T>, T> {
public:
    using RecordJob<Job<T>, T>::RecordJob;

    void prepare(DNS::Operation const* operation) { name_ = questionName(operation); }
    void resolved(T&& records) { this->handler_->onResolved(name_.c_str(), std::move(records)); }
    template <typename E>
    void error(E const& exception) {
        this->handler_->onError(name_.c_str(), exception);
    }

private:
    std::string name_;
};

class DkimJob : public RecordJob<DkimJob, DkimRecords> {
public:
    using RecordJob::RecordJob;

    // the question selector._domainkey.domain, split at the first "._domainkey."
    void prepare(DNS::Operation const* operation);
    void resolved(DkimRecords&& records) {
        handler_->onResolved(domain_.c_str(), selector_.c_str(), std::move(records));
    }
    template <typename E>
    void error(E const& exception) {
        handler_->onError(domain_.c_str(), selector_.c_str(), exception);
    }

private:
    std::string domain_;
    std::string selector_;
};

class DmarcJob : public RecordJob<DmarcJob, DmarcRecords> {
public:
    using RecordJob::RecordJob;

    // the question without its "_dmarc." prefix
    void prepare(DNS::Operation const* operation);
    void resolved(DmarcRecords&& records) { handler_->onResolved(domain_.c_str(), std::move(records)); }
    template <typename E>
    void error(E const& exception) {
        handler_->onError(domain_.c_str(), exception);
    }

private:
    std::string domain_;
};

// Reports the caller's own host, port and protocol (not copied).
class TlsaJob : public RecordJob<TlsaJob, TlsaRecords> {
public:
    TlsaJob(Resolver* resolver, Tavolen::Dns::Handler* handler, char const* host, unsigned short port,
            char const* protocol)
        : RecordJob(resolver, handler), host_(host), port_(port), protocol_(protocol) {}

    void prepare(DNS::Operation const*) {}
    void resolved(TlsaRecords&& records) { handler_->onResolved(host_, port_, protocol_, std::move(records)); }
    template <typename E>
    void error(E const& exception) {
        handler_->onError(host_, port_, protocol_, exception);
    }

private:
    char const* host_;
    unsigned short port_;
    char const* protocol_;
};

// The answer to an IP literal.
class IpJob : public Reporter {
public:
    IpJob(Resolver* resolver, char const* name, int family, DNS::Ip const& address, Tavolen::Dns::Handler* handler);

private:
    void report() override;

    IpAddresses addresses_;
    std::string name_;
    int family_;
};

// Reporters of a lookup that could not start: "invalid domain name" (kind Unknown).
class SyntaxError : public Reporter {
public:
    SyntaxError(Resolver* resolver, char const* name, Tavolen::Dns::Handler* handler);

private:
    void report() override;

    std::string name_;
};

class DkimError : public Reporter {
public:
    DkimError(Resolver* resolver, char const* domain, char const* selector, Tavolen::Dns::Handler* handler);

private:
    void report() override;

    std::string domain_;
    std::string selector_;
};

class TlsaSyntaxError : public Reporter {
public:
    TlsaSyntaxError(Resolver* resolver, char const* host, unsigned short port, char const* protocol,
                    Tavolen::Dns::Handler* handler);

private:
    void report() override;

    std::string host_;
    unsigned short port_;
    std::string protocol_;
};

// One SPF check for the caller: with a status, an SpfStatus is reported (result
// none from the idle turn when no check could start), else the domain and the
// result. The walk over the records cannot be cut short: a withdrawn check starts no
// further query and ends silently once the queries it has out are over.
class SpfJob : public Reporter {
public:
    SpfJob(Resolver* resolver, Tavolen::Dns::Handler* handler);
    SpfJob(Resolver* resolver, char const* helo, char const* sender, Tavolen::Dns::Handler* handler);

    // reports the status as it stands (result none) from the loop
    using Reporter::start;
    // the walk over the check's records runs: the result comes from finish
    void walking(std::weak_ptr<Spf2::Context> check) { check_ = std::move(check); }
    // the walk's result
    void finish(char const* domain, char const* result);
    void withdraw() override;

private:
    void report() override;

    std::optional<SpfStatus> status_;
    std::weak_ptr<Spf2::Context> check_;
};

} // namespace Tavolen::Dns
