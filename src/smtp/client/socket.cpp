#include "smtp/client/socket.h"
#include "events/connection.h"
#include "network/tcp/tcpsocket.h"
#include "web/live/spies.h"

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

void Socket::drain(char const* data, std::size_t size) {
    int count = count_;
    for (int i = 0; i < count; ++i)
        if (pieces_[i].iov_base == nullptr) pieces_[i].iov_base = buffer_.data() + offsets_[i];
    if (size != 0) pieces_[count++] = {const_cast<char*>(data), size};
    if (count == 1) socket_->write(pieces_[0].iov_base, pieces_[0].iov_len);
    else if (count > 1) socket_->write(pieces_, count);
    count_ = 0;
    buffer_.clear();
}

std::size_t Socket::append(char const* data, std::size_t size, bool stable) {
    if (size == 0) return 0;
    if (copy_) copied_.append(data, size);
    bytes_ += size;
    if (size < threshold) {
        // a copy, joined to the buffer range before it when that is the last piece
        if (count_ > 0 && pieces_[count_ - 1].iov_base == nullptr) {
            pieces_[count_ - 1].iov_len += size;
        } else {
            if (count_ == slices) drain();
            pieces_[count_] = {nullptr, size};
            offsets_[count_++] = buffer_.size();
        }
        buffer_.append(data, size);
        // a long run of small pieces goes on in blocks, so a large message is not held twice
        if (buffer_.size() >= 16 * threshold) drain();
        return size;
    }
    direct_ += size;
    // bytes that do not stay go now, behind what was gathered
    if (!stable) {
        drain(data, size);
        return size;
    }
    if (count_ == slices) drain();
    pieces_[count_] = {const_cast<char*>(data), size};
    offsets_[count_++] = 0;
    return size;
}

} // namespace Smtp
