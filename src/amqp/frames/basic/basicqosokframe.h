/*
 * Answers basic.qos; the method has no arguments, so the class needs neither fields nor its own
 * fill().
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// basic.qos-ok.
class BasicQosOKFrame : public BasicFrame {
public:
    explicit BasicQosOKFrame(uint16_t channel);
    explicit BasicQosOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 11; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
