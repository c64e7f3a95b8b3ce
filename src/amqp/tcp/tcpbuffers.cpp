/*
 * Holds bytes on their way between the core and the socket. TcpOutBuffer queues each added piece
 * as a block and drops written bytes from the front: _skip counts what is gone of the first block,
 * _size what is unsent in all of them. TcpInBuffer has one malloc block, in which a read appends
 * after the filled part and shrink removes what the core consumed. Pipe and Poll wrap a wake-up
 * pipe and a poll that returns at once.
 */
#include "amqp/tcp/tcpbuffers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace AMQP {

TcpOutBuffer::TcpOutBuffer(TcpOutBuffer&& that) noexcept
    : _blocks(std::move(that._blocks)), _skip(std::exchange(that._skip, 0)), _size(std::exchange(that._size, 0)) {
    that._blocks.clear();
}

TcpOutBuffer& TcpOutBuffer::operator=(TcpOutBuffer&& that) noexcept {
    if (this == &that) return *this;
    _blocks = std::move(that._blocks);
    that._blocks.clear();
    _skip = std::exchange(that._skip, 0);
    _size = std::exchange(that._size, 0);
    return *this;
}

void TcpOutBuffer::add(char const* bytes, uint64_t count) {
    if (count == 0) return;
    _blocks.emplace_back(bytes, bytes + count);
    _size += count;
}

// With blocks of 5 and 10 bytes and _skip at 2, a count of 6 uses up the 3 bytes left in the first
// block and sets _skip to 3 in the second; _size falls from 13 to 7.
void TcpOutBuffer::shrink(uint64_t count) {
    if (count >= _size) {
        _blocks.clear();
        _skip = _size = 0;
        return;
    }
    while (count != 0) {
        uint64_t rest = _blocks.front().size() - _skip;
        if (count < rest) {
            _skip += count;
            _size -= count;
            return;
        }
        _size -= rest;
        _skip = 0;
        _blocks.pop_front();
        count -= rest;
    }
}

size_t TcpOutBuffer::fill(iovec* entries, size_t capacity) const {
    size_t filled = 0;
    for (auto const& block : _blocks) {
        if (filled == capacity) break;
        uint64_t skip = filled == 0 ? _skip : 0;
        entries[filled].iov_base = const_cast<char*>(block.data() + skip);
        entries[filled].iov_len = block.size() - skip;
        ++filled;
    }
    return filled;
}

int64_t TcpOutBuffer::sendto(int socket) {
    int64_t total = 0;
    while (_size != 0) {
        iovec entries[64];
        msghdr header{};
        header.msg_iov = entries;
        header.msg_iovlen = fill(entries, 64);
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        ssize_t result = sendmsg(socket, &header, MSG_NOSIGNAL);
        // After some progress the total is returned rather than the failure, since those bytes
        // have already left the queue.
        if (result <= 0) return total > 0 ? total : result;
        shrink(static_cast<uint64_t>(result));
        total += result;
    }
    return total;
}

int64_t TcpOutBuffer::sendto(SSL* ssl) {
    iovec entry;
    if (fill(&entry, 1) == 0) return 0;
    OpenSSL::ERR_clear_error();
    int result = OpenSSL::SSL_write(ssl, entry.iov_base, static_cast<int>(entry.iov_len));
    // A failed write drops nothing: the block has to stay whole for the retry.
    if (result > 0) shrink(static_cast<uint64_t>(result));
    return result;
}

// the memory is taken in the body: passed to the base as a pointer to constant bytes, the
// compiler took the fresh memory for read there (a false "may be used uninitialized")
TcpInBuffer::TcpInBuffer(uint64_t size) : ByteBuffer(nullptr, 0) {
    _data = static_cast<char*>(std::malloc(size));
    if (!_data && size != 0) throw std::bad_alloc();
    _capacity = size;
}

TcpInBuffer::TcpInBuffer(TcpInBuffer&& that) noexcept
    : ByteBuffer(std::move(that)), _capacity(std::exchange(that._capacity, 0)) {}

TcpInBuffer& TcpInBuffer::operator=(TcpInBuffer&& that) noexcept {
    if (this == &that) return *this;
    // The base assignment replaces _data, so the old block is freed before it; the check above
    // keeps a self-assignment from freeing the block it should keep.
    std::free(const_cast<char*>(_data));
    ByteBuffer::operator=(std::move(that));
    _capacity = std::exchange(that._capacity, 0);
    return *this;
}

TcpInBuffer::~TcpInBuffer() { std::free(const_cast<char*>(_data)); }

bool TcpInBuffer::reallocate(uint64_t size) {
    size = std::max<uint64_t>(size, _size);
    if (size == _capacity) return true;
    // realloc with size 0 may free the block and return null, which would pass for a failure that
    // left the block in place.
    if (size == 0) size = 1;
    void* block = std::realloc(const_cast<char*>(_data), size);
    if (!block) return false;
    _data = static_cast<char*>(block);
    _capacity = size;
    return true;
}

bool TcpInBuffer::prepare(uint32_t expected, uint64_t& room) {
    // the block holds at least the frame that the core waits for (with no frame
    // limit negotiated that may be more than the 4096 bytes it starts with)
    if (expected > _capacity && !reallocate(expected)) {
        errno = ENOMEM;
        return false;
    }
    room = _capacity - _size;
    // A read into no room would return 0, which looks like the end of the stream; a full block is
    // therefore an error of its own.
    if (room == 0) {
        errno = ENOBUFS;
        return false;
    }
    return true;
}

void TcpInBuffer::shrink(uint64_t count) {
    count = std::min<uint64_t>(count, _size);
    _size -= count;
    // The two ranges can overlap, hence memmove: dropping 10 of 100 bytes moves the other 90 down
    // by 10.
    if (count != 0 && _size != 0) std::memmove(const_cast<char*>(_data), _data + count, _size);
}

int64_t TcpInBuffer::receivefrom(int socket, uint32_t expected) {
    uint64_t room;
    if (!prepare(expected, room)) return -1;
    ssize_t result = read(socket, const_cast<char*>(_data) + _size, room);
    if (result > 0) _size += static_cast<uint64_t>(result);
    return result;
}

int64_t TcpInBuffer::receivefrom(SSL* ssl, uint32_t expected) {
    uint64_t room;
    if (!prepare(expected, room)) return -1;
    int count = static_cast<int>(std::min<uint64_t>(room, 0x7fffffff));
    int result = OpenSSL::SSL_read(ssl, const_cast<char*>(_data) + _size, count);
    if (result > 0) _size += static_cast<uint64_t>(result);
    return result;
}

Pipe::Pipe() {
    if (pipe2(_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
}

Pipe::~Pipe() {
    ::close(_fds[0]);
    ::close(_fds[1]);
}

bool Pipe::notify() {
    char byte = 0;
    return write(_fds[1], &byte, 1) == 1;
}

Poll::Poll(int fd) : _fd{fd, 0, 0} {}

// poll also reports POLLERR and POLLHUP unasked, so a broken socket counts as ready and the next
// read or write meets the error.
bool Poll::wait(short events) {
    pollfd entry{_fd.fd, events, 0};
    int result = poll(&entry, 1, 0);
    _fd.events = events;
    _fd.revents = entry.revents;
    return result > 0;
}

bool Poll::readable() { return wait(POLLIN); }
bool Poll::writable() { return wait(POLLOUT); }

} // namespace AMQP
