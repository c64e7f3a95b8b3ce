/*
 * Limits how many unacknowledged messages the broker sends ahead.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.qos: the prefetch count.
class BasicQosFrame : public BasicFrame {
    // A limit in bytes, which the wire layout requires; the sending constructor takes no argument
    // for it.
    int32_t _prefetchSize;
    int16_t _prefetchCount;
    BooleanSet _bits;

public:
    BasicQosFrame(uint16_t channel, int16_t prefetchCount, bool global);
    explicit BasicQosFrame(ReceivedFrame &frame);

    int16_t prefetchCount() const { return _prefetchCount; }
    bool global() const { return _bits.get(0); }

    uint16_t methodID() const override { return 10; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
