#pragma once
#include "amqp/frames/extframe.h"

namespace AMQP {

// One piece of a message body. The payload is not owned: when received it
// points into the received bytes and is valid only while the frame is processed.
class BodyFrame : public ExtFrame {
    const char *_payload;

public:
    BodyFrame(uint16_t channel, const char *payload, uint32_t size) : ExtFrame(channel, size), _payload(payload) {}
    explicit BodyFrame(ReceivedFrame &frame);

    const char *payload() const { return _payload; }

    uint8_t type() const override { return 3; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
