#pragma once
#include "amqp/buffers/outbuffer.h"

namespace AMQP {

class Connection;
class ConnectionHandler;
class Frame;

// Sends one frame through the connection handler without heap memory: small
// appends are gathered in a block of 4096 bytes, larger ones are passed on
// directly. Lives only for the duration of one send.
class PassthroughBuffer : public OutBuffer {
public:
    static constexpr uint64_t capacity = 4096;

private:
    char _block[capacity];
    uint64_t _size = 0;
    Connection *_connection;
    ConnectionHandler *_handler;

    void flush();

public:
    // serialises and sends the frame, end octet included; what is left in the
    // block goes out at destruction
    PassthroughBuffer(Connection *connection, ConnectionHandler *handler, const Frame &frame);
    PassthroughBuffer(const PassthroughBuffer &) = delete;
    PassthroughBuffer &operator=(const PassthroughBuffer &) = delete;
    ~PassthroughBuffer() override;

    void append(const char *data, uint64_t size) override;
};

} // namespace AMQP
