#pragma once
// A non-blocking datagram socket on the event loop. It sends to a fixed peer or to
// any address, and with a loop and a handler it passes every datagram it receives,
// with its sender, to the handler.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include "base/event/watchers.h"
#include "network/peers/netaddress.h"

namespace Tavolen::Network {

class UdpSocket;

class UdpHandler {
public:
    virtual void onData(UdpSocket* socket, NetAddress const& sender, char const* data, ssize_t size) {
        (void)socket;
        (void)sender;
        (void)data;
        (void)size;
    }
    virtual ~UdpHandler() = default;
};

class UdpSocket : public Event::IoHandler {
public:
    // a send-only socket of version 6, or 4 for any other value; throws
    // std::runtime_error "Failed to create socket: <system text>"
    explicit UdpSocket(int version);
    // with a loop and a handler it receives as well
    UdpSocket(Event::Loop* loop, UdpHandler* handler, int version);
    // bound to the address and port (address reuse on); throws the system's text
    UdpSocket(Event::Loop* loop, UdpHandler* handler, DNS::Ip const& address, std::uint16_t port);
    UdpSocket(UdpSocket const&) = delete;
    UdpSocket& operator=(UdpSocket const&) = delete;
    ~UdpSocket() override;

    bool bind(DNS::Ip const& address, std::uint16_t port);
    // fixes the peer
    bool connect(DNS::Ip const& address, std::uint16_t port);
    // one datagram; the sendto() or send() result
    ssize_t write(DNS::Ip const& address, std::uint16_t port, void const* data, std::size_t size);
    ssize_t write(void const* data, std::size_t size);

    // the local end (0.0.0.0 and port 0 when it cannot be read)
    NetAddress address() const;
    // 4 or 6 from the local end; 0 when it cannot be read
    int version() const;
    int fd() const { return fd_; }

    bool setsockopt(int level, int name, void const* value, socklen_t size);
    bool getsockopt(int level, int name, void* value, socklen_t* size) const;
    bool reuseAddr(bool value);
    bool reusePort(bool value);
    // SO_RCVBUF
    bool buffer(std::int64_t size);
    std::int64_t buffer() const;

    // joins or leaves a group; false for a socket that cannot receive
    bool multicast(DNS::Ip const& group, unsigned index, bool join);
    bool multicast(DNS::Ip const& group, char const* name, bool join);
    bool loopback(bool value);
    bool hops(int value);
    bool interface(DNS::Ip const& address, unsigned index);
    bool interface(DNS::Ip const& address, char const* name);
    bool interface(unsigned index);
    bool interface(char const* name);

    // stops receiving on the loop (false without one)
    bool detach();
    // receives on this loop (of another thread, after detach)
    bool attach(Event::Loop* loop);
    // grows the receive buffer (its content is not kept); never shrinks it
    void bufferResize(std::size_t size);
    std::size_t buffersize() const { return size_; }
    bool watching() const { return watcher_ != nullptr; }

private:
    void onReadable(int fd) override;

    int fd_ = -1;
    Event::Loop* loop_ = nullptr;
    UdpHandler* handler_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::unique_ptr<Event::IoWatcher> watcher_;
};

} // namespace Tavolen::Network
