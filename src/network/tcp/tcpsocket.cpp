#include "network/tcp/tcpsocket.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include "dns/core/ip.h"
#include "network/tcp/tcpactivewatcher.h"
#include "network/tcp/tcpconnectwatcher.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcplistenwatcher.h"

namespace Tavolen::Network {

namespace {

// The socket address of an IP address and port: sockaddr_in6 (flow information
// and scope 0) for IPv6, sockaddr_in for anything else.
socklen_t socketAddress(DNS::Ip const& address, std::uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (address.version() == 6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = static_cast<in6_addr const&>(address);
        return sizeof(sockaddr_in6);
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr = static_cast<in_addr const&>(address);
    return sizeof(sockaddr_in);
}

DNS::Ip anyAddress(int version) {
    if (version == 6) return DNS::Ip(in6addr_any);
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return DNS::Ip(any);
}

int acceptFrom(TcpSocket const& listener) {
    return ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

} // namespace

TcpSocket::TcpSocket(TcpHandler* handler) : handler_(handler) {}

TcpSocket::TcpSocket(Event::Loop* loop, TcpHandler* handler) : handler_(handler), loop_(loop) {}

TcpSocket::TcpSocket(TcpSocket const& listener, TcpHandler* handler) : TcpSocket(nullptr, listener, handler) {}

TcpSocket::TcpSocket(Event::Loop* loop, TcpSocket const& listener, TcpHandler* handler)
    : handler_(handler), loop_(loop) {
    fd_ = acceptFrom(listener);
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
    state_ = Connected;
    watcher_ = std::make_unique<TcpActiveWatcher>(loop_, this);
}

void TcpSocket::take(TcpSocket& that) {
    fd_ = that.fd_;
    state_ = that.state_;
    handler_ = that.handler_;
    loop_ = that.loop_;
    watcher_ = std::move(that.watcher_);
    if (watcher_) watcher_->socket(this);
    that.fd_ = -1;
    that.state_ = Idle;
}

TcpSocket::TcpSocket(TcpSocket&& that) {
    take(that);
    if (handler_) handler_->onMoved(&that, this);
}

TcpSocket& TcpSocket::operator=(TcpSocket&& that) {
    if (this == &that) return *this;
    // the target is idle by contract; never leak a connection that it holds
    disconnect();
    take(that);
    return *this;
}

TcpSocket::~TcpSocket() { disconnect(); }

// --- connecting

bool TcpSocket::connectFrom(DNS::Ip const* local, std::uint16_t localport, DNS::Ip const& address,
                            std::uint16_t port, double timeout) {
    if (state_ != Idle) return false;
    if (local && local->version() != address.version()) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (!loop_) {
        errno = EINVAL;
        return false;
    }
    DNS::Ip from = local ? *local : anyAddress(address.version());
    // a collision of a port chosen by the system is tried again with a fresh
    // socket, a bounded number of times (local ports may have run out)
    for (int attempt = 1;; ++attempt) {
        if (!createSocket(from.version())) return false;
        reusable(true, false);
        if (!bind(from, localport)) {
            int error = errno;
            disconnect();
            errno = error;
            return false;
        }
        state_ = Connecting;
        if (createConnection(address, port, timeout)) return true;
        int error = errno;
        disconnect();
        errno = error;
        bool collision = error == EADDRINUSE || error == EADDRNOTAVAIL;
        if (!collision || localport != 0 || attempt >= connectAttempts) return false;
    }
}

bool TcpSocket::connect(DNS::Ip const& address, std::uint16_t port, double timeout) {
    return connectFrom(nullptr, 0, address, port, timeout);
}

bool TcpSocket::connect(DNS::Ip const& local, std::uint16_t localport, DNS::Ip const& address, std::uint16_t port,
                        double timeout) {
    return connectFrom(&local, localport, address, port, timeout);
}

bool TcpSocket::connect(DNS::Ip const& local, DNS::Ip const& address, std::uint16_t port, double timeout) {
    return connectFrom(&local, 0, address, port, timeout);
}

bool TcpSocket::createConnection(DNS::Ip const& address, std::uint16_t port, double timeout) {
    sockaddr_storage storage;
    socklen_t length = socketAddress(address, port, storage);
    int result = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length);
    if (result < 0 && errno != EINPROGRESS) return false;
    // even a connect that succeeded at once is reported from the loop
    watcher_ = std::make_unique<TcpConnectWatcher>(loop_, this, result == 0 ? 0.0 : timeout);
    return true;
}

// --- listening and accepting

bool TcpSocket::listen(DNS::Ip const& address, std::uint16_t port, bool reuseport) {
    if (state_ != Idle) return false;
    if (!loop_) {
        errno = EINVAL;
        return false;
    }
    if (address.version() == 0) {
        if (!createSocket(4) && !createSocket(6)) return false;
    } else if (!createSocket(address.version())) {
        return false;
    }
    state_ = Listening;
    if (!reusable(true, reuseport) || !bind(address, port) || ::listen(fd_, SOMAXCONN) < 0) {
        int error = errno;
        disconnect();
        errno = error;
        return false;
    }
    watcher_ = std::make_unique<TcpListenWatcher>(loop_, this);
    return true;
}

bool TcpSocket::listen(std::uint16_t port, bool reuseport) { return listen(anyAddress(4), port, reuseport); }

bool TcpSocket::listen() { return listen(0, false); }

bool TcpSocket::accept(TcpSocket const& listener) {
    if (state_ != Idle) return false;
    int fd = acceptFrom(listener);
    if (fd < 0) return false;
    fd_ = fd;
    state_ = Connected;
    watcher_ = std::make_unique<TcpActiveWatcher>(loop_, this);
    return true;
}

// --- data

std::size_t TcpSocket::write(void const* data, std::size_t size, bool buffered) {
    return watcher_ ? watcher_->write(data, size, buffered) : 0;
}

std::size_t TcpSocket::write(iovec const* slices, int count, bool buffered) {
    return watcher_ ? watcher_->write(slices, count, buffered) : 0;
}

std::size_t TcpSocket::buffer(void const* data, std::size_t size) {
    return watcher_ ? watcher_->buffer(data, size) : 0;
}

bool TcpSocket::wait() { return watcher_ ? watcher_->wait() : false; }

std::size_t TcpSocket::pending() const { return watcher_ ? watcher_->pending() : 0; }

void TcpSocket::report() {
    if (watcher_) watcher_->report();
}

// --- ending

bool TcpSocket::close() {
    if (state_ == Idle) return false;
    if (state_ == Listening) return disconnect();
    return watcher_ ? watcher_->close() : disconnect();
}

bool TcpSocket::disconnect() {
    watcher_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = Idle;
    return true;
}

// --- loops

bool TcpSocket::detach() { return watcher_ ? watcher_->detach() : false; }

bool TcpSocket::attach(Event::Loop* loop) {
    loop_ = loop;
    if (watcher_) watcher_->attach(loop);
    return true;
}

int TcpSocket::exchange(int fd) {
    int had = fd_;
    fd_ = fd;
    return had;
}

bool TcpSocket::resume() {
    if (watcher_ && loop_) watcher_->attach(loop_);
    return true;
}

bool TcpSocket::install(std::unique_ptr<TcpWatcher> watcher) {
    if (state_ != Connected || !watcher) return false;
    watcher->socket(this);
    watcher_ = std::move(watcher);
    return true;
}

// --- options and queries

bool TcpSocket::setNodelay(bool value) {
    if (fd_ < 0) return false;
    int flag = value ? 1 : 0;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof flag) == 0;
}

bool TcpSocket::nodelay() const {
    if (fd_ < 0) return false;
    int flag = 0;
    socklen_t length = sizeof flag;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &flag, &length) < 0) return false;
    return flag != 0;
}

