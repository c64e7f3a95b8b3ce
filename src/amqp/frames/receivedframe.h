#pragma once
#include "amqp/buffers/inbuffer.h"
#include <cstdint>

namespace AMQP {

class Buffer;
class ConnectionImpl;

// The decoder's view of the frame at the front of the received bytes. The
// constructor reads and checks the frame header; process decodes the payload,
// dispatches it by frame type, class id and method id and lets the frame act
// on the connection. Errors are ProtocolException.
class ReceivedFrame : public InBuffer {
    uint8_t _type = 0;
    uint16_t _channel = 0;
    uint32_t _payloadSize = 0;

    bool processMethodFrame(ConnectionImpl *connection);
    bool processHeaderFrame(ConnectionImpl *connection);
    bool processConnectionFrame(ConnectionImpl *connection);
    bool processChannelFrame(ConnectionImpl *connection);
    bool processExchangeFrame(ConnectionImpl *connection);
    bool processQueueFrame(ConnectionImpl *connection);
    bool processBasicFrame(ConnectionImpl *connection);
    bool processConfirmFrame(ConnectionImpl *connection);
    bool processTransactionFrame(ConnectionImpl *connection);

public:
    // max: the largest frame, header and end octet included; 0 for no limit
    ReceivedFrame(const Buffer &buffer, uint32_t max);
    ~ReceivedFrame() override = default;

    // whether the 7 header octets are present
    bool header() const;
    // whether the whole frame is present
    bool complete() const;
    // octets of the whole frame, header and end octet included
    uint64_t totalSize() const { return uint64_t(_payloadSize) + 8; }

    uint8_t type() const { return _type; }
    uint16_t channel() const { return _channel; }
    uint32_t payloadSize() const { return _payloadSize; }

    // only when complete
    bool process(ConnectionImpl *connection);
};

} // namespace AMQP
