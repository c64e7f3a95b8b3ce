#pragma once
// One HTTP/1.1 client connection, direct or through a SOCKS5 or HTTP CONNECT proxy,
// plain or with TLS. A connection owns itself and is destroyed after its socket
// closed, broke or its deadline passed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "network/peers/httpproxyhandshake.h"
#include "network/peers/sockshandshake.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::OpenSSL {
class SslContext;
}

namespace Tavolen::Browse {

class Base;
class Handler;
class Proxy;

// Header lines added to every request, each ending in CR LF, and whether they hold
// a Host header already.
class FixedHeaders {
public:
    // appends "name: value" and CR LF
    void add(char const* name, char const* value);
    std::string const& text() const { return text_; }
    bool host() const { return host_; }

private:
    std::string text_;
    bool host_ = false;
};

// The handshake with a proxy, on a socket connected to the proxy.
class ProxyHandshake : public Network::SocksHandler, public Network::HttpProxyHandler {
public:
    class Handler {
    public:
        virtual void onCompleted(ProxyHandshake* handshake) = 0;
        virtual void onFailed(ProxyHandshake* handshake) = 0;

    protected:
        ~Handler() = default;
    };

    ProxyHandshake(DNS::Ip const& target, uint16_t port, Proxy const* proxy, Handler* handler)
        : target_(target), port_(port), proxy_(proxy), handler_(handler) {}
    ~ProxyHandshake() override;

    // starts the handshake that the proxy's kind selects; false when it cannot start
    bool execute(Network::TcpSocket* socket);
    // what went wrong, null until a failure is known
    char const* message() const { return failed_ ? message_.c_str() : nullptr; }

private:
    void onCompleted(Network::SocksHandshake* handshake, Network::SocksReply const& reply) override;
    void onFailed(Network::SocksHandshake* handshake) override;
    void onCompleted(Network::HttpProxyHandshake* handshake, Network::HttpProxyReply const& reply) override;
    void onFailed(Network::HttpProxyHandshake* handshake) override;
    void complete();
    void fail(char const* message);

    DNS::Ip target_;
    uint16_t port_;
    Proxy const* proxy_;
    Handler* handler_;
    std::string message_;
    bool failed_ = false;
    std::unique_ptr<Network::SocksHandshake> socks_;
    std::unique_ptr<Network::HttpProxyHandshake> connect_;
};

class Connection : public Network::TcpHandler, public Event::TimerHandler, public ProxyHandshake::Handler {
public:
    // the request buffer
    static constexpr size_t bufferSize = 2048;
    // the longest response header and chunk-size or trailer line accepted
    static constexpr size_t maxLine = 64 * 1024;

    enum State { sHeader = 0, sChunkSize = 1, sChunkData = 2, sBody = 3, sUntilClose = 4, sDiscard = 5, sTrailer = 6 };

    // Connects to the target (through the proxy when there is one); throws
    // std::runtime_error "failed to connect" when the socket cannot start connecting.
    Connection(Event::Loop* loop, Dns::Hostname const& host, std::shared_ptr<FixedHeaders const> headers,
               DNS::Ip const& local,
               DNS::Ip const& target, double timeout, uint16_t port, Proxy const* proxy, Browse::Handler* handler);
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() override;

    // the request line and the fixed headers; gives the number of bytes
    size_t request(char const* method, char const* path, size_t length);
    // a complete header line without its line end
    void header(char const* line);
    void header(char const* name, size_t nameLength, char const* value, size_t valueLength);
    // the Host header when none was written, the empty line, and a flush
    size_t emptyline();
    // raw bytes of the request
    void buffer(char const* data, size_t length);
    // hands what is buffered to the socket
    void flush();
    // the socket, for writing a body after flush()
    Network::TcpSocket* socket() { return &socket_; }

    // closes the socket after pending output and forgets the handler (no callback
    // follows); false when there was no handler
    bool close();
    bool usable() const { return handler_ != nullptr; }
    // a new handler, only while there is one
    bool replace(Browse::Handler* handler);
    // ends the current response: onCompleted, then onAvailable of the (new) handler
    void reset();
    // the deadline moves by the seconds (a reused connection)
    void extend(double seconds) { deadline_ += seconds; }

    virtual bool https() const { return false; }
    virtual bool secure() const { return false; }
    State state() const { return state_; }
    Dns::Hostname const& host() const { return host_; }
    // the port of the target (not of a proxy)
    uint16_t port() const { return port_; }

protected:
    void onFailure(Network::TcpSocket* socket) override;
    void onTimeout(Network::TcpSocket* socket) override;
    void onConnected(Network::TcpSocket* socket) override;
    void onClosed(Network::TcpSocket* socket) override;
    void onLost(Network::TcpSocket* socket) override;
    void onData(Network::TcpSocket* socket, Network::Buffer* buffer) override;
    void onCompleted(ProxyHandshake* handshake) override;
    void onFailed(ProxyHandshake* handshake) override;
    void onExpired() override;

    // the connection to the target is there (after a proxy handshake)
    virtual void established();
    // tells the handler of a failure, forgets it and closes the socket
    void failed(char const* message);
    // the handler loses the connection because the response cannot be read
    void broken();

    Event::Loop* loop_;
    Network::TcpSocket socket_;
    Event::TimerWatcher timer_;
    std::unique_ptr<ProxyHandshake> handshake_;
    double deadline_;
    Dns::Hostname host_;
    uint16_t port_;
    Browse::Handler* handler_;

private:
    bool parseHeader(Network::Buffer* buffer);
    bool parseChunkSize(Network::Buffer* buffer);
    bool parseChunkData(Network::Buffer* buffer);
    bool parseTrailer(Network::Buffer* buffer);
    bool parseBody(Network::Buffer* buffer);

    char buffer_[bufferSize];
    size_t buffered_ = 0;
    State state_ = sHeader;
    size_t remaining_ = 0;
    std::shared_ptr<FixedHeaders const> headers_;
    bool hostWritten_ = false;
    // the current request has no response body (HEAD)
    bool head_ = false;
};

// A connection that the connector counts.
class HttpConnection : public Connection {
public:
    HttpConnection(Base* base, Event::Loop* loop, Dns::Hostname const& host,
                   std::shared_ptr<FixedHeaders const> headers, DNS::Ip const& local, DNS::Ip const& target,
                   double timeout, uint16_t port, Proxy const* proxy, Browse::Handler* handler)
        : Connection(loop, host, std::move(headers), local, target, timeout, port, proxy, handler), base_(base) {}
    ~HttpConnection() override;

    // the connector is gone: no more bookkeeping
    void forget() { base_ = nullptr; }

private:
    Base* base_;
};

// A connection with TLS; the server certificate must be valid for the host.
class HttpsConnection : public HttpConnection {
public:
    HttpsConnection(Base* base, std::shared_ptr<OpenSSL::SslContext const> tls, Event::Loop* loop,
                    Dns::Hostname const& host, std::shared_ptr<FixedHeaders const> headers, DNS::Ip const& local,
                    DNS::Ip const& target, double timeout, uint16_t port, Proxy const* proxy,
                    Browse::Handler* handler)
        : HttpConnection(base, loop, host, std::move(headers), local, target, timeout, port, proxy, handler),
          tls_(std::move(tls)) {}

    bool https() const override { return true; }
    bool secure() const override { return secure_; }

protected:
    void established() override;
    void onSecured(Network::TcpSocket* socket) override;

private:
    // shared with the connector: a connection may outlive it
    std::shared_ptr<OpenSSL::SslContext const> tls_;
    bool secure_ = false;
};

} // namespace Tavolen::Browse
