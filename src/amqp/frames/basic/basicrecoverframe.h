/*
 * Asks for unacknowledged messages to be delivered again.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.recover.
class BasicRecoverFrame : public BasicFrame {
    BooleanSet _bits;

public:
    BasicRecoverFrame(uint16_t channel, bool requeue);
    explicit BasicRecoverFrame(ReceivedFrame &frame);

    // False aims at the original recipient; true lets the broker choose another consumer.
    bool requeue() const { return _bits.get(0); }

    uint16_t methodID() const override { return 110; }
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
