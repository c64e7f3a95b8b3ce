#pragma once
// The CONNECT handshake of an outgoing connection through an HTTP proxy: one
// request for the IP target, then the proxy's reply header. The handshake stands
// in front of the socket's handler until the header is complete and then gives
// the socket back, connected to the target. After a refusal it stays in front and
// drops what the proxy sends (its error page) until it is destroyed.
#include <cstddef>
#include <string>
#include "dns/core/ip.h"
#include "network/tcp/tcphandler.h"

namespace Tavolen::Network {

class HttpProxyHandshake;

// The proxy's reply header: status line, header lines and the empty line.
class HttpProxyReply {
public:
    explicit HttpProxyReply(std::string const& text) : text_(text) {}
    virtual ~HttpProxyReply() = default;

    std::string const& text() const { return text_; }
    char const* data() const { return text_.data(); }
    std::size_t size() const { return text_.size(); }

private:
    std::string const& text_;
};

class HttpProxyHandler {
public:
    virtual void onCompleted(HttpProxyHandshake* handshake, HttpProxyReply const& reply) {
        (void)handshake;
        (void)reply;
    }
    virtual void onFailed(HttpProxyHandshake* handshake) { (void)handshake; }
    virtual ~HttpProxyHandler() = default;
};

class HttpProxyHandshake : public TcpHandler {
public:
    // the largest reply header accepted; a longer one fails as an invalid reply
    static constexpr std::size_t maxReply = 16 * 1024;

    // the socket must be connected to the proxy (else std::runtime_error "socket
    // should be connected", and the socket is left alone)
    HttpProxyHandshake(TcpSocket* socket, DNS::Ip const& target, unsigned long port, HttpProxyHandler* handler);
    HttpProxyHandshake(HttpProxyHandshake const&) = delete;
    HttpProxyHandshake& operator=(HttpProxyHandshake const&) = delete;
    ~HttpProxyHandshake() override;

    // what went wrong, or null after success
    char const* error() const;
    // the empty line that ends the reply header was seen
    bool complete() const { return complete_; }
    // the reply header received so far
    std::string const& reply() const { return reply_; }
    // the first line of the reply without its line end (what there is of it)
    std::string statusLine() const;
    // the status code, 0 when the reply has none
    unsigned status() const;

    TcpSocket* socket() const { return socket_; }
    DNS::Ip const& target() const { return target_; }
    unsigned long port() const { return port_; }

    // the request for a target: "CONNECT <address>:<port> HTTP/1.1" and the empty line
    static std::string request(DNS::Ip const& target, unsigned long port);

private:
    void onClosed(TcpSocket* socket) override;
    void onLost(TcpSocket* socket) override;
    void onData(TcpSocket* socket, Buffer* buffer) override;
    void onMoved(TcpSocket* from, TcpSocket* to) override;

    bool valid() const;
    void finish(Buffer* buffer);
    TcpHandler* giveBack();

    TcpSocket* socket_;
    TcpHandler* previous_;
    HttpProxyHandler* handler_;
    DNS::Ip target_;
    unsigned long port_;
    char const* failure_ = nullptr;
    std::string reply_;
    bool complete_ = false;
    // the reply was a refusal: what follows is dropped
    bool refused_ = false;
};

} // namespace Tavolen::Network
