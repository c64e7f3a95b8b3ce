#pragma once

namespace Tavolen::Network {

class Buffer;
class TcpSocket;

// The callbacks of a TcpSocket; each has an empty default. The end of a
// connection (onFailure, onTimeout, onClosed, onLost) is reported once, when the
// socket is already idle, so the handler may reuse or destroy it right away.
class TcpHandler {
public:
    // a connect failed
    virtual void onFailure(TcpSocket* socket) { (void)socket; }
    // a connect did not finish within its time-out
    virtual void onTimeout(TcpSocket* socket) { (void)socket; }
    // a connect succeeded; the socket is connected
    virtual void onConnected(TcpSocket* socket) { (void)socket; }
    // a close started by this side has completed
    virtual void onClosed(TcpSocket* socket) { (void)socket; }
    // the connection ended without a close from this side
    virtual void onLost(TcpSocket* socket) { (void)socket; }
    // the TLS handshake finished
    virtual void onSecured(TcpSocket* socket) { (void)socket; }
    // bytes arrived: the buffer holds everything not yet consumed; consume from
    // its front with shrink
    virtual void onData(TcpSocket* socket, Buffer* buffer) {
        (void)socket;
        (void)buffer;
    }
    // all buffered output is written, or the socket became writable after wait()
    virtual void onWritable(TcpSocket* socket) { (void)socket; }
    // a listening socket has a connection waiting to be accepted
    virtual void onConnect(TcpSocket* socket) { (void)socket; }
    // the socket object moved: use the new address from now on
    virtual void onMoved(TcpSocket* from, TcpSocket* to) {
        (void)from;
        (void)to;
    }
    virtual ~TcpHandler() = default;
};

} // namespace Tavolen::Network
