#pragma once
#include <cstdint>
#include <string>

namespace AMQP {

// Byte sink that frames and field values serialise themselves into. Every add
// helper calls append exactly once; integers and floating values are written
// in network byte order.
class OutBuffer {
public:
    virtual void append(const char *data, uint64_t size) = 0;
    virtual ~OutBuffer() = default;

    void add(const char *data, uint32_t size) { append(data, size); }
    // the bytes of the text, without a length prefix
    void add(const std::string &text) { append(text.data(), text.size()); }
    void add(uint8_t value) { append(reinterpret_cast<const char *>(&value), 1); }
    void add(int8_t value) { append(reinterpret_cast<const char *>(&value), 1); }
    void add(uint16_t value);
    void add(int16_t value) { add(static_cast<uint16_t>(value)); }
    void add(uint32_t value);
    void add(int32_t value) { add(static_cast<uint32_t>(value)); }
    void add(uint64_t value);
    void add(int64_t value) { add(static_cast<uint64_t>(value)); }
    void add(float value);
    void add(double value);
};

} // namespace AMQP
