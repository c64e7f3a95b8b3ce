/*
 * Answers basic.consume with the tag that later deliveries will carry; a client that asked with an
 * empty tag learns here which one the broker chose.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.consume-ok: the tag of the new consumer.
class BasicConsumeOKFrame : public BasicFrame {
    ShortString _consumerTag;

public:
    BasicConsumeOKFrame(uint16_t channel, const std::string &consumerTag);
    explicit BasicConsumeOKFrame(ReceivedFrame &frame);

    const std::string &consumerTag() const { return _consumerTag.value(); }

    uint16_t methodID() const override { return 21; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
