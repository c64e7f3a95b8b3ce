#pragma once
#include "amqp/fields/envelope.h"
#include <string>

namespace AMQP {

// A received message: the exchange and routing key it came through, its
// properties and its body. A body that arrives in one piece is used in place;
// one that arrives in several is copied into storage of its final size.
class Message : public Envelope {
    char *_allocated = nullptr;
    std::string _exchange;
    std::string _routingKey;
    uint64_t _filled = 0;

public:
    Message(std::string exchange, std::string routingKey);
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() override;

    const std::string &exchange() const { return _exchange; }
    const std::string &routingKey() const { return _routingKey; }

    // records the body size that the content header announced; throws
    // std::runtime_error, before anything is allocated, when the size is above
    // the limit (maxBodySize) or beyond what this host can address
    void setBodySize(uint64_t size);

    // adds body bytes; returns whether the whole body is present. Bytes beyond
    // the announced size are dropped. Throws std::runtime_error when storage
    // for the body cannot be obtained.
    bool append(const char *data, uint64_t size);

    // the largest body that a received message may announce (bytes; 0 for no
    // limit other than the host's); process-wide, 512 MiB unless changed
    static uint64_t maxBodySize();
    static void setMaxBodySize(uint64_t size);
};

} // namespace AMQP
