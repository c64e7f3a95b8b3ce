#include "network/tcp/tcpconnectwatcher.h"
#include <algorithm>
#include <cerrno>
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

TcpConnectWatcher::TcpConnectWatcher(Event::Loop* loop, TcpSocket* socket, double timeout)
    : TcpWatcher(socket), io_(this, socket->fd(), EV_WRITE), timer_(this, timeout) {
    // a connect that completes in the iteration in which the time-out expires
    // is handled as completed
    timer_.priority(-1);
    io_.start(loop->loop());
    timer_.start(loop->loop());
}

TcpConnectWatcher::~TcpConnectWatcher() = default;

bool TcpConnectWatcher::detach() {
    if (timer_.active()) {
        remaining_ = std::max(0.0, timer_.remaining());
        timer_.stop();
    }
    io_.stop();
    return true;
}

bool TcpConnectWatcher::attach(Event::Loop* loop) {
    bool result = detach();
    if (!loop) return false;
    // the time-out continues with what was left
    if (remaining_ >= 0.0) timer_.set(remaining_);
    remaining_ = -1.0;
    timer_.start(loop->loop());
    io_.start(loop->loop());
    return result;
}

bool TcpConnectWatcher::close() {
    if (closing_) return true;
    closing_ = true;
    // completes from the loop
    if (remaining_ >= 0.0) remaining_ = 0.0;
    else timer_.set(0.0);
    return true;
}

std::size_t TcpConnectWatcher::write(void const* data, std::size_t size, bool buffered) {
    (void)buffered;
    return output_.append(data, size);
}

void TcpConnectWatcher::onWritable(int fd) {
    (void)fd;
    if (closing_) return socket_->reportClosed();
    int error = socket_->error();
    if (error == 0) return socket_->reportSuccess();
    errno = error;
    if (error == ETIMEDOUT) return socket_->reportTimeout();
    socket_->reportFailure();
}

void TcpConnectWatcher::onExpired() {
    if (closing_) return socket_->reportClosed();
    if (socket_->connected()) return socket_->reportSuccess();
    errno = ETIMEDOUT;
    socket_->reportTimeout();
}

} // namespace Tavolen::Network
