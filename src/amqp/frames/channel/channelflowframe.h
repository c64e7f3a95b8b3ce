/*
 * Asks the other side to stop or restart sending content; channel.flow-ok is the reply.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// channel.flow: pause or resume the broker's deliveries.
class ChannelFlowFrame : public ChannelFrame {
    BooleanSet _bits;

public:
    ChannelFlowFrame(uint16_t channel, bool active);
    explicit ChannelFlowFrame(ReceivedFrame &frame);

    // True resumes the flow, false pauses it.
    bool active() const { return _bits.get(0); }

    uint16_t methodID() const override { return 20; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
