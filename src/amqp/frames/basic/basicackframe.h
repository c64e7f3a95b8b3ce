/*
 * Holds a delivery tag and one flag, either given by the caller or decoded from a received frame.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.ack: sent to acknowledge a delivery, received as a publisher confirm.
class BasicAckFrame : public BasicFrame {
    uint64_t _deliveryTag;
    BooleanSet _bits;

public:
    BasicAckFrame(uint16_t channel, uint64_t deliveryTag, bool multiple);
    explicit BasicAckFrame(ReceivedFrame &frame);

    uint64_t deliveryTag() const { return _deliveryTag; }
    // When set, the tag stands for every outstanding delivery up to and including it.
    bool multiple() const { return _bits.get(0); }

    uint16_t methodID() const override { return 80; }
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
