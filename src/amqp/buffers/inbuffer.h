#pragma once
#include <cstdint>

namespace AMQP {

class Buffer;

// Sequential big-endian reader over a Buffer. Every read is bounds-checked:
// reading past the end raises ProtocolException "frame out of range" and
// leaves the position unchanged.
class InBuffer {
protected:
    const Buffer &_buffer;
    uint32_t _position = 0;
    // reads stop here: the end of the buffer, or of what the reader may see of it
    uint64_t _end;

    friend class BufferCheck;

public:
    explicit InBuffer(const Buffer &buffer);
    InBuffer(const InBuffer &) = delete;
    InBuffer &operator=(const InBuffer &) = delete;
    virtual ~InBuffer() = default;

    // bytes read so far
    uint32_t position() const { return _position; }

    // bytes left to read
    uint64_t remaining() const;

    uint8_t nextUint8();
    int8_t nextInt8();
    uint16_t nextUint16();
    int16_t nextInt16();
    uint32_t nextUint32();
    int32_t nextInt32();
    uint64_t nextUint64();
    int64_t nextInt64();

    // floating values travel in network byte order, like the integers
    float nextFloat();
    double nextDouble();

    // pointer to the next count bytes inside the received data (nothing copied;
    // valid as long as the underlying bytes are)
    const char *nextData(uint32_t count);
};

// Scoped guard around one read: checks that count bytes remain before the read
// and advances the reader's position when it ends (also when the read throws).
class BufferCheck {
    InBuffer *_in;
    uint64_t _size;

public:
    BufferCheck(InBuffer *in, uint64_t size);
    BufferCheck(const BufferCheck &) = delete;
    BufferCheck &operator=(const BufferCheck &) = delete;
    virtual ~BufferCheck();
};

} // namespace AMQP
