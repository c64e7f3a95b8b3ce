#include "amqp/core/copiedbuffer.h"
#include "amqp/frames/frame.h"
#include <cstring>
#include <utility>

namespace AMQP {

CopiedBuffer::CopiedBuffer(const Frame &frame) : _capacity(frame.totalSize()), _buffer(new char[_capacity])
{
    frame.fill(*this);
    if (frame.needsSeparator()) add(uint8_t(0xCE));
}

CopiedBuffer::CopiedBuffer(uint64_t capacity) : _capacity(capacity), _buffer(new char[capacity]) {}

void CopiedBuffer::add(const Frame &frame)
{
    uint64_t needed = _size + frame.totalSize();
    if (needed > _capacity) {
        char *grown = new char[needed];
        if (_size > 0) std::memcpy(grown, _buffer, _size);
        delete[] _buffer;
        _buffer = grown;
        _capacity = needed;
    }
    frame.fill(*this);
    if (frame.needsSeparator()) add(uint8_t(0xCE));
}

CopiedBuffer::CopiedBuffer(CopiedBuffer &&that) noexcept
    : _capacity(std::exchange(that._capacity, 0)), _buffer(std::exchange(that._buffer, nullptr)),
      _size(std::exchange(that._size, 0))
{
}

CopiedBuffer &CopiedBuffer::operator=(CopiedBuffer &&that) noexcept
{
    if (this == &that) return *this;
    delete[] _buffer;
    _capacity = std::exchange(that._capacity, 0);
    _buffer = std::exchange(that._buffer, nullptr);
    _size = std::exchange(that._size, 0);
    return *this;
}

CopiedBuffer::~CopiedBuffer() { delete[] _buffer; }

void CopiedBuffer::append(const char *data, uint64_t size)
{
    // the frame's totalSize counts exactly what fill writes plus the end octet
    if (size == 0) return;
    std::memcpy(_buffer + _size, data, size);
    _size += size;
}

} // namespace AMQP
