#pragma once
#include "amqp/frames/extframe.h"

namespace AMQP {

// Base of content header frames: the class id, then what the class defines.
class HeaderFrame : public ExtFrame {
protected:
    // size: after the class id, which adds 2
    HeaderFrame(uint16_t channel, uint32_t size) : ExtFrame(channel, size + 2) {}
    // the decoder has read the class id already
    explicit HeaderFrame(const ReceivedFrame &frame) : ExtFrame(frame) {}

public:
    uint8_t type() const override { return 2; }
    void fill(OutBuffer &buffer) const override;

    virtual uint16_t classID() const = 0;
};

} // namespace AMQP
