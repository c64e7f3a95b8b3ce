/*
 * Opens connections for requests under two limits, one on open connections and one on running
 * operations per host, and moves waiting work forward as places come free. Context::connect()
 * finds or makes the host's queue and adds an operation; the queue starts it through the
 * connector, which creates a connection or parks a Delayed request. The connection's callbacks
 * pass through the operation to the caller's handler, and the operation's end frees its place in
 * the queue. Operations and queues delete themselves.
 */
#include "http/client/context.h"
#include <strings.h>
#include <algorithm>
#include <stdexcept>
#include "dns/core/context.h"
#include "dns/core/message.h"
#include "http/client/header.h"
#include "http/client/url.h"
#include "network/peers/netaddress.h"
#include "openssl/tls/sslcontext.h"

namespace Tavolen::Browse {

namespace {

// Reports an error from the loop's idle watcher, never inside the call that found it.
// Owns itself and goes after the report.
class Failure final : public Event::IdleHandler {
public:
    Failure(Event::Loop* loop, std::string message, Browse::Handler* handler)
        : watcher_(loop, this), message_(std::move(message)), handler_(handler) {}

private:
    void onIdle() override {
        // What the report needs is moved to locals first, because delete this destroys the watcher
        // and the members. The handler comes last and may start new requests from inside the call.
        watcher_.stop();
        Browse::Handler* handler = handler_;
        std::string message = std::move(message_);
        delete this;
        handler->onFailed(message.c_str());
    }

