#include "amqp/tcp/tcpconnection.h"

#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpclosed.h"
#include "amqp/tcp/tcpresolver.h"

namespace AMQP {

bool TcpHandler::onSecured(TcpConnection* connection, SSL const* ssl) {
    return OpenSSL::verified(ssl, connection->hostname().c_str());
}

namespace {

char const* prematurely = "connection prematurely closed by client";

int32_t connectTimeout(Address const& address) {
    int32_t timeout = address.option("connectTimeout", 5);
    // a negative time-out would make every connect wait without limit
    return timeout < 0 ? 5 : timeout;
}

} // namespace

TcpConnection::TcpConnection(TcpHandler* handler, Address const& address)
    : _handler(handler), _hostname(address.hostname()),
      _state(new TcpResolver(static_cast<TcpParent*>(this), address.hostname(), address.port(), address.secure(),
                             connectTimeout(address), ConnectionOrder(address.option("connectionOrder")))),
      _connection(new Connection(static_cast<ConnectionHandler*>(this), address.login(), address.vhost())) {
    _handler->onAttached(this);
}

TcpConnection::~TcpConnection() {
    // the handler stops watching what the current state asked for (the resolver's
    // pipe, or the socket)
    int fd = _state->watched();
    if (fd >= 0 && _handler) _handler->monitor(this, fd, 0);
    _handler = nullptr;
    _connection.reset();
    _state.reset();
    _retired.clear();
}

void TcpConnection::process(int fd, int flags) {
    Monitor monitor(this);
    TcpState* state = _state.get();
    TcpState* result;
    ++_processing;
    try {
        result = state->process(monitor, fd, flags);
    } catch (...) {
        if (monitor.valid()) --_processing;
        throw;
    }
    if (!monitor.valid()) return;
    --_processing;
    if (result && result != state) {
        if (_state.get() == state) {
            replace(std::unique_ptr<TcpState>(result));
        } else {
            // the state was replaced while it ran (an immediate close): its successor
            // is not needed
            delete result;
        }
        if (!monitor.valid()) return;
    }
    if (_processing != 0) return;
    while (!_retired.empty()) {
        std::unique_ptr<TcpState> old = std::move(_retired.back());
        _retired.pop_back();
        old.reset();
        if (!monitor.valid()) return;
    }
}

void TcpConnection::replace(std::unique_ptr<TcpState> state) {
    std::unique_ptr<TcpState> old = std::exchange(_state, std::move(state));
    if (_processing > 0) {
        // the old state's process is still running: it goes when that returns
        _retired.push_back(std::move(old));
        return;
    }
    old.reset();
}

bool TcpConnection::close(bool immediate) {
    if (!immediate) return _connection->close();
    Monitor monitor(this);
    // what the core gathered (acks given inside a callback) still goes out first
    _connection->implementation()->flush();
    if (!monitor.valid()) return true;
    bool open = _connection->fail(prematurely);
    if (!monitor.valid()) return true;
    if (open && _handler) _handler->onError(this, prematurely);
    if (!monitor.valid()) return true;
    onLost(_state.get());
    if (!monitor.valid()) return true;
    replace(std::make_unique<TcpClosed>(static_cast<TcpParent*>(this)));
    return true;
}

void TcpConnection::onProperties(Connection*, Table const& server, Table& client) {
    if (_handler) _handler->onProperties(this, server, client);
}

uint16_t TcpConnection::onNegotiate(Connection*, uint16_t interval) {
    _state->maxframe(_connection->maxFrame());
    return _handler ? _handler->onNegotiate(this, interval) : interval;
}

void TcpConnection::onData(Connection*, char const* buffer, uint64_t size) { _state->send(buffer, size); }

void TcpConnection::onHeartbeat(Connection*) {
    if (_handler) _handler->onHeartbeat(this);
}

void TcpConnection::onBlocked(Connection*, char const* reason) {
    if (_handler) _handler->onBlocked(this, reason);
}

void TcpConnection::onUnblocked(Connection*) {
    if (_handler) _handler->onUnblocked(this);
}

void TcpConnection::onError(Connection*, char const* message) {
    Monitor monitor(this);
    if (_handler) _handler->onError(this, message);
    if (!monitor.valid()) return;
    _state->close();
}

void TcpConnection::onReady(Connection*) {
    if (_handler) _handler->onReady(this);
}

void TcpConnection::onClosed(Connection*) {
    Monitor monitor(this);
    _state->close();
    if (!monitor.valid()) return;
    if (_handler) _handler->onClosed(this);
}

void TcpConnection::onConnected(TcpState*) {
    if (_handler) _handler->onConnected(this);
}

bool TcpConnection::onSecuring(TcpState*, SSL* ssl) { return _handler && _handler->onSecuring(this, ssl); }

bool TcpConnection::onSecured(TcpState*, SSL const* ssl) { return _handler && _handler->onSecured(this, ssl); }

uint64_t TcpConnection::onReceived(TcpState*, Buffer const& buffer) {
    // a closed core (closed by the broker, failed, or stopped by a protocol error)
    // takes nothing more: what still arrives until the socket ends is dropped, so
    // that it is neither parsed again nor piled up in the input block
    if (_connection->implementation()->closed()) return buffer.size();
    return _connection->parse(buffer);
}

void TcpConnection::onIdle(TcpState*, int socket, int flags) {
    if (_handler) _handler->monitor(this, socket, flags);
}

void TcpConnection::onError(TcpState*, char const* message, bool connected) {
    if (!_handler) return;
    Monitor monitor(this);
    bool open = _connection->fail(message);
    if (!monitor.valid()) return;
    if (open) _handler->onError(this, message);
    if (connected || !monitor.valid()) return;
    _handler->onDetached(this);
}

void TcpConnection::onLost(TcpState*) {
    if (!_handler) return;
    Monitor monitor(this);
    _handler->onLost(this);
    if (!monitor.valid()) return;
    _handler->onDetached(this);
}

uint32_t TcpConnection::expected() { return _connection->expected(); }

} // namespace AMQP
