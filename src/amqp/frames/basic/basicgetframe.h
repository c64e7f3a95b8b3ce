/*
 * Asks for a single message from a queue; the reply is either basic.get-ok or basic.get-empty.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.get.
class BasicGetFrame : public BasicFrame {
    uint16_t _reserved;
    ShortString _queue;
    BooleanSet _bits;

public:
    BasicGetFrame(uint16_t channel, const std::string &queue, bool noAck);
    explicit BasicGetFrame(ReceivedFrame &frame);

    const std::string &queue() const { return _queue.value(); }
    // When set, the broker expects no basic.ack for the message.
    bool noAck() const { return _bits.get(0); }

    uint16_t methodID() const override { return 70; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
