/*
 * Converts each wider value to network byte order in a local and appends its bytes; floating
 * values go through the integer overload of the same width.
 */
#include "amqp/buffers/outbuffer.h"
#include <bit>
#include <endian.h>

namespace AMQP {

void OutBuffer::add(uint16_t value)
{
    // 0x0102 leaves as the bytes 01 02.
    uint16_t v = htobe16(value);
    append(reinterpret_cast<const char *>(&v), sizeof v);
}

void OutBuffer::add(uint32_t value)
{
    uint32_t v = htobe32(value);
    append(reinterpret_cast<const char *>(&v), sizeof v);
}

void OutBuffer::add(uint64_t value)
{
    uint64_t v = htobe64(value);
    append(reinterpret_cast<const char *>(&v), sizeof v);
}

void OutBuffer::add(float value) { add(std::bit_cast<uint32_t>(value)); }

void OutBuffer::add(double value) { add(std::bit_cast<uint64_t>(value)); }

} // namespace AMQP
