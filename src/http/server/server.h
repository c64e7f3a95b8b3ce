#pragma once
// The embedded HTTP/1.1 server: listening sockets (plain and TLS), the connection
// limit and the redirect of plain requests to the TLS port.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "http/server/handler.h"
#include "network/proxyheader.h"
#include "network/tcphandler.h"

namespace DNS {
class Ip;
}
namespace Tavolen::OpenSSL {
class SslContext;
}
namespace Tavolen::Network {
class TcpSocket;
}

namespace Tavolen::Httpd {

class Server : public Network::TcpHandler, public Event::SyncHandler, public Handler {
public:
    // a maximum of 0 or less means no limit
    Server(Event::Loop* loop, OpenSSL::SslContext* context, Httpd::Handler* handler, int maximum);
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    ~Server() override;

    // false for a secure listener without a TLS context, or when binding fails
    bool listen(DNS::Ip const& address, std::uint16_t port, bool secure);
    // stops listening; accepted connections stay
    void close();
    // the standard port (80, 443) when listened on, else the last listener's; 0 for none
    std::uint16_t port(bool secure) const;
    // a connection or WebSocket went away (any thread)
    void decrement();

    std::int64_t count() const { return count_; }
    // the most output a connection holds for a peer that does not read (4 MiB)
    std::size_t outputLimit() const { return outputLimit_; }
    void outputLimit(std::size_t value) { outputLimit_ = value; }
    std::int64_t maximum() const { return maximum_; }
    void maximum(int value) { maximum_ = value > 0 ? value : 0; }
    OpenSSL::SslContext* context() const { return context_; }
    void context(OpenSSL::SslContext* value) { context_ = value; }
    // peers that must begin with a PROXY header
    Network::TrustedProxies& trusted() { return trusted_; }
    Network::TrustedProxies const& trusted() const { return trusted_; }
    // complete header lines (each ending in CR LF) written after every status line
    std::string const& fixedHeaders() const { return fixed_; }
    void fixedHeaders(std::string value) { fixed_ = std::move(value); }

    // the redirect of plain requests while TLS listeners exist
    Receiver* onFetch(Connection* connection, Header const& header) override;
    Collector* onHeader(Connection* connection, Header const& header) override;
    Endpoint* onConnect(Connection* connection, Header const& header) override;

private:
    void onConnect(Network::TcpSocket* listener) override;
    void onSynchronize() override;

    Event::Loop* loop_;
    std::vector<Network::TcpSocket*> plain_;
    std::vector<Network::TcpSocket*> secure_;
    OpenSSL::SslContext* context_;
    Httpd::Handler* handler_;
    std::atomic<std::int64_t> count_{0};
    std::int64_t maximum_;
    Network::TrustedProxies trusted_;
    Event::SyncWatcher sync_;
    std::string fixed_;
    std::size_t outputLimit_ = std::size_t(4) << 20;
};

} // namespace Tavolen::Httpd
