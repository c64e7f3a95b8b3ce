/*
 * Answers basic.cancel and repeats the consumer tag, so that the reply can be matched to its
 * consumer.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.cancel-ok.
class BasicCancelOKFrame : public BasicFrame {
    ShortString _consumerTag;

public:
    BasicCancelOKFrame(uint16_t channel, const std::string &consumerTag);
    explicit BasicCancelOKFrame(ReceivedFrame &frame);

    // Refers into this frame; copy it to keep it longer.
    const std::string &consumerTag() const { return _consumerTag.value(); }

    uint16_t methodID() const override { return 31; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
