#pragma once
#include "amqp/buffers/buffer.h"

namespace AMQP {

// A view of another buffer that hides its first `skip` bytes. The view does
// not own the underlying buffer; skip must not exceed its size.
class ReducedBuffer : public Buffer {
    const Buffer &_buffer;
    uint64_t _skip;

public:
    ReducedBuffer(const Buffer &buffer, uint64_t skip) : _buffer(buffer), _skip(skip) {}

    uint64_t size() const override { return _buffer.size() - _skip; }
    char byte(uint64_t pos) const override { return _buffer.byte(pos + _skip); }
    const char *data(uint64_t pos, uint64_t count) const override { return _buffer.data(pos + _skip, count); }
    void *copy(uint64_t pos, uint64_t count, void *output) const override
    {
        return _buffer.copy(pos + _skip, count, output);
    }
};

} // namespace AMQP
