#pragma once
// The jobs of the resolver's record lookups and the reporters of names that
// cannot be queried.
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "dns/handler.h"
#include "dns/ipaddress.h"
#include "dns/operation.h"
#include "dns/resources.h"

namespace Tavolen::Dns {

class Resolver;

// The base of the jobs: a library handler that owns itself and is known to its
// resolver until it reports, so that a resolver that goes first frees it. A job
// whose operation is cancelled frees itself without a report.
class Task : public DNS::Handler {
public:
    explicit Task(Resolver* resolver);
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    virtual ~Task();

    void onCancelled(DNS::Operation const* operation) override;

protected:
    // leaves the resolver and hands ownership to the caller: from here on the
    // job reports and is destroyed by its own callback
    std::unique_ptr<Task> own();

private:
    Resolver* resolver_;
};

// The name of the first question of an operation's query; "." for the root.
std::string questionName(DNS::Operation const* operation);

// Turns the one outcome of a record query into one report. Derived classes
// give prepare (read the names to report), resolved and error.
template <typename Derived, typename T>
class RecordJob : public Task {
public:
    RecordJob(Resolver* resolver, Tavolen::Dns::Handler* handler) : Task(resolver), handler_(handler) {}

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

    Tavolen::Dns::Handler* handler_;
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

// The answer to an IP literal, made from the loop's next idle turn.
class IpJob : private Tavolen::Event::IdleHandler {
public:
    IpJob(Tavolen::Event::Loop* loop, char const* name, int family, DNS::Ip const& address,
          Tavolen::Dns::Handler* handler);

private:
    void onIdle() override;

    Tavolen::Event::IdleWatcher watcher_;
    IpAddresses addresses_;
    std::string name_;
    int family_;
    Tavolen::Dns::Handler* handler_;
};

// Reporters of a lookup that could not start: on the loop's next idle turn
// they report "invalid domain name" (kind Unknown) and destroy themselves.
class SyntaxError : private Tavolen::Event::IdleHandler {
public:
    SyntaxError(Tavolen::Event::Loop* loop, char const* name, Tavolen::Dns::Handler* handler);

private:
    void onIdle() override;

    Tavolen::Event::IdleWatcher watcher_;
    std::string name_;
    Tavolen::Dns::Handler* handler_;
};

class DkimError : private Tavolen::Event::IdleHandler {
public:
    DkimError(Tavolen::Event::Loop* loop, char const* domain, char const* selector, Tavolen::Dns::Handler* handler);

private:
    void onIdle() override;

    Tavolen::Event::IdleWatcher watcher_;
    std::string domain_;
    std::string selector_;
    Tavolen::Dns::Handler* handler_;
};

class TlsaSyntaxError : private Tavolen::Event::IdleHandler {
public:
    TlsaSyntaxError(Tavolen::Event::Loop* loop, char const* host, unsigned short port, char const* protocol,
                    Tavolen::Dns::Handler* handler);

private:
    void onIdle() override;

    Tavolen::Event::IdleWatcher watcher_;
    std::string host_;
    unsigned short port_;
    std::string protocol_;
    Tavolen::Dns::Handler* handler_;
};

} // namespace Tavolen::Dns
