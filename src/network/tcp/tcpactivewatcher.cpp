#include "network/tcp/tcpactivewatcher.h"
#include <cerrno>
#include <new>
#include <sys/socket.h>
#include <sys/uio.h>
#include "network/tcp/tcpconnectwatcher.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

namespace {

// writev that never raises SIGPIPE on a connection the peer has reset
ssize_t sendv(int fd, iovec const* slices, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(slices);
    message.msg_iovlen = std::size_t(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

bool transient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

TcpActiveWatcher::TcpActiveWatcher(Event::Loop* loop, TcpSocket* socket, TcpConnectWatcher* connect)
    : TcpWatcher(socket), io_(this, socket->fd(), EV_READ) {
    if (connect) {
        output_.swap(connect->output());
        if (output_.size()) io_.set(EV_READ | EV_WRITE);
    }
    if (loop) {
        loop_ = loop;
        io_.start(loop->loop());
    }
}

TcpActiveWatcher::~TcpActiveWatcher() = default;

void TcpActiveWatcher::interest(bool write) { io_.set(write ? EV_READ | EV_WRITE : EV_READ); }

bool TcpActiveWatcher::detach() {
    loop_ = nullptr;
    io_.stop();
    return true;
}

bool TcpActiveWatcher::attach(Event::Loop* loop) {
    io_.stop();
    if (io_.fd() != socket_->fd()) {
        // the socket went on with another descriptor of the connection (exchange): a
        // watcher for that one, with the same interest
        int events = io_.events();
        io_.~IoWatcher();
        new (&io_) Event::IoWatcher(this, socket_->fd(), events);
    }
    loop_ = loop;
    if (!loop) return false;
    io_.start(loop->loop());
    return true;
}

bool TcpActiveWatcher::close() {
    if (closing_) return true;
    closing_ = true;
    if (!output_.size()) ::shutdown(socket_->fd(), SHUT_RDWR);
    return true;
}

bool TcpActiveWatcher::tlsStartable() const { return !closing_ && !output_.size(); }

std::size_t TcpActiveWatcher::write(void const* data, std::size_t size, bool buffered) {
    if (closing_) return 0;
    if (output_.size()) {
        // nothing may overtake the pending bytes
        if (!buffered) return 0;
        return output_.append(data, size);
    }
    ssize_t written = ::send(socket_->fd(), data, size, MSG_NOSIGNAL);
    if (written == ssize_t(size)) return size;
    if (written < 0) {
        if (!transient(errno)) return 0;
        written = 0;
    }
    if (!buffered) return std::size_t(written);
    return std::size_t(written) + buffer(static_cast<char const*>(data) + written, size - std::size_t(written));
}

std::size_t TcpActiveWatcher::write(iovec const* slices, int count, bool buffered) {
    if (closing_) return 0;
    if (output_.size()) {
        if (!buffered) return 0;
        return output_.append(slices, count, 0);
    }
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += slices[i].iov_len;
    ssize_t written = count > 0 ? sendv(socket_->fd(), slices, count) : 0;
    if (written < 0) {
        if (!transient(errno)) return 0;
        written = 0;
    }
    if (!buffered || count == 0 || std::size_t(written) >= total) return std::size_t(written);
    return std::size_t(written) + buffer(slices, count, std::size_t(written));
}

std::size_t TcpActiveWatcher::buffer(void const* data, std::size_t size) {
    if (size == 0 || closing_) return 0;
    output_.append(data, size);
    if (!(io_.events() & EV_WRITE)) interest(true);
    return size;
}

std::size_t TcpActiveWatcher::buffer(iovec const* slices, int count, std::size_t skip) {
    if (closing_) return 0;
    std::size_t appended = output_.append(slices, count, skip);
    if (!appended) return 0;
    if (!(io_.events() & EV_WRITE)) interest(true);
    return appended;
}

bool TcpActiveWatcher::wait() {
    if (closing_) return false;
    interest(true);
    return true;
}

void TcpActiveWatcher::report() {
    // a detached socket reports nothing: it may be on its way to another thread's loop
    if (loop_ && input_.size()) socket_->reportData(&input_);
}

bool TcpActiveWatcher::flush() {
    while (output_.size()) {
        iovec slices[10];
        int count = output_.copyto(slices, 10);
        ssize_t written = sendv(socket_->fd(), slices, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        output_.shrink(std::size_t(written));
    }
    return true;
}

void TcpActiveWatcher::onReadable(int fd) {
    // One read into a spill area on the stack, whatever is waiting up to its size, then
    // into the input: no call to ask how much is waiting first. What is left stays
    // readable for the next round (the handler may close or replace this watcher). On
    // the stack, only the pages a read fills are ever touched.
    char spill[65536];
    ssize_t const result = ::read(fd, spill, sizeof spill);
    if (result > 0) {
        input_.append(spill, std::size_t(result));
        socket_->reportData(&input_);
        return;
    }
    if (result < 0 && transient(errno)) return;
    // the peer ended the stream, or the connection failed
    if (closing_ && !output_.size()) socket_->reportClosed();
    else socket_->reportLost();
}

void TcpActiveWatcher::onWritable(int fd) {
    while (output_.size()) {
        iovec slices[10];
        int count = output_.copyto(slices, 10);
        ssize_t written = sendv(fd, slices, count);
        if (written < 0 && transient(errno)) return;
        if (written <= 0) {
            // the read side will tell what went wrong
            interest(false);
            return;
        }
        output_.shrink(std::size_t(written));
    }
    if (io_.events() & EV_WRITE) interest(false);
    if (closing_) {
        // the peer answers with its end of stream, which completes the close
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    socket_->reportWritable();
}

} // namespace Tavolen::Network