bool TcpSocket::reusable(bool address, bool port) {
    int one = address ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return false;
    one = port ? 1 : 0;
    return ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
}

bool TcpSocket::bind(DNS::Ip const& address, std::uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = socketAddress(address, port, storage);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

bool TcpSocket::createSocket(int version) {
    if (version == 0 || fd_ >= 0) return false;
    int fd = ::socket(version == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    fd_ = fd;
    return true;
}

int TcpSocket::error() const {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &value, &length) < 0) return errno;
    return value;
}

bool TcpSocket::connected() const {
    if (state_ == Connected) return true;
    if (state_ != Connecting) return false;
    if (error() != 0) return false;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    return ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

void TcpSocket::blocking(bool value) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) throw std::runtime_error(std::strerror(errno));
    if (value) {
        if (flags & O_NONBLOCK) {
            ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
            if (watcher_) watcher_->flush();
        }
    } else if (!(flags & O_NONBLOCK)) {
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

// --- reports of the watchers

void TcpSocket::reportSuccess() {
    state_ = Connected;
    auto* connect = static_cast<TcpConnectWatcher*>(watcher_.get());
    auto active = std::make_unique<TcpActiveWatcher>(loop_, this, connect);
    watcher_ = std::move(active);
    if (handler_) handler_->onConnected(this);
}

void TcpSocket::reportFailure() {
    int error = errno;
    disconnect();
    errno = error;
    if (handler_) handler_->onFailure(this);
}

void TcpSocket::reportTimeout() {
    disconnect();
    errno = ETIMEDOUT;
    if (handler_) handler_->onTimeout(this);
}

void TcpSocket::reportConnect() {
    if (handler_) handler_->onConnect(this);
}

void TcpSocket::reportLost() {
    disconnect();
    if (handler_) handler_->onLost(this);
}

void TcpSocket::reportClosed() {
    disconnect();
    if (handler_) handler_->onClosed(this);
}

void TcpSocket::reportSecured() {
    if (handler_) handler_->onSecured(this);
}

void TcpSocket::reportData(Buffer* buffer) {
    if (handler_) handler_->onData(this, buffer);
}

void TcpSocket::reportWritable() {
    if (handler_) handler_->onWritable(this);
}

} // namespace Tavolen::Network
