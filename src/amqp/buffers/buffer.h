#pragma once
#include <cstdint>

namespace AMQP {

// Read-only view of received bytes. No operation checks bounds: readers go
// through BufferCheck (inbuffer.h) for that.
class Buffer {
public:
    virtual ~Buffer() = default;

    // number of bytes
    virtual uint64_t size() const = 0;

    // the byte at a position
    virtual char byte(uint64_t pos) const = 0;

    // pointer to count contiguous bytes beginning at the position
    virtual const char *data(uint64_t pos, uint64_t count) const = 0;

    // copies count bytes beginning at the position to the output; returns the output
    virtual void *copy(uint64_t pos, uint64_t count, void *output) const = 0;
};

} // namespace AMQP
