#pragma once
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"

namespace AMQP {

// confirm.select.
class ConfirmSelectFrame : public ConfirmFrame {
    BooleanSet _bits;

public:
    ConfirmSelectFrame(uint16_t channel, bool noWait);
    explicit ConfirmSelectFrame(ReceivedFrame &frame);

    bool noWait() const { return _bits.get(0); }

    uint16_t methodID() const override { return 10; }
    bool synchronous() const override { return !_bits.get(0); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
