#pragma once
#include <cstdint>

#include "amqp/tcp/tcpparent.h"

namespace AMQP {

class Monitor;

// readiness flags, the bits of the event loop's read and write events
inline constexpr int readable = 1;
inline constexpr int writable = 2;

// One state of a connection's transport. process returns the state that is current
// afterwards: this one, a new one (the caller owns it), or null when the connection
// was destroyed during the call.
class TcpState {
public:
    explicit TcpState(TcpParent* parent) : _parent(parent) {}
    explicit TcpState(TcpState const* state) : _parent(state->_parent) {}
    TcpState(TcpState const&) = delete;
    TcpState& operator=(TcpState const&) = delete;
    virtual ~TcpState() = default;

    virtual int fileno() const { return -1; }
    virtual uint64_t queued() const { return 0; }
    virtual bool closed() const { return false; }
    virtual TcpState* process(Monitor const& monitor, int fd, int flags) {
        (void)monitor, (void)fd, (void)flags;
        return this;
    }
    virtual void send(char const* buffer, uint64_t size) { (void)buffer, (void)size; }
    virtual void close() {}
    virtual void maxframe(uint64_t size) { (void)size; }

    // the descriptor that the connection's handler watches for this state (the
    // resolver's pipe while resolving), -1 for none
    virtual int watched() const { return fileno(); }

protected:
    TcpParent* _parent;
};

// A state that may own a socket. Handing the socket over leaves -1 behind; a state
// that still owns one when it goes stops the watch, closes it and reports the loss.
class TcpExtState : public TcpState {
public:
    explicit TcpExtState(TcpParent* parent) : TcpState(parent) {}
    explicit TcpExtState(TcpExtState* state) : TcpState(state), _socket(state->_socket) { state->_socket = -1; }
    ~TcpExtState() override { cleanup(); }

    int fileno() const override { return _socket; }

protected:
    void cleanup();

    int _socket = -1;
};

} // namespace AMQP
