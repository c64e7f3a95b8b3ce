/*
 * Opens the sending of a message by naming its exchange and routing key; the content itself
 * travels in later frames.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.publish; the content header and body frames follow.
class BasicPublishFrame : public BasicFrame {
    int16_t _reserved;
    ShortString _exchange;
    ShortString _routingKey;
    // Bit 0 is mandatory, bit 1 immediate.
    BooleanSet _bits;

public:
    BasicPublishFrame(uint16_t channel, const std::string &exchange, const std::string &routingKey, bool mandatory, bool immediate);
    explicit BasicPublishFrame(ReceivedFrame &frame);

    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }
    bool mandatory() const { return _bits.get(0); }
    bool immediate() const { return _bits.get(1); }

    uint16_t methodID() const override { return 40; }
    // No reply method exists; a message that cannot be routed comes back as basic.return if
    // mandatory was set.
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
