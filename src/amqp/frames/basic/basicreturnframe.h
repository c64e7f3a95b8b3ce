/*
 * Tells why a published message could not be delivered and where it had been sent; the message
 * itself follows in content frames.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.return: the broker hands a published message back.
class BasicReturnFrame : public BasicFrame {
    // A protocol reply code, for example 312 when no queue matched the routing key.
    int16_t _replyCode;
    ShortString _replyText;
    ShortString _exchange;
    ShortString _routingKey;

public:
    BasicReturnFrame(uint16_t channel, int16_t replyCode, const std::string &replyText, const std::string &exchange, const std::string &routingKey);
    explicit BasicReturnFrame(ReceivedFrame &frame);

    int16_t replyCode() const { return _replyCode; }
    const std::string &replyText() const { return _replyText.value(); }
    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }

    uint16_t methodID() const override { return 50; }
    // Arrives unasked, since basic.publish has no reply of its own.
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
