#include "amqp/core/passthroughbuffer.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/frames/frame.h"
#include <cstring>

namespace AMQP {

PassthroughBuffer::PassthroughBuffer(Connection *connection, ConnectionHandler *handler, const Frame &frame)
    : _connection(connection), _handler(handler)
{
    frame.fill(*this);
    if (frame.needsSeparator()) add(uint8_t(0xCE));
}

PassthroughBuffer::~PassthroughBuffer()
{
    if (_size > 0) flush();
}

void PassthroughBuffer::flush()
{
    _handler->onData(_connection, _block, _size);
    _size = 0;
}

void PassthroughBuffer::append(const char *data, uint64_t size)
{
    if (_size > 0 && _size + size > capacity) flush();
    if (size > capacity) return _handler->onData(_connection, data, size);
    if (size == 0) return;
    std::memcpy(_block + _size, data, size);
    _size += size;
}

} // namespace AMQP
