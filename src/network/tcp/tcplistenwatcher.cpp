#include "network/tcp/tcplistenwatcher.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

TcpListenWatcher::TcpListenWatcher(Event::Loop* loop, TcpSocket* socket)
    : TcpWatcher(socket), io_(this, socket->fd(), EV_READ) {
    io_.start(loop->loop());
}

TcpListenWatcher::~TcpListenWatcher() = default;

bool TcpListenWatcher::detach() {
    io_.stop();
    return true;
}

bool TcpListenWatcher::attach(Event::Loop* loop) {
    detach();
    if (!loop) return false;
    io_.start(loop->loop());
    return true;
}

void TcpListenWatcher::onReadable(int fd) {
    (void)fd;
    socket_->reportConnect();
}

} // namespace Tavolen::Network
