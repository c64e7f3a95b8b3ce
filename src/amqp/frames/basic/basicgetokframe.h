/*
 * Answers basic.get with the facts about one message, whose content header and body come in the
 * frames after it.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.get-ok: a message follows.
class BasicGetOKFrame : public BasicFrame {
    // The value to hand back in basic.ack, basic.nack or basic.reject, valid on the same channel
    // only.
    uint64_t _deliveryTag;
    BooleanSet _bits;
    ShortString _exchange;
    ShortString _routingKey;
    // How many messages are still in the queue, without this one.
    uint32_t _messageCount;

public:
    BasicGetOKFrame(uint16_t channel, uint64_t deliveryTag, bool redelivered, const std::string &exchange, const std::string &routingKey, uint32_t messageCount);
    explicit BasicGetOKFrame(ReceivedFrame &frame);

    uint64_t deliveryTag() const { return _deliveryTag; }
    bool redelivered() const { return _bits.get(0); }
    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }
    uint32_t messageCount() const { return _messageCount; }

    uint16_t methodID() const override { return 71; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
