/*
 * Answers channel.flow with the state that now applies.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// channel.flow-ok.
class ChannelFlowOKFrame : public ChannelFrame {
    BooleanSet _bits;

public:
    ChannelFlowOKFrame(uint16_t channel, bool active);
    explicit ChannelFlowOKFrame(ReceivedFrame &frame);

    // Repeats the setting of the request: true while content flows, false while it is paused.
    bool active() const { return _bits.get(0); }

    uint16_t methodID() const override { return 21; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
