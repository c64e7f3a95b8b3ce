#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// channel.open.
class ChannelOpenFrame : public ChannelFrame {
    ShortString _outOfBand;

public:
    explicit ChannelOpenFrame(uint16_t channel);
    explicit ChannelOpenFrame(ReceivedFrame &frame);


    uint16_t methodID() const override { return 10; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