    Event::IdleWatcher watcher_;
    std::string message_;
    Browse::Handler* handler_;
};

bool sameHost(Dns::Hostname const& a, Dns::Hostname const& b) {
    // Decides when at least one name has no ASCII form: two such names count as equal, and one of
    // them never equals a name that has the form.
    if (!a.ascii() || !b.ascii()) return a.ascii() == b.ascii();
    return strcasecmp(a.ascii(), b.ascii()) == 0;
}

} // namespace

// --- delayed requests

HttpConnection* Delayed::upgrade(Base* base, Event::Loop* loop, std::shared_ptr<FixedHeaders const> const& headers,
                                 DNS::Ip const& local, std::shared_ptr<OpenSSL::SslContext const> const& tls,
                                 double timeout, Proxy const* proxy) const {
    if (secure)
        return new HttpsConnection(base, tls, loop, host, headers, local, address, timeout, port, proxy, handler);
    return new HttpConnection(base, loop, host, headers, local, address, timeout, port, proxy, handler);
}

// --- base

Base::Base(Event::Loop* loop, DNS::Ip const& local, char const* caFile)
    : loop_(loop), local_(local), tls_(std::make_shared<OpenSSL::SslContext>(OpenSSL::SslContext::clientVerify)),
      headers_(std::make_shared<FixedHeaders>()) {
    if (caFile && tls_->set_CAfile(caFile) != 1)
        throw std::runtime_error(std::string("cannot load CA file ") + caFile);
}

Base::~Base() {
    // Connections delete themselves later, so each one drops its pointer to this object before the
    // list goes.
    for (HttpConnection* connection : connections_) connection->forget();
    connections_.clear();
    // requests that never got a connection are told, not dropped
    std::deque<Delayed> delayed;
    delayed.swap(delayed_);
    // For an operation this comes after ~Context detached its queue: context() is null by then, so
    // the failure goes to the caller and is not retried on another address.
    for (Delayed const& request : delayed) request.handler->onFailed("operation cancelled");
}

void Base::remove(HttpConnection* connection) {
    auto it = std::find(connections_.begin(), connections_.end(), connection);
    if (it != connections_.end()) connections_.erase(it);
    // A loop, not a single step: a request whose connection cannot be made takes no slot. With a
    // limit of 10 and 9 left open, a first request that throws is reported and the second one gets
    // the place.
    while (!delayed_.empty() && connections_.size() < limit) {
        Delayed request = delayed_.front();
        delayed_.pop_front();
        try {
            connections_.push_back(request.upgrade(this, loop_, headers_, local_, tls_, timeout, proxy));
        } catch (std::exception const& error) {
            request.handler->onFailed(error.what());
        }
    }
}

// --- connector

bool Connector::permitted(DNS::Ip const& address, uint16_t port) const {
    return !blocked.contains(address, port) || allowed.contains(address, port);
}

void Connector::attempt(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, bool secure,
                     Handler* handler) {
    // A refused address and a connection that cannot be built both end in the catch below, which
    // reports from the idle watcher and not inside this call.
    try {
        // the target is checked, never the proxy
        if (!permitted(address, port)) throw std::runtime_error("IP blacklisted");
        Delayed request(host, address, port, secure, handler);
        // Not an equality test, since limit is public and may be lowered below the number already
        // open. remove() does not check the address of a parked request again.
        if (connections_.size() >= limit) {
            delayed_.push_back(request);
            return;
        }
        connections_.push_back(request.upgrade(this, loop_, headers_, local_, tls_, timeout, proxy));
    } catch (std::exception const& error) {
        new Failure(loop_, error.what(), handler);
    }
}

void Connector::http(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, Handler* handler) {
    attempt(host, address, port, false, handler);
}

void Connector::https(Dns::Hostname const& host, DNS::Ip const& address, uint16_t port, Handler* handler) {
    attempt(host, address, port, true, handler);
}

namespace {
// 1 plain, 2 TLS, 0 another scheme
int scheme(Url const& url) {
    std::string const& text = url.text();
    if (text.size() >= 7 && strncasecmp(text.c_str(), "http://", 7) == 0) return 1;
    if (text.size() >= 8 && strncasecmp(text.c_str(), "https://", 8) == 0) return 2;
    return 0;
}
} // namespace

void Connector::connect(Url const& url, DNS::Ip const& address, Handler* handler) {
    int kind = scheme(url);
    if (kind == 0) {
        new Failure(loop_, "protocol not supported", handler);
        return;
    }
    uint16_t port = url.port() ? url.port() : kind == 2 ? 443 : 80;
    attempt(url.host(), address, port, kind == 2, handler);
}

// --- operations

void Operation::start(Connector* connector, DNS::Ip const& address) {
    // Counted before the attempt, so attempts_ is also the index of the next address to try: after
    // the first start, with address 0, it is 1.
    ++attempts_;
    if (secure_)
        connector->https(queue_->host(), address, port_, this);
    else
        connector->http(queue_->host(), address, port_, this);
}

bool Operation::reuse(Connection* connection) {
    // A TLS connection qualifies only once it is secured, and only for a TLS operation. The host
    // needs no test, as both operations belong to the same queue.
    if (secure_ != connection->secure() || connection->https() != secure_) return false;
    if (connection->port() != port_) return false;
    return connection->replace(this);
}

void Operation::fail(char const* message) { handler_->onFailed(message); }

void Operation::onFailed(char const* message) {
    Context* context = queue_->context();
    // With three addresses, failures move on to index 1 and then 2; the third finds attempts_ at 3
    // and is passed on. Once an exchange began, a retry could send a request twice, and without a
    // context nothing can be started.
    if (context && !exchanged_ && attempts_ < queue_->addresses().size()) {
        start(context, queue_->addresses()[attempts_]);
        return;
    }
    handler_->onFailed(message);
    finish();
}

void Operation::onExpired(Connection* connection) {
    handler_->onExpired(connection);
    finish();
}

void Operation::onLost(Connection* connection) {
    handler_->onLost(connection);
    finish();
}

void Operation::onAvailable(Connection* connection) {
    exchanged_ = true;
    handler_->onAvailable(connection);
    check(connection);
}

void Operation::onHeader(Connection* connection, Header const& header) {
    keepAlive_ = header.keepAlive();
    handler_->onHeader(connection, header);
    check(connection);
}

void Operation::onReceived(Connection* connection, char const* data, size_t size) {
    handler_->onReceived(connection, data, size);
    check(connection);
}

void Operation::check(Connection* connection) {
    // a caller that closed the connection hears nothing more of it
    if (!connection->usable()) finish();
}

void Operation::onCompleted(Connection* connection) {
    handler_->onCompleted(connection);
    if (!connection->usable()) return finish();
    if (keepAlive_) {
        auto& waiting = queue_->waiting();
        // The first waiting operation that fits gets the connection; those with another port or
        // scheme keep their places. reuse() makes it the connection's handler, so its
        // onAvailable() follows after this call.
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            Operation* next = *it;
            if (!next->reuse(connection)) continue;
            next->exchanged_ = true;
            // Adds to the present deadline instead of starting from now, so time this operation
            // left over carries on to the next.
            connection->extend(queue_->timeout());
            waiting.erase(it);
            // the running count passes to the next operation
            delete this;
            return;
        }
    }
    // Makes the connection forget its handler, so no callback can reach the operation that
    // finish() deletes.
    connection->close();
    finish();
}

