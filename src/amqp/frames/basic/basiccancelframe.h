/*
 * Names the consumer to end by its tag, and tells through a flag whether a reply is wanted.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.cancel.
class BasicCancelFrame : public BasicFrame {
    ShortString _consumerTag;
    BooleanSet _bits;

public:
    BasicCancelFrame(uint16_t channel, const std::string &consumerTag, bool noWait);
    explicit BasicCancelFrame(ReceivedFrame &frame);

    const std::string &consumerTag() const { return _consumerTag.value(); }
    bool noWait() const { return _bits.get(0); }

    uint16_t methodID() const override { return 30; }
    // With no-wait set no basic.cancel-ok comes back, so a sender that waited for one would wait
    // in vain.
    bool synchronous() const override { return !_bits.get(0); }
    void fill(OutBuffer &buffer) const override;
    // from the broker: it has ended the consumer of that tag
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
