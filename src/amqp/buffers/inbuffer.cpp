/*
 * Decodes big-endian values in sequence from a Buffer. Each read runs under a BufferCheck, which
 * tests the range first and moves the position only when the scope ends, so the return expression
 * still sees the old position. Wider signed reads and floating ones reuse the unsigned reads and
 * inherit their check.
 */
#include "amqp/buffers/inbuffer.h"
#include "amqp/buffers/buffer.h"
#include "amqp/buffers/exception.h"
#include <bit>
#include <cstring>
#include <endian.h>

namespace AMQP {

// Subtracting avoids the overflow that position + size could hit. With end 10 and position 8, a
// size of 4 exceeds the 2 left and throws; the destructor then never runs, so the position stays
// 8.
BufferCheck::BufferCheck(InBuffer *in, uint64_t size) : _in(in), _size(size)
{
    // 64-bit arithmetic: the position never exceeds the end
    if (size > in->_end - in->_position) throw ProtocolException("frame out of range");
}

BufferCheck::~BufferCheck() { _in->_position += static_cast<uint32_t>(_size); }

InBuffer::InBuffer(const Buffer &buffer) : _buffer(buffer), _end(buffer.size()) {}

uint64_t InBuffer::remaining() const { return _end - _position; }

namespace {

template <typename T>
T load(const Buffer &buffer, uint32_t position)
{
    // Copied into a local because the position may not be aligned for T.
    T value;
    buffer.copy(position, sizeof(T), &value);
    return value;
}

} // namespace

uint8_t InBuffer::nextUint8()
{
    BufferCheck check(this, 1);
    return static_cast<uint8_t>(_buffer.byte(_position));
}

int8_t InBuffer::nextInt8()
{
    BufferCheck check(this, 1);
    return static_cast<int8_t>(_buffer.byte(_position));
}

uint16_t InBuffer::nextUint16()
{
    BufferCheck check(this, 2);
    return be16toh(load<uint16_t>(_buffer, _position));
}

int16_t InBuffer::nextInt16() { return static_cast<int16_t>(nextUint16()); }

uint32_t InBuffer::nextUint32()
{
    BufferCheck check(this, 4);
    return be32toh(load<uint32_t>(_buffer, _position));
}

int32_t InBuffer::nextInt32() { return static_cast<int32_t>(nextUint32()); }

uint64_t InBuffer::nextUint64()
{
    BufferCheck check(this, 8);
    return be64toh(load<uint64_t>(_buffer, _position));
}

int64_t InBuffer::nextInt64() { return static_cast<int64_t>(nextUint64()); }

float InBuffer::nextFloat() { return std::bit_cast<float>(nextUint32()); }

double InBuffer::nextDouble() { return std::bit_cast<double>(nextUint64()); }

const char *InBuffer::nextData(uint32_t count)
{
    BufferCheck check(this, count);
    return _buffer.data(_position, count);
}

} // namespace AMQP
