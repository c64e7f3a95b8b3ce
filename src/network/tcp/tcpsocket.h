#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

struct iovec;
struct ssl_st;

namespace DNS {
class Ip;
}
namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::OpenSSL {
class SslContext;
class TlsaList;
}
namespace Tavolen::Dns {
class TlsaRecords;
}

namespace Tavolen::Network {

class Buffer;
class TcpHandler;
class TcpWatcher;

// A non-blocking TCP endpoint on the event loop of one thread. The socket owns
// the descriptor and its state; all I/O is done by its state watcher, and every
// event reaches the handler. Operations that return bool and fail leave errno as
// the failed call set it; a connect or listen that returns false starts nothing
// and no callback follows.
class TcpSocket {
public:
    enum State { Idle = 0, Connecting = 1, Connected = 2, Listening = 3 };

    // the most connects that a collision of an automatically chosen local port
    // (EADDRINUSE, EADDRNOTAVAIL) may start, each with a fresh socket
    static constexpr int connectAttempts = 16;

    // an idle socket without a descriptor
    explicit TcpSocket(TcpHandler* handler);
    TcpSocket(Event::Loop* loop, TcpHandler* handler);
    // accepts one connection from the listener (throws std::runtime_error with
    // the system's text when that fails); without a loop the socket watches only
    // after attach()
    TcpSocket(TcpSocket const& listener, TcpHandler* handler);
    TcpSocket(Event::Loop* loop, TcpSocket const& listener, TcpHandler* handler);
    // takes over the connection; the handler hears onMoved(old, new)
    TcpSocket(TcpSocket&& that);
    // takes over the connection without onMoved; this socket must be idle
    TcpSocket& operator=(TcpSocket&& that);
    TcpSocket(TcpSocket const&) = delete;
    TcpSocket& operator=(TcpSocket const&) = delete;
    virtual ~TcpSocket();

    // connects from the any-address of the address's family
    bool connect(DNS::Ip const& address, std::uint16_t port, double timeout);
    // connects from a local address and port (false when the versions differ)
    bool connect(DNS::Ip const& local, std::uint16_t localport, DNS::Ip const& address, std::uint16_t port,
                 double timeout);
    // connects from a local address, local port chosen by the system
    bool connect(DNS::Ip const& local, DNS::Ip const& address, std::uint16_t port, double timeout);

    // with the system's largest backlog (SOMAXCONN): a burst of connects waits in the
    // kernel's queue instead of for SYN retransmissions
    bool listen(DNS::Ip const& address, std::uint16_t port, bool reuseport);
    // on 0.0.0.0
    bool listen(std::uint16_t port, bool reuseport);
    // on 0.0.0.0, a port chosen by the system, no port reuse
    bool listen();
    // an idle socket accepts one connection from the listener and watches it on
    // its own loop
    bool accept(TcpSocket const& listener);

    // bytes taken; with buffered, what cannot be sent now is queued
    std::size_t write(void const* data, std::size_t size, bool buffered = true);
    std::size_t write(iovec const* slices, int count, bool buffered = true);
    // queues bytes without trying to send them now
    std::size_t buffer(void const* data, std::size_t size);
    // one onWritable when the socket can take more
    bool wait();
    // bytes written but still queued (not yet taken by the kernel)
    std::size_t pending() const;
    // hands input that is already held to onData again (nothing while detached)
    void report();

    // graceful: once pending output is written, then onClosed; a listening
    // socket closes at once without a callback; false when idle
    bool close();
    // immediate, without a callback
    bool disconnect();

    // stops watching; the connection stays open and no event arrives
    bool detach();
    // watches on the loop (of another thread, after detach on the old one)
    bool attach(Event::Loop* loop);
    // watches on the remembered loop again
    bool resume();
    // while detached: goes on with another descriptor of the same connection (a
    // duplicate the caller made), which the watcher watches from the next attach, TLS
    // included; returns the descriptor it had, which is the caller's from now on
    int exchange(int fd);

    bool setNodelay(bool value);
    bool nodelay() const;
    // SO_REUSEADDR and SO_REUSEPORT
    bool reusable(bool address, bool port);
    bool bind(DNS::Ip const& address, std::uint16_t port);
    // a non-blocking, close-on-exec stream socket with keep-alive (version 6 or 4)
    bool createSocket(int version);
    // the pending socket error, or errno when it cannot be asked
    int error() const;
    bool connected() const;
    // switches O_NONBLOCK; switching to blocking writes pending output first
    void blocking(bool value);

    int fd() const { return fd_; }
    int state() const { return state_; }
    Event::Loop* loop() const { return loop_; }
    TcpHandler* handler() const { return handler_; }
    void handler(TcpHandler* handler) { handler_ = handler; }
    TcpWatcher* watcher() const { return watcher_.get(); }

    // TLS: a connected socket without pending output and not closing replaces its
    // watcher by a TLS watcher; false when that cannot be done (the socket stays as
    // it was). The outcome comes through onSecured or onLost. The host name is sent
    // as SNI by client contexts (and checked by verifying ones).
    bool startTls(OpenSSL::SslContext const& context, double timeout, char const* hostname = nullptr);
    // with DANE: the records of a TLSA lookup (only those of an authenticated
    // answer count), the name the certificate must match, the TLSA base domain
    bool startTls(OpenSSL::SslContext const& context, double timeout, Dns::TlsaRecords const& records,
                  char const* hostname, char const* base);
    // the same with records that the caller trusts as they are
    bool startTls(OpenSSL::SslContext const& context, double timeout, OpenSSL::TlsaList const& records,
                  char const* hostname, char const* base);
    // with the shared default client context
    bool startTls(double timeout, char const* hostname = nullptr);
    // TLS could start now with the shared default context
    bool tlsStartable() const;
    bool startTlsChecks(OpenSSL::SslContext const& context) const;
    // the library's connection object of a TLS socket, else null
    ssl_st* ssl() const;

    // Replaces the watcher of a connected socket (how TLS starts): the current
    // watcher is deleted with the input it still holds. False when not connected.
    bool install(std::unique_ptr<TcpWatcher> watcher);

    // Reports of the state watchers. Each forwards to the handler and may delete
    // the calling watcher.
    void reportSuccess();
    void reportFailure();
    void reportTimeout();
    void reportConnect();
    void reportLost();
    void reportClosed();
    void reportSecured();
    void reportData(Buffer* buffer);
    void reportWritable();

private:
    bool createConnection(DNS::Ip const& address, std::uint16_t port, double timeout);
    bool connectFrom(DNS::Ip const* local, std::uint16_t localport, DNS::Ip const& address, std::uint16_t port,
                     double timeout);
    void take(TcpSocket& that);

    int fd_ = -1;
    int state_ = Idle;
    TcpHandler* handler_ = nullptr;
    Event::Loop* loop_ = nullptr;
    std::unique_ptr<TcpWatcher> watcher_;
};

} // namespace Tavolen::Network
