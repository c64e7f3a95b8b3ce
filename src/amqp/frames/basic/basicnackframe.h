/*
 * Refuses one delivery or a whole run of them, and says what should become of the messages.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.nack: sent to reject deliveries, received as a negative publisher confirm.
class BasicNackFrame : public BasicFrame {
    uint64_t _deliveryTag;
    // Bit 0 is multiple and bit 1 is requeue, so requeue alone gives the octet 2 on the wire.
    BooleanSet _bits;

public:
    BasicNackFrame(uint16_t channel, uint64_t deliveryTag, bool multiple, bool requeue);
    explicit BasicNackFrame(ReceivedFrame &frame);

    uint64_t deliveryTag() const { return _deliveryTag; }
    bool multiple() const { return _bits.get(0); }
    bool requeue() const { return _bits.get(1); }

    uint16_t methodID() const override { return 120; }
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
