#pragma once
// The asynchronous HTTP and HTTPS client of one event loop: host-name resolution,
// one queue per host with a limit on running operations, a limit on open connections,
// blocked and allowed target addresses, proxies, and kept-alive connections passed on
// to the next operation of the same host.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "dns/core/operation.h"
#include "http/client/connection.h"
#include "http/client/handler.h"
#include "http/client/ipaddresses.h"

namespace DNS {
class Context;
}
namespace Tavolen::OpenSSL {
class SslContext;
}

namespace Tavolen::Browse {

class Cache;
class Context;
class Downloader;
class PostData;
class Proxy;
class Url;

// A connection request that waits for a free connection slot.
class Delayed {
public:
    Delayed(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, bool secure, Handler* handler)
        : host(host), address(address), port(port), secure(secure), handler(handler) {}

    // the connection; throws what the connection's constructor throws
    HttpConnection* upgrade(Base* base, Event::Loop* loop, std::shared_ptr<FixedHeaders const> const& headers,
                            DNS::Ip const& local, std::shared_ptr<OpenSSL::SslContext const> const& tls,
                            double timeout, Proxy const* proxy) const;

    Dns::Hostname host;
    DNS::Ip address;
    uint16_t port;
    bool secure;
    Handler* handler;
};

// Connection bookkeeping shared by every connector.
class Base {
public:
    // caFile: PEM certificates trusted besides the system's store (null: none)
    Base(Event::Loop* loop, DNS::Ip const& local, char const* caFile = nullptr);
    Base(Base const&) = delete;
    Base& operator=(Base const&) = delete;
    // waiting connection requests get onFailed "operation cancelled"; open connections
    // finish their exchange on their own
    virtual ~Base();

    // a connection goes: its slot serves the next waiting request
    void remove(HttpConnection* connection);

    Event::Loop* loop() const { return loop_; }
    size_t open() const { return connections_.size(); }
    size_t delayed() const { return delayed_.size(); }
    FixedHeaders& headers() { return *headers_; }
    OpenSSL::SslContext& tls() { return *tls_; }

    // connect time-out and lifetime of a connection, seconds
    double timeout = 10.0;
    // the most open connections
    unsigned limit = 10;
    // every connection goes through this proxy when set; it outlives the connector
    Proxy const* proxy = nullptr;
    IpAddresses blocked;
    IpAddresses allowed;

protected:
    Event::Loop* loop_;
    DNS::Ip local_;
    std::vector<HttpConnection*> connections_;
    std::deque<Delayed> delayed_;
    std::shared_ptr<OpenSSL::SslContext> tls_;
    std::shared_ptr<FixedHeaders> headers_;
};

// Opens connections to known addresses.
class Connector : public Base {
public:
    using Base::Base;

    // a plain or TLS connection to the address; every outcome reaches the handler
    void http(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, Handler* handler);
    void https(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, Handler* handler);
    // to the given address without resolution; schemes http and https only
    void connect(Url const& url, DNS::Ip const& address, Handler* handler);

    // whether the address may be reached: not blocked, or allowed in spite of it
    bool permitted(DNS::Ip const& address, uint16_t port) const;

private:
    void attempt(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, bool secure, Handler* handler);
};

class Queue;

// One request of a caller inside a host queue; the handler of its connection.
class Operation : public Handler {
public:
    Operation(Queue* queue, uint16_t port, bool secure, Handler* handler)
        : queue_(queue), port_(port), secure_(secure), handler_(handler) {}

    void start(Connector* connector, DNS::Ip const& address);
    // takes over a kept-alive connection; false when it does not fit
    bool reuse(Connection* connection);
    // tells the caller, without a retry
    void fail(char const* message);
    Handler* handler() const { return handler_; }

    void onFailed(char const* message) override;
    void onExpired(Connection* connection) override;
    void onAvailable(Connection* connection) override;
    void onHeader(Connection* connection, Header const& header) override;
    void onReceived(Connection* connection, char const* data, size_t size) override;
    void onCompleted(Connection* connection) override;
    void onLost(Connection* connection) override;

private:
    // the caller let the connection go in a callback
    void check(Connection* connection);
    void finish();

