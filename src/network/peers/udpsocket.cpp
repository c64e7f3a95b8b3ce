#include "network/peers/udpsocket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ev.h>
#include "base/event/loop.h"

namespace Tavolen::Network {

namespace {

int open(int version) {
    int fd = ::socket(version == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("Failed to create socket: ") + std::strerror(errno));
    return fd;
}

// the socket structure of an address and port; returns its length
socklen_t fill(sockaddr_storage& storage, DNS::Ip const& address, std::uint16_t port) {
    storage = sockaddr_storage{};
    if (address.version() == 6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        std::memcpy(&v6->sin6_addr, address.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address.data(), 4);
    return sizeof(sockaddr_in);
}

} // namespace

UdpSocket::UdpSocket(int version) : fd_(open(version)) {}

UdpSocket::UdpSocket(Event::Loop* loop, UdpHandler* handler, int version)
    : fd_(open(version)), loop_(loop), handler_(handler) {
    if (loop == nullptr || handler == nullptr) return;
    bufferResize(1500);
    watcher_ = std::make_unique<Event::IoWatcher>(loop, this, fd_, EV_READ);
}

UdpSocket::UdpSocket(Event::Loop* loop, UdpHandler* handler, DNS::Ip const& address, std::uint16_t port)
    : UdpSocket(loop, handler, address.version()) {
    if (!reuseAddr(true) || !bind(address, port)) {
        std::string text = std::strerror(errno);
        watcher_.reset();
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(text);
    }
}

UdpSocket::~UdpSocket() {
    watcher_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::bind(DNS::Ip const& address, std::uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = fill(storage, address, port);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

bool UdpSocket::connect(DNS::Ip const& address, std::uint16_t port) {
    sockaddr_storage storage;
    socklen_t length = fill(storage, address, port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
}

ssize_t UdpSocket::write(DNS::Ip const& address, std::uint16_t port, void const* data, std::size_t size) {
    sockaddr_storage storage;
    socklen_t length = fill(storage, address, port);
    return ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&storage), length);
}

ssize_t UdpSocket::write(void const* data, std::size_t size) { return ::send(fd_, data, size, MSG_NOSIGNAL); }

NetAddress UdpSocket::address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return NetAddress();
    return NetAddress::fromSockaddr(&storage);
}

int UdpSocket::version() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    return storage.ss_family == AF_INET6 ? 6 : 4;
}

bool UdpSocket::setsockopt(int level, int name, void const* value, socklen_t size) {
    return ::setsockopt(fd_, level, name, value, size) == 0;
}

bool UdpSocket::getsockopt(int level, int name, void* value, socklen_t* size) const {
    return ::getsockopt(fd_, level, name, value, size) == 0;
}

bool UdpSocket::reuseAddr(bool value) {
    int flag = value;
    return setsockopt(SOL_SOCKET, SO_REUSEADDR, &flag, sizeof flag);
}

bool UdpSocket::reusePort(bool value) {
    int flag = value;
    return setsockopt(SOL_SOCKET, SO_REUSEPORT, &flag, sizeof flag);
}

bool UdpSocket::buffer(std::int64_t size) {
    // the kernel reads an int; a larger value is clamped rather than cut
    int value = size > INT32_MAX ? INT32_MAX : size < 0 ? 0 : int(size);
    return setsockopt(SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

std::int64_t UdpSocket::buffer() const {
    int value = 0;
    socklen_t size = sizeof value;
    if (!getsockopt(SOL_SOCKET, SO_RCVBUF, &value, &size)) return 0;
    return value;
}

bool UdpSocket::multicast(DNS::Ip const& group, unsigned index, bool join) {
    if (handler_ == nullptr) return false;
    if (group.version() == 6) {
        ipv6_mreq request{};
        std::memcpy(&request.ipv6mr_multiaddr, group.data(), 16);
        request.ipv6mr_interface = index;
        return setsockopt(IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request, sizeof request);
    }
    ip_mreqn request{};
    std::memcpy(&request.imr_multiaddr, group.data(), 4);
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = int(index);
    return setsockopt(IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request);
}

bool UdpSocket::multicast(DNS::Ip const& group, char const* name, bool join) {
    unsigned index = 0;
    if (name != nullptr && *name != '\0') {
        index = if_nametoindex(name);
        if (index == 0) return false;
    }
    return multicast(group, index, join);
}

bool UdpSocket::loopback(bool value) {
    if (version() == 6) {
        int flag = value;
        return setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &flag, sizeof flag);
    }
    unsigned char flag = value;
    return setsockopt(IPPROTO_IP, IP_MULTICAST_LOOP, &flag, sizeof flag);
}

bool UdpSocket::hops(int value) {
    if (version() == 6) return setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value);
    return setsockopt(IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
}

bool UdpSocket::interface(DNS::Ip const& address, unsigned index) {
    if (version() == 6) {
        int value = int(index);
        return setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value);
    }
    ip_mreqn request{};
    if (address.version() == 4) std::memcpy(&request.imr_address, address.data(), 4);
    request.imr_ifindex = int(index);
    return setsockopt(IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
}

bool UdpSocket::interface(DNS::Ip const& address, char const* name) {
    if (name == nullptr || *name == '\0') return false;
    unsigned index = if_nametoindex(name);
    if (index == 0) return false;
    return interface(address, index);
}

bool UdpSocket::interface(unsigned index) {
    return interface(DNS::Ip(version() == 6 ? "::" : "0.0.0.0"), index);
}

bool UdpSocket::interface(char const* name) {
    return interface(DNS::Ip(version() == 6 ? "::" : "0.0.0.0"), name);
}

bool UdpSocket::detach() {
    if (loop_ == nullptr) return false;
    if (watcher_) watcher_->stop();
    loop_ = nullptr;
    return true;
}

bool UdpSocket::attach(Event::Loop* loop) {
    loop_ = loop;
    if (watcher_ && loop) watcher_->start(loop);
    return true;
}

void UdpSocket::bufferResize(std::size_t size) {
    if (size <= size_) return;
    buffer_.reset(new char[size]);
    size_ = size;
}

void UdpSocket::onReadable(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 1500;
    bufferResize(std::size_t(waiting));
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    // an empty datagram is received too, so that it leaves the queue
    ssize_t size = ::recvfrom(fd, buffer_.get(), size_, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (size <= 0) return;
    if (sender.ss_family != AF_INET && sender.ss_family != AF_INET6) return;
    NetAddress from = NetAddress::fromSockaddr(&sender);
    handler_->onData(this, from, buffer_.get(), size);
}

} // namespace Tavolen::Network
