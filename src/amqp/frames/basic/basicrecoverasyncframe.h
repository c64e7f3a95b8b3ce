/*
 * Asks the broker to deliver unacknowledged messages again, with one flag as its argument.
 */
#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// basic.recover-async (neither built nor handled by the library).
class BasicRecoverAsyncFrame : public BasicFrame {
    BooleanSet _bits;

public:
    BasicRecoverAsyncFrame(uint16_t channel, bool requeue);
    explicit BasicRecoverAsyncFrame(ReceivedFrame &frame);

    bool requeue() const { return _bits.get(0); }

    uint16_t methodID() const override { return 100; }
    // The method has no ok counterpart, so there is nothing to wait for.
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
