#pragma once
#include <cstdint>

#include "amqp/tcp/openssl.h"

namespace AMQP {

class Buffer;
class TcpState;

// What a transport state reports to its connection.
class TcpParent {
public:
    virtual ~TcpParent() = default;

    virtual void onConnected(TcpState* state) = 0;
    virtual bool onSecuring(TcpState* state, SSL* ssl) = 0;
    virtual bool onSecured(TcpState* state, SSL const* ssl) = 0;
    // returns the number of bytes consumed from the front of the buffer
    virtual uint64_t onReceived(TcpState* state, Buffer const& buffer) = 0;
    // watch the descriptor for the flags (0: stop watching it)
    virtual void onIdle(TcpState* state, int socket, int flags) = 0;
    // connected: the state holds a connected socket whose loss is still to be reported
    virtual void onError(TcpState* state, char const* message, bool connected) = 0;
    virtual void onLost(TcpState* state) = 0;
    // the number of bytes that the connection core needs to make progress
    virtual uint32_t expected() = 0;
};

} // namespace AMQP