void Operation::finish() {
    Queue* queue = queue_;
    delete this;
    // finished() may delete the queue or start other operations, so it runs on the saved pointer
    // after this object is gone.
    queue->finished();
}

// --- queues

Queue::Queue(Context* context, Dns::Hostname const& host, DNS::Context& resolver)
    : context_(context), host_(host), limit_(context->hostLimit), timeout_(context->timeout) {
    pending_ = 2;
    lookups_[0] = resolver.query(host.ascii(), ns_t_a, resolver.bits(), this);
    if (!lookups_[0]) --pending_;
    lookups_[1] = resolver.query(host.ascii(), ns_t_aaaa, resolver.bits(), this);
    if (!lookups_[1]) --pending_;
}

Queue::Queue(Context* context, Dns::Hostname const& host, DNS::Ip const& address)
    : context_(context), host_(host), addresses_{address}, limit_(context->hostLimit), timeout_(context->timeout) {}

Queue::~Queue() {
    // lookups still out are called off: their answers would reach a dead queue
    for (auto& lookup : lookups_) {
        DNS::Operation* operation = lookup;
        lookup = nullptr;
        if (operation) operation->cancel();
    }
}

void Queue::add(Operation* operation) {
    // While a lookup is out an operation waits even if the other one has already brought
    // addresses; resolved() or finished() picks it up.
    if (pending_ == 0 && running_ < limit_ && !addresses_.empty()) {
        ++running_;
        operation->start(context_, addresses_.front());
        return;
    }
    waiting_.push_back(operation);
}

size_t Queue::proceed() {
    size_t started = 0;
    while (context_ && !waiting_.empty() && running_ < limit_ && !addresses_.empty()) {
        Operation* operation = waiting_.front();
        waiting_.pop_front();
        ++running_;
        ++started;
        operation->start(context_, addresses_.front());
    }
    return started;
}

void Queue::finished() {
    --running_;
    size_t started = proceed();
    if (running_ == 0 && started == 0 && waiting_.empty() && pending_ == 0 && reporting_ == 0) destroy();
}

void Queue::destroy() {
    if (context_) context_->remove(this);
    delete this;
}

void Queue::reporterror(char const* message) {
    std::deque<Operation*> waiting;
    // Both lookups ended without an address, so live() is false and a connect() made by a handler
    // gets a new queue instead of joining this one.
    waiting.swap(waiting_);
    // a handler may destroy the context while it hears of the failure: the context then
    // detaches this queue, which stays until every report is made
    ++reporting_;
    for (Operation* operation : waiting) {
        // Calls fail() and not onFailed(): waiting operations were never counted in running_,
        // which onFailed() would lower through finish().
        operation->fail(message);
        delete operation;
    }
    --reporting_;
    if (running_ == 0 && reporting_ == 0) destroy();
}

void Queue::detach() {
    std::deque<Operation*> waiting;
    waiting.swap(waiting_);
    // Cleared before the reports, so running operations no longer retry. If reporterror() is under
    // way, reporting_ goes from 1 to 2 and back to 1 here, and the queue is deleted there instead.
    context_ = nullptr;
    ++reporting_;
    for (Operation* operation : waiting) {
        operation->fail("operation cancelled");
        delete operation;
    }
    --reporting_;
    if (running_ == 0 && reporting_ == 0) delete this;
}

