/*
 * Confirms channel.close; it has no arguments, and after it the channel number may be used again.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// channel.close-ok, sent by either side.
class ChannelCloseOKFrame : public ChannelFrame {
public:
    explicit ChannelCloseOKFrame(uint16_t channel);
    explicit ChannelCloseOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 41; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
