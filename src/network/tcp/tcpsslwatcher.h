#pragma once
#include <cstddef>
#include "base/event/watchers.h"
#include "network/tcp/tcpactivewatcher.h"
#include "openssl/tls/connection.h"

struct ssl_st;

namespace Tavolen::OpenSSL {
class SslContext;
}
namespace Tavolen::Dns {
class TlsaRecords;
}

namespace Tavolen::Network {

// The watcher of a socket that runs TLS: it drives the handshake, encrypts what the
// socket writes and decrypts what it reads through one TLS connection on the
// socket's descriptor, and reports like the plain watcher: onSecured after the
// handshake, onData with decrypted input, onWritable when asked for, onClosed after
// a close from this side, onLost on every failure, on a time-out and when the peer
// closes.
//
// The library is used non-blocking: a call that must be repeated is kept as the
// status and repeated on the next readiness event. Every wait for input has a
// deadline; when it passes, the connection is lost. A hard failure inside write,
// buffer or flush drops the pending output and is reported as lost from the loop.
class TcpSslWatcher : public TcpActiveWatcher, public Event::TimerHandler {
public:
    enum status { idle = 0, handshaking = 1, reading = 2, writing = 3, shuttingDown = 4 };

    // the connection sends the server name (client contexts only); a verifying
    // context checks the peer against it. Throws when the connection cannot be made.
    TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context, double timeout,
                  char const* hostname);
    // with DANE authentication of the server (client contexts of mode clientDane),
    // from the records of a TLSA lookup (only those of an authenticated answer) or
    // from records that the caller trusts as they are
    TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context, double timeout,
                  Dns::TlsaRecords const& records, char const* hostname, char const* base);
    TcpSslWatcher(Event::Loop* loop, TcpSocket* socket, OpenSSL::SslContext const& context, double timeout,
                  OpenSSL::TlsaList const& records, char const* hostname, char const* base);
    ~TcpSslWatcher() override;

    bool detach() override;
    bool attach(Event::Loop* loop) override;
    bool close() override;
    bool tlsStartable() const override { return false; }
    std::size_t write(void const* data, std::size_t size, bool buffered) override;
    // each slice through the byte write, until one is not taken whole
    std::size_t write(iovec const* slices, int count, bool buffered) override;
    std::size_t buffer(void const* data, std::size_t size) override;
    std::size_t buffer(iovec const* slices, int count, std::size_t skip) override;
    bool wait() override;
    bool flush() override;

    void onActive(int fd, int events) override;
    void onReadable(int fd) override;
    void onWritable(int fd) override;
    void onExpired() override;

    ssl_st* ssl() const { return connection_.handle(); }
    int state() const { return status_; }
    // loop time at which the current wait for input ends; 0 when none
    double deadline() const { return deadline_; }

private:
    void start();
    void want(int events);
    // the interest of an idle connection: write too when output or a report is owed
    void settle();
    bool reschedule(int result, status next);
    double now() const;
    void doHandshake();
    void doRead();
    void doWrite();
    void doShutdown();
    // writes the output buffer; the bytes written, -1 after a hard failure
    long send();
    // a hard failure outside a callback: drop the output, report lost from the loop
    void fail();
    // the bytes of the next write from the output buffer
    char* segment(std::size_t& size);

    OpenSSL::Connection connection_;
    std::size_t pending_ = 0;
    status status_ = handshaking;
    bool wait_ = false;
    bool failed_ = false;
    double deadline_ = 0.0;
    double timeout_;
    Event::TimerWatcher timer_;
};

} // namespace Tavolen::Network
