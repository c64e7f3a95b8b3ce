#pragma once
#include "amqp/buffers/outbuffer.h"

namespace AMQP {

class Frame;

// One serialised frame in a heap block of its own, so that it can wait in a queue.
class CopiedBuffer : public OutBuffer {
    uint64_t _capacity = 0;
    char *_buffer = nullptr;
    uint64_t _size = 0;

public:
    // serialises the frame, end octet included; throws std::bad_alloc when the
    // block cannot be allocated
    explicit CopiedBuffer(const Frame &frame);
    // an empty block for several frames (add) of this many bytes in all
    explicit CopiedBuffer(uint64_t capacity);
    // serialises one more frame behind those held, growing the block when needed
    void add(const Frame &frame);
    CopiedBuffer(const CopiedBuffer &) = delete;
    CopiedBuffer &operator=(const CopiedBuffer &) = delete;
    CopiedBuffer(CopiedBuffer &&that) noexcept;
    CopiedBuffer &operator=(CopiedBuffer &&that) noexcept;
    ~CopiedBuffer() override;

    void append(const char *data, uint64_t size) override;
    using OutBuffer::add;

    const char *data() const { return _buffer; }
    uint64_t size() const { return _size; }
};

} // namespace AMQP
