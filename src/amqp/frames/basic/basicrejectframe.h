/*
 * Refuses exactly one delivery; unlike basic.nack it has no flag for several.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.reject.
class BasicRejectFrame : public BasicFrame {
    int64_t _deliveryTag;
    BooleanSet _bits;

public:
    BasicRejectFrame(uint16_t channel, int64_t deliveryTag, bool requeue);
    explicit BasicRejectFrame(ReceivedFrame &frame);

    int64_t deliveryTag() const { return _deliveryTag; }
    // True asks for the message to be queued again, false for it to be discarded or dead-lettered.
    bool requeue() const { return _bits.get(0); }

    uint16_t methodID() const override { return 90; }
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
