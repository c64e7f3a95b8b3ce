#pragma once
// The client of a spam-filter daemon speaking SPAMC/1.2: for every request a new
// TCP connection on the client's loop, one request header, the message, a
// half-close, and the reply read until the daemon closes. Every request reports
// exactly once to its handler, later, on the client's loop; never inside the call;
// or never at all once its caller withdrew it (Client::cancel).
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::Dns {
class Context;
}

namespace Tavolen::SpamAssassin {

class Client;
class Pending;

// The outcome of a request; override what you need.
class Handler {
public:
    virtual void onError(Client const* client, char const* message) {
        (void)client;
        (void)message;
    }
    virtual void onChecked(Client const* client, bool spam, float score, float threshold) {
        (void)client;
        (void)spam;
        (void)score;
        (void)threshold;
    }
    virtual void onReported(Client const* client, bool spam, float score, float threshold,
                            std::map<std::string, float>&& rules) {
        (void)client;
        (void)spam;
        (void)score;
        (void)threshold;
        (void)rules;
    }
    virtual void onHammed(Client const* client) { (void)client; }
    virtual void onSpammed(Client const* client) { (void)client; }
    virtual void onRemoved(Client const* client) { (void)client; }

protected:
    ~Handler() = default;
};

// The first address of a host: an address text as it is, else its IPv4 addresses
// before its IPv6 ones, looked up blocking (the system's resolver settings, or the
// given ones). Throws std::runtime_error "failed to initialize spamassassin: could
// not resolve <host>: <DNS message>".
Dns::IpAddress resolve(char const* host);
Dns::IpAddress resolve(char const* host, Dns::Context& context);

class Client {
public:
    static constexpr double defaultReplyTimeout = 60.0;
    static constexpr std::size_t defaultReplyLimit = 1024 * 1024;

    // the daemon on 127.0.0.1:783
    explicit Client(Event::Loop* loop);
    Client(Event::Loop* loop, char const* host, std::uint16_t port);
    Client(Event::Loop* loop, char const* host, std::uint16_t port, Dns::Context& context);
    // Each constructor tests, blocking for up to 10 seconds, that the daemon accepts
    // connections; throws std::runtime_error "failed to initialize spamassassin:
    // could not connect to spamassassin daemon" when it does not.
    Client(Event::Loop* loop, Dns::IpAddress const& address, std::uint16_t port);
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    // the requests still out are dropped without a report
    ~Client();

    // The message is sent from the caller's buffer: it must stay valid and unchanged
    // until the handler has been called or the request withdrawn.
    void check(char const* data, std::size_t size, Handler* handler) const;
    void report(char const* data, std::size_t size, Handler* handler) const;
    void ham(char const* data, std::size_t size, Handler* handler) const;
    void spam(char const* data, std::size_t size, Handler* handler) const;
    void remove(char const* data, std::size_t size, Handler* handler) const;
    // Withdraws every request started for the handler and not reported yet: its
    // connection closes at once, the message buffer is not read again and the handler
    // hears nothing more. May be called from any handler call; a request whose report
    // is being made is no longer out.
    void cancel(Handler const* handler) const;
    // requests started and neither reported nor withdrawn
    std::size_t pending() const { return pending_.size(); }

    // how long a connected request waits for the whole reply ("Timeout waiting for
    // spamd reply") and how many reply bytes it takes ("Reply from spamd is too large")
    void replyTimeout(double seconds) { replyTimeout_ = seconds; }
    double replyTimeout() const { return replyTimeout_; }
    void replyLimit(std::size_t bytes) { replyLimit_ = bytes; }
    std::size_t replyLimit() const { return replyLimit_; }

    Event::Loop* loop() const { return loop_; }
    Dns::IpAddress const& address() const { return address_; }
    std::uint16_t port() const { return port_; }

private:
    friend class Pending;
    template <typename R>
    void start(char const* data, std::size_t size, Handler* handler) const;

    Event::Loop* loop_;
    Dns::IpAddress address_;
    std::uint16_t port_;
    double replyTimeout_ = defaultReplyTimeout;
    std::size_t replyLimit_ = defaultReplyLimit;
    // the requests out, each owned by itself
    mutable std::set<Pending*> pending_;
};

} // namespace Tavolen::SpamAssassin