void Queue::onResolved(DNS::Operation const* operation, DNS::Response const& response) {
    size_t count = response.records(ns_s_an);
    for (size_t i = 0; i < count; ++i) {
        // a record that cannot be read ends the list; what was read before stays
        try {
            DNS::Answer record(response, i);
            if (record.type() == ns_t_a || record.type() == ns_t_aaaa) addresses_.emplace_back(record);
        } catch (std::exception const&) {
            break;
        }
    }
    resolved(operation);
}

void Queue::onFailure(DNS::Operation const* operation, int) { resolved(operation); }

void Queue::onCancelled(DNS::Operation const* operation) {
    for (auto& lookup : lookups_)
        if (lookup == operation) lookup = nullptr;
}

void Queue::resolved(DNS::Operation const* operation) {
    for (auto& lookup : lookups_)
        if (lookup == operation) lookup = nullptr;
    if (pending_ > 0) --pending_;
    // An empty answer is no failure while the other lookup is out: for a host with only AAAA
    // records, an A answer that comes first returns here and the AAAA answer starts the queue.
    if (pending_ > 0 && addresses_.empty()) return;
    if (addresses_.empty()) return reporterror("IP lookup error");
    // the first answer with addresses starts the queue
    size_t started = proceed();
    // An operation started by the first answer may have ended before the second came; finished()
    // kept the queue because pending_ was 1, so it has to go here.
    if (pending_ == 0 && started == 0 && running_ == 0 && waiting_.empty()) destroy();
}

// --- context

Context::Context(Event::Loop* loop, DNS::Ip const& local, DNS::Context& resolver, Cache* cache,
                 char const* caFile)
    : Connector(loop, local, caFile), resolver_(resolver), cache_(cache) {}

Context::~Context() {
    std::vector<Queue*> queues;
    queues.swap(queues_);
    for (Queue* queue : queues) queue->detach();
}

Queue* Context::find(Dns::Hostname const& host) const {
    for (Queue* queue : queues_)
        if (queue->live() && sameHost(queue->host(), host)) return queue;
    return nullptr;
}

void Context::connect(Url const& url, Handler* handler) {
    int kind = scheme(url);
    if (kind == 0) {
        new Failure(loop_, "Protocol not supported", handler);
        return;
    }
    uint16_t port = url.port() ? url.port() : kind == 2 ? 443 : 80;
    // Queues are chosen by host alone: requests to ports 80 and 443 of one host share its limit
    // and its addresses, and reuse() keeps their connections apart.
    Queue* queue = find(url.host());
    if (!queue) {
        // an address literal needs no lookup
        std::string name = url.hostname();
        std::optional<DNS::Ip> literal = DNS::Ip::strict(name.c_str());
        queue = literal ? new Queue(this, url.host(), *literal) : new Queue(this, url.host(), resolver_);
        queues_.push_back(queue);
    }
    queue->add(new Operation(queue, port, kind == 2, handler));
}

size_t Context::connections(Dns::Hostname const& host) const {
    Queue* queue = find(host);
    return queue ? queue->running() : 0;
}

size_t Context::connections() const {
    size_t total = 0;
    // An operation counts from its start, even while its connection request still waits in
    // delayed_, so the sum can exceed open().
    for (Queue* queue : queues_) total += queue->running();
    return total;
}

size_t Context::queue(Dns::Hostname const& host) const {
    Queue* queue = find(host);
    return queue ? queue->waiting().size() : 0;
}

size_t Context::queue() const {
    size_t total = 0;
    for (Queue* queue : queues_) total += queue->waiting().size();
    return total;
}

void Context::remove(Queue* queue) {
    auto it = std::find(queues_.begin(), queues_.end(), queue);
    if (it != queues_.end()) queues_.erase(it);
}

} // namespace Tavolen::Browse
