#include "amqp/core/connection.h"

#include "amqp/buffers/bytebuffer.h"

namespace AMQP {

uint64_t Connection::parse(char const* data, uint64_t size) {
    return implementation_.parse(ByteBuffer(data, size));
}

} // namespace AMQP
