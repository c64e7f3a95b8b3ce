#include "smtp/socket.h"
#include "events/connection.h"
#include "network/tcpsocket.h"
#include "web/spies.h"

namespace Smtp {

namespace {

// the buffer of the thread's content chains, empty while a chain holds it
thread_local std::string spare;

} // namespace

Socket::Socket(Tavolen::Network::TcpSocket* socket, Web::Spies* spies)
    : socket_(socket), spies_(spies), copy_(spies != nullptr && spies->wantmime()), buffer_(std::move(spare)) {
    buffer_.clear();
    buffer_.reserve(threshold);
}

Socket::~Socket() {
    drain();
    if (copy_) spies_->mime(Events::Sent(copied_));
    // a buffer no larger than a drain leaves it goes back to the thread
    if (buffer_.capacity() <= 32 * threshold && buffer_.capacity() > spare.capacity()) spare = std::move(buffer_);
}

void Socket::drain() {
    if (buffer_.empty()) return;
    socket_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

std::size_t Socket::append(char const* data, std::size_t size, bool stable) {
    (void)stable;
    if (copy_) copied_.append(data, size);
    if (size < threshold) {
        buffer_.append(data, size);
        // a long run of small pieces goes on in blocks, so a large message is not held twice
        if (buffer_.size() >= 16 * threshold) drain();
        return size;
    }
    drain();
    socket_->write(data, size);
    direct_ += size;
    return size;
}

} // namespace Smtp
