#pragma once
#include <cstdint>

namespace AMQP {

class Connection;
class Table;

// Implemented by the owner of a connection: sends its bytes and hears what happens.
// The connection argument is always the Connection facade.
class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;

    // the broker's properties arrived; the client's properties may be filled in
    virtual void onProperties(Connection *connection, const Table &server, Table &client)
    {
        (void)connection, (void)server, (void)client;
    }

    // the broker proposes a heartbeat interval (seconds); returns the one to use
    virtual uint16_t onNegotiate(Connection *connection, uint16_t interval)
    {
        (void)connection, (void)interval;
        return 0;
    }

    // bytes to send to the broker, in order
    virtual void onData(Connection *connection, const char *buffer, uint64_t size) = 0;

    virtual void onHeartbeat(Connection *connection) { (void)connection; }
    // the broker stops taking publishes on the connection (a memory or disk alarm; it
    // reads nothing more from it meanwhile), and takes them again
    virtual void onBlocked(Connection *connection, const char *reason) { (void)connection, (void)reason; }
    virtual void onUnblocked(Connection *connection) { (void)connection; }
    virtual void onError(Connection *connection, const char *message) { (void)connection, (void)message; }
    virtual void onReady(Connection *connection) { (void)connection; }
    virtual void onClosed(Connection *connection) { (void)connection; }
};

} // namespace AMQP