    Queue* queue_;
    uint16_t port_;
    bool secure_;
    bool keepAlive_ = false;
    // a request went out: a failure now is not retried on another address
    bool exchanged_ = false;
    unsigned attempts_ = 0;
    Handler* handler_;
};

// The operations of one host.
class Queue : public DNS::Handler {
public:
    // resolves the host (A, then AAAA)
    Queue(Context* context, Dns::Hostname const& host, DNS::Context& resolver);
    // a host given as an address literal: no lookup
    Queue(Context* context, Dns::Hostname const& host, DNS::Ip const& address);
    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;
    virtual ~Queue();

    // adds an operation: started at once when the addresses are known and a slot is free
    void add(Operation* operation);
    // fails every waiting operation; the queue goes when nothing runs
    void reporterror(char const* message);
    // the context is gone: waiting operations are cancelled
    void detach();
    // starts waiting operations up to the limit; the number started
    size_t proceed();
    // one running operation ended (finished, or handed its connection on)
    void finished();

    bool live() const { return pending_ > 0 || !addresses_.empty(); }
    Dns::Hostname const& host() const { return host_; }
    Context* context() const { return context_; }
    std::vector<DNS::Ip> const& addresses() const { return addresses_; }
    std::deque<Operation*>& waiting() { return waiting_; }
    unsigned running() const { return running_; }
    double timeout() const { return timeout_; }

private:
    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;
    void onCancelled(DNS::Operation const* operation) override;
    void resolved(DNS::Operation const* operation);
    void destroy();

    Context* context_;
    Dns::Hostname host_;
    std::vector<DNS::Ip> addresses_;
    std::deque<Operation*> waiting_;
    unsigned running_ = 0;
    unsigned limit_;
    double timeout_;
    unsigned pending_ = 0;
    // reports to waiting operations under way: the queue does not go before they end
    unsigned reporting_ = 0;
    DNS::Operation* lookups_[2] = {nullptr, nullptr};
};

// The client of one loop.
class Context : public Connector {
public:
    Context(Event::Loop* loop, DNS::Ip const& local, DNS::Context& resolver, Cache* cache = nullptr,
            char const* caFile = nullptr);
    // waiting operations get onFailed "operation cancelled"; running ones finish
    ~Context() override;

    using Connector::connect;
    // an exchange with the URL's host: http:// or https:// only
    void connect(Url const& url, Handler* handler);

    // The whole response of a GET (through the cache when there is one), following up
    // to that many redirects; the downloader hears exactly once, never inside the call.
    void download(Url const& url, Downloader* downloader, unsigned redirects);
    // a form post (never from the cache, never stored); a redirect goes on as a GET
    void download(Url const& url, PostData post, Downloader* downloader, unsigned redirects);

    // running operations of the host's queue, or of all
    size_t connections(Dns::Hostname const& host) const;
    size_t connections() const;
    // waiting operations of the host's queue, or of all
    size_t queue(Dns::Hostname const& host) const;
    size_t queue() const;

    using Base::remove;
    // a queue that destroys itself leaves the list
    void remove(Queue* queue);

    Cache* cache() const { return cache_; }
    DNS::Context& resolver() { return resolver_; }
    // expires with the context: exchanges that outlive it (they finish on the loop) see
    // that they can start nothing more through it
    std::weak_ptr<Context*> alive() const { return alive_; }

    // the most running operations per host (copied into new queues)
    unsigned hostLimit = 2;
    // the largest body a whole download may have (0: no limit); a larger one fails with
    // "download too large" as soon as its length is announced or received
    size_t maxBody = 0;

private:
    Queue* find(Dns::Hostname const& host) const;

    DNS::Context& resolver_;
    Cache* cache_;
    std::vector<Queue*> queues_;
    std::shared_ptr<Context*> alive_ = std::make_shared<Context*>(this);
};

} // namespace Tavolen::Browse
