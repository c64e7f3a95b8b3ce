#include "amqp/fields/message.h"
#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace AMQP {

namespace {
std::atomic<uint64_t> bodyLimit{uint64_t(512) << 20};
}

uint64_t Message::maxBodySize() { return bodyLimit.load(std::memory_order_relaxed); }

void Message::setMaxBodySize(uint64_t size) { bodyLimit.store(size, std::memory_order_relaxed); }

Message::Message(std::string exchange, std::string routingKey)
    : Envelope(nullptr, 0), _exchange(std::move(exchange)), _routingKey(std::move(routingKey))
{
}

Message::~Message() { std::free(_allocated); }

void Message::setBodySize(uint64_t size)
{
    if (size > std::numeric_limits<size_t>::max()) throw std::runtime_error("message is too big for this system");
    uint64_t limit = maxBodySize();
    if (limit != 0 && size > limit)
        throw std::runtime_error("message body of " + std::to_string(size) + " bytes exceeds the limit of " +
                                 std::to_string(limit) + " bytes");
    // a new size starts the body again: storage sized for an earlier announcement
    // is never filled past its end
    std::free(_allocated);
    _allocated = nullptr;
    _body = nullptr;
    _filled = 0;
    _bodySize = size;
}

bool Message::append(const char *data, uint64_t size)
{
    if (_allocated) {
        uint64_t count = std::min(size, _bodySize - _filled);
        if (count > 0) std::memcpy(_allocated + _filled, data, count);
        _filled += count;
    } else if (size >= _bodySize) {
        _body = data;
        _filled = _bodySize;
    } else {
        _allocated = static_cast<char *>(std::malloc(_bodySize));
        if (!_allocated)
            throw std::runtime_error("message body of " + std::to_string(_bodySize) +
                                     " bytes could not be allocated");
        _body = _allocated;
        if (size > 0) std::memcpy(_allocated, data, size);
        _filled = size;
    }
    return _filled >= _bodySize;
}

} // namespace AMQP
