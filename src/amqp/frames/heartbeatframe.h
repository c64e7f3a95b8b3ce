#pragma once
#include "amqp/frames/extframe.h"

namespace AMQP {

// The empty frame that keeps an idle connection alive; channel 0.
class HeartbeatFrame : public ExtFrame {
public:
    HeartbeatFrame() : ExtFrame(0, 0) {}
    explicit HeartbeatFrame(const ReceivedFrame &frame) : ExtFrame(frame) {}

    uint8_t type() const override { return 8; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
