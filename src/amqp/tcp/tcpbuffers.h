#pragma once
// Output waiting for the socket, the input block of a connected state, the pipe of
// the resolver and a zero-time readiness test.
#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "amqp/buffers/bytebuffer.h"
#include "amqp/tcp/openssl.h"

namespace AMQP {

class TcpOutBuffer {
public:
    TcpOutBuffer() = default;
    TcpOutBuffer(TcpOutBuffer&& that) noexcept;
    TcpOutBuffer& operator=(TcpOutBuffer&& that) noexcept;
    TcpOutBuffer(TcpOutBuffer const&) = delete;
    TcpOutBuffer& operator=(TcpOutBuffer const&) = delete;
    virtual ~TcpOutBuffer() = default;

    void add(char const* bytes, uint64_t count);
    uint64_t size() const { return _size; }
    explicit operator bool() const { return _size != 0; }
    void shrink(uint64_t count);
    size_t fill(iovec* entries, size_t capacity) const;

    // writes as much as the socket takes; the bytes written, or the failed result
    int64_t sendto(int socket);
    // one TLS write of at most the first block; SSL_write's result
    int64_t sendto(SSL* ssl);

private:
    std::deque<std::vector<char>> _blocks;
    uint64_t _skip = 0;
    uint64_t _size = 0;
};

// The input block; its filled part (the buffer's size) is always at its front. A
// read takes as much as the socket has and the block can hold, so that one read
// (and one wake-up) brings in many frames; the core consumes the whole frames at
// the front, and the rest of a frame moves to the front to wait for more.
class TcpInBuffer : public ByteBuffer {
public:
    explicit TcpInBuffer(uint64_t size);
    TcpInBuffer(TcpInBuffer&& that) noexcept;
    TcpInBuffer& operator=(TcpInBuffer&& that) noexcept;
    ~TcpInBuffer() override;

    // resizes the block, keeping what it holds (never below the filled part);
    // false when no memory is left
    bool reallocate(uint64_t size);
    uint64_t capacity() const { return _capacity; }

    // reads into the free part of the block; the block grows only when the core
    // expects more than it holds (a frame larger than the block). read's result;
    // -1 with errno ENOMEM when the block cannot grow, -1 with errno ENOBUFS when
    // the block is full and the core expects nothing more (it took none of it)
    int64_t receivefrom(int socket, uint32_t expected);
    int64_t receivefrom(SSL* ssl, uint32_t expected);

    // drops the first count bytes (those the core consumed)
    void shrink(uint64_t count);

private:
    // room for the next read, or false with errno set
    bool prepare(uint32_t expected, uint64_t& room);

    uint64_t _capacity = 0;
};

class Pipe {
public:
    // throws std::runtime_error with the system's text
    Pipe();
    Pipe(Pipe const&) = delete;
    Pipe& operator=(Pipe const&) = delete;
    virtual ~Pipe();

    int in() const { return _fds[0]; }
    // one wake-up byte; true when it was written
    bool notify();

private:
    int _fds[2] = {-1, -1};
};

class Poll {
public:
    explicit Poll(int fd);
    virtual ~Poll() = default;

    bool readable();
    bool writable();

private:
    bool wait(short events);
    struct {
        int fd;
        short events;
        short revents;
    } _fd;
};

} // namespace AMQP
