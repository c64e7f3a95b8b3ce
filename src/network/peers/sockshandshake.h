#pragma once
// The SOCKS5 handshake of an outgoing connection through a proxy: greeting without
// authentication, then a connect request for an IP target. The handshake stands in
// front of the socket's handler until the proxy has answered and then gives the
// socket back, connected to the target.
#include <cstddef>
#include <cstdint>
#include "dns/core/ip.h"
#include "network/tcp/tcphandler.h"

namespace Tavolen::Network {

class SocksHandshake;

// The proxy's connect reply exactly as received.
class SocksReply {
public:
    SocksReply(unsigned char const* data, std::size_t size) : data_(data), size_(size) {}
    virtual ~SocksReply() = default;

    int version() const { return data_[0]; }
    int code() const { return data_[1]; }
    int reserved() const { return data_[2]; }
    // 1 IPv4, 3 domain name, 4 IPv6
    int type() const { return data_[3]; }
    unsigned char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    // the bound port, from the last two bytes
    std::uint16_t port() const { return std::uint16_t((data_[size_ - 2] << 8) | data_[size_ - 1]); }

private:
    unsigned char const* data_;
    std::size_t size_;
};

class SocksHandler {
public:
    virtual void onCompleted(SocksHandshake* handshake, SocksReply const& reply) {
        (void)handshake;
        (void)reply;
    }
    virtual void onFailed(SocksHandshake* handshake) { (void)handshake; }
    virtual ~SocksHandler() = default;
};

// The connect request for an IPv4 (10 bytes) or IPv6 (22 bytes) target.
class Socks5Request {
public:
    Socks5Request(DNS::Ip const& target, unsigned long port);
    virtual ~Socks5Request() = default;

    unsigned char const* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    unsigned char bytes_[22] = {};
    std::size_t size_ = 0;
};

class SocksHandshake : public TcpHandler {
public:
    // the socket must be connected to the proxy (else std::runtime_error "socket
    // should be connected", and the socket is left alone)
    SocksHandshake(TcpSocket* socket, DNS::Ip const& target, unsigned long port, SocksHandler* handler);
    SocksHandshake(SocksHandshake const&) = delete;
    SocksHandshake& operator=(SocksHandshake const&) = delete;
    // gives the socket back to its previous handler when that has not happened yet
    ~SocksHandshake() override;

    // what went wrong, or null after success
    char const* error() const;
    // the method the proxy chose (0 to 255), -1 while it has not answered
    int method() const { return method_; }
    // the connect reply is missing or not complete
    bool incomplete() const { return expected_ == 0 || received_ != expected_; }
    // the reply code, -1 when the proxy sent none
    int code() const { return received_ >= 2 ? reply_[1] : -1; }
    // the reply bytes received so far
    unsigned char const* reply() const { return reply_; }
    std::size_t received() const { return received_; }

    TcpSocket* socket() const { return socket_; }
    DNS::Ip const& target() const { return target_; }
    unsigned long port() const { return port_; }

private:
    void onClosed(TcpSocket* socket) override;
    void onLost(TcpSocket* socket) override;
    void onData(TcpSocket* socket, Buffer* buffer) override;
    void onMoved(TcpSocket* from, TcpSocket* to) override;

    void finish(Buffer* buffer, bool success);
    TcpHandler* giveBack();

    TcpSocket* socket_;
    TcpHandler* previous_;
    SocksHandler* handler_;
    DNS::Ip target_;
    unsigned long port_;
    char const* failure_ = nullptr;
    std::int16_t method_ = -1;
    unsigned char reply_[512] = {};
    unsigned received_ = 0;
    unsigned expected_ = 0;
};

} // namespace Tavolen::Network
