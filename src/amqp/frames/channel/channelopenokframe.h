#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// channel.open-ok: the channel is open.
class ChannelOpenOKFrame : public ChannelFrame {
    LongString _channelId;

public:
    explicit ChannelOpenOKFrame(uint16_t channel);
    explicit ChannelOpenOKFrame(ReceivedFrame &frame);


    uint16_t methodID() const override { return 11; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
