#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amqp/core/connection.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/tcp/tcphandler.h"
#include "amqp/tcp/tcpparent.h"
#include "amqp/tcp/tcpstate.h"
#include "amqp/core/watchable.h"

namespace AMQP {

class Address;

// A connection to a broker over a socket that it manages itself: it resolves, connects
// (over TLS for "amqps://"), writes and reads without blocking, driven by the
// descriptor watches that it asks of its handler.
class TcpConnection : private ConnectionHandler, public Watchable, private TcpParent {
public:
    // throws std::runtime_error when the resolver cannot start
    TcpConnection(TcpHandler* handler, Address const& address);
    TcpConnection(TcpConnection const&) = delete;
    TcpConnection& operator=(TcpConnection const&) = delete;
    ~TcpConnection() override;

    int fileno() const { return _state->fileno(); }
    uint64_t queued() const { return _state->queued(); }
    bool closed() const { return _state->closed(); }

    // a watched descriptor is ready
    void process(int fd, int flags);

    // immediate: fail everything now and drop the socket; otherwise close gracefully
    bool close(bool immediate = false);

    // the connection core, for channels and heartbeats
    Connection* connection() { return _connection.get(); }
    bool heartbeat() { return _connection->heartbeat(); }
    bool ready() const { return _connection->ready(); }
    bool usable() const { return _connection->usable(); }
    ConnectionImpl::State coreState() { return _connection->implementation()->state(); }
    // Until the matching uncork, what the channels send is gathered and written in one
    // go (a wake-up's acknowledgements or publications in one write instead of one
    // each). uncork returns false when the connection was destroyed on the way: see
    // Corked, which keeps watch.
    void cork() { _connection->implementation()->cork(); }
    bool uncork() { return _connection->implementation()->uncork(); }

    // the host of the address, as written
    std::string const& hostname() const { return _hostname; }

private:
    // the core's reports
    void onProperties(Connection* connection, Table const& server, Table& client) override;
    uint16_t onNegotiate(Connection* connection, uint16_t interval) override;
    void onData(Connection* connection, char const* buffer, uint64_t size) override;
    void onHeartbeat(Connection* connection) override;
    void onBlocked(Connection* connection, char const* reason) override;
    void onUnblocked(Connection* connection) override;
    void onError(Connection* connection, char const* message) override;
    void onReady(Connection* connection) override;
    void onClosed(Connection* connection) override;

    // the states' reports
    void onConnected(TcpState* state) override;
    bool onSecuring(TcpState* state, SSL* ssl) override;
    bool onSecured(TcpState* state, SSL const* ssl) override;
    uint64_t onReceived(TcpState* state, Buffer const& buffer) override;
    void onIdle(TcpState* state, int socket, int flags) override;
    void onError(TcpState* state, char const* message, bool connected) override;
    void onLost(TcpState* state) override;
    uint32_t expected() override;

    // replaces the current state; while a state's process runs, the old state is kept
    // until it returns
    void replace(std::unique_ptr<TcpState> state);

    TcpHandler* _handler;
    std::string _hostname;
    std::unique_ptr<TcpState> _state;
    std::unique_ptr<Connection> _connection;
    int _processing = 0;
    std::vector<std::unique_ptr<TcpState>> _retired;
};

// Corks a connection for the scope it lives in. The connection may be destroyed while
// it is corked (by a handler that a send called); the guard then does nothing more.
class Corked {
public:
    explicit Corked(TcpConnection& connection) : connection_(connection), alive_(&connection) { connection.cork(); }
    Corked(Corked const&) = delete;
    Corked& operator=(Corked const&) = delete;
    ~Corked() {
        if (alive_.valid()) connection_.uncork();
    }

private:
    TcpConnection& connection_;
    Monitor alive_;
};

} // namespace AMQP
