/*
 * Answers basic.recover; it has no arguments, so all that it tells is that it has arrived.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// basic.recover-ok.
class BasicRecoverOKFrame : public BasicFrame {
public:
    explicit BasicRecoverOKFrame(uint16_t channel);
    explicit BasicRecoverOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 111; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
