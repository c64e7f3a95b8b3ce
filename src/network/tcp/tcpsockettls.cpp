/*
 * Starts TLS on a connected socket by replacing its watcher with a TcpSslWatcher. The startTls
 * overloads lead to secure(), which checks the socket, builds the new watcher while the old one
 * still serves, and only then passes it to install(). A watcher that cannot be built therefore
 * leaves the connection as it was.
 */
#include <memory>
#include "network/tcp/tcpsocket.h"
#include "network/tcp/tcpsslwatcher.h"
#include "network/tcp/tls.h"
#include "openssl/library/functions.h"

namespace Tavolen::Network {

// Made on first use and never deleted, so it stays usable while static objects are destroyed. If
// making it throws, the next call tries again.
OpenSSL::SslContext& sslContext() {
    static OpenSSL::SslContext& context = [] () -> OpenSSL::SslContext& {
        auto* made = new OpenSSL::SslContext(OpenSSL::SslContext::client);
        made->set_security_level(1);
        return *made;
    }();
    return context;
}

Cipher::Cipher(TcpSocket const* socket)
    : OpenSSL::SslCipher(socket && socket->ssl() ? OpenSSL::SSL_get_current_cipher(socket->ssl()) : nullptr) {}

// A TcpSslWatcher answers false to tlsStartable(), so TLS cannot be started twice on one
// connection.
bool TcpSocket::startTlsChecks(OpenSSL::SslContext const& context) const {
    return state_ == Connected && watcher_ && watcher_->tlsStartable() && context.handle();
}

bool TcpSocket::tlsStartable() const {
    // The first call may have to make the shared context, and a throw there counts as not
    // startable.
    try {
        return startTlsChecks(sslContext());
    } catch (...) {
        return false;
    }
}

namespace {

// replaces the socket's watcher by a TLS watcher on the context with the timeout and the
// further arguments of its constructor; false when the socket cannot start TLS now or
// the watcher cannot be made (the socket then stays as it was)
template <typename... Arguments>
bool secure(TcpSocket* socket, OpenSSL::SslContext const& context, double timeout, Arguments const&... arguments) {
    if (!socket->startTlsChecks(context)) return false;
    std::unique_ptr<TcpWatcher> watcher;
    try {
        // The constructor throws when the connection cannot be made; socket still has its old
        // watcher then.
        watcher = std::make_unique<TcpSslWatcher>(socket->loop(), socket, context, timeout, arguments...);
    } catch (...) {
        return false;
    }
    return socket->install(std::move(watcher));
}

} // namespace

bool TcpSocket::startTls(OpenSSL::SslContext const& context, double timeout, char const* hostname) {
    return secure(this, context, timeout, hostname);
}

bool TcpSocket::startTls(OpenSSL::SslContext const& context, double timeout, OpenSSL::TlsaList const& records,
                         char const* hostname, char const* base) {
    return secure(this, context, timeout, records, hostname, base);
}

bool TcpSocket::startTls(OpenSSL::SslContext const& context, double timeout, Dns::TlsaRecords const& records,
                         char const* hostname, char const* base) {
    return secure(this, context, timeout, records, hostname, base);
}

bool TcpSocket::startTls(double timeout, char const* hostname) {
    try {
        return startTls(sslContext(), timeout, hostname);
    } catch (...) {
        return false;
    }
}

ssl_st* TcpSocket::ssl() const {
    // The cast gives null both for a plain watcher and for no watcher at all.
    auto* watcher = dynamic_cast<TcpSslWatcher*>(watcher_.get());
    return watcher ? watcher->ssl() : nullptr;
}

} // namespace Tavolen::Network
