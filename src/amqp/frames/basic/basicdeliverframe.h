#pragma once
#include "amqp/fields/booleanset.h"
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.deliver: the broker starts a message for a consumer.
class BasicDeliverFrame : public BasicFrame {
    ShortString _consumerTag;
    uint64_t _deliveryTag;
    BooleanSet _bits;
    ShortString _exchange;
    ShortString _routingKey;

public:
    // as the broker sends it; the library itself only receives this frame
    BasicDeliverFrame(uint16_t channel, const std::string &consumerTag, uint64_t deliveryTag, bool redelivered,
                      const std::string &exchange, const std::string &routingKey);
    // (the consumer tag is read into a string that the thread keeps for the next one)
    explicit BasicDeliverFrame(ReceivedFrame &frame);
    ~BasicDeliverFrame() override;

    const std::string &consumerTag() const { return _consumerTag.value(); }
    uint64_t deliveryTag() const { return _deliveryTag; }
    bool redelivered() const { return _bits.get(0); }
    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }

    uint16_t methodID() const override { return 60; }
    bool synchronous() const override { return false; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
