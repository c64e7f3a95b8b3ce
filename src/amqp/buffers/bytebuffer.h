/*
 * Presents a pointer and a length as a Buffer without copying; reads go straight to the wrapped
 * memory, so it must outlive this object and the pointers obtained from data().
 */
#pragma once
#include "amqp/buffers/buffer.h"
#include <cstring>
#include <utility>

namespace AMQP {

// A Buffer over bytes that it does not own.
class ByteBuffer : public Buffer {
protected:
    const char *_data;
    uint64_t _size;

public:
    ByteBuffer(const char *data, uint64_t size) : _data(data), _size(size) {}
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // Leaves the source an empty view, null with size 0.
    ByteBuffer(ByteBuffer &&that) noexcept : _data(that._data), _size(that._size)
    {
        that._data = nullptr;
        that._size = 0;
    }

    ByteBuffer &operator=(ByteBuffer &&that) noexcept
    {
        if (this == &that) return *this;
        _data = std::exchange(that._data, nullptr);
        _size = std::exchange(that._size, 0);
        return *this;
    }

    ~ByteBuffer() override = default;

    uint64_t size() const override { return _size; }
    char byte(uint64_t pos) const override { return _data[pos]; }
    const char *data(uint64_t pos, uint64_t) const override { return _data + pos; }
    void *copy(uint64_t pos, uint64_t count, void *output) const override
    {
        // An emptied view holds null, which memcpy must not receive even for zero bytes.
        if (count > 0) std::memcpy(output, _data + pos, count);
        return output;
    }
};

} // namespace AMQP
