#pragma once
#include <cstdint>

#include "amqp/tcp/openssl.h"

namespace AMQP {

class Table;
class TcpConnection;

// Implemented by the user of a TcpConnection: watches its descriptors and hears
// what happens to it.
class TcpHandler {
public:
    virtual ~TcpHandler() = default;

    virtual void onAttached(TcpConnection* connection) { (void)connection; }
    // the TCP connection is established (before any TLS handshake)
    virtual void onConnected(TcpConnection* connection) { (void)connection; }
    // the TLS object may be configured (a trust store, a client certificate); false
    // fails the connection
    virtual bool onSecuring(TcpConnection* connection, SSL* ssl) {
        (void)connection, (void)ssl;
        return true;
    }
    // the TLS handshake is done; false refuses the connection. By default the broker
    // is accepted only when its certificate verifies against the trust store and
    // names the host of the address.
    virtual bool onSecured(TcpConnection* connection, SSL const* ssl);
    virtual void onProperties(TcpConnection* connection, Table const& server, Table& client) {
        (void)connection, (void)server, (void)client;
    }
    // the broker proposes a heartbeat interval; returns the one to use
    virtual uint16_t onNegotiate(TcpConnection* connection, uint16_t interval) {
        (void)connection;
        return interval;
    }
    virtual void onReady(TcpConnection* connection) { (void)connection; }
    virtual void onHeartbeat(TcpConnection* connection) { (void)connection; }
    // the broker stops taking publishes on the connection (an alarm), and takes them again
    virtual void onBlocked(TcpConnection* connection, char const* reason) { (void)connection, (void)reason; }
    virtual void onUnblocked(TcpConnection* connection) { (void)connection; }
    virtual void onError(TcpConnection* connection, char const* message) { (void)connection, (void)message; }
    virtual void onClosed(TcpConnection* connection) { (void)connection; }
    virtual void onLost(TcpConnection* connection) { (void)connection; }
    virtual void onDetached(TcpConnection* connection) { (void)connection; }
    // watch the descriptor for the flags (readable, writable), replacing what was asked
    // before; 0: stop watching it. Call the connection's process when it is ready.
    virtual void monitor(TcpConnection* connection, int fd, int flags) = 0;
};

} // namespace AMQP
