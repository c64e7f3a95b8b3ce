#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// exchange.declare-ok.
class ExchangeDeclareOKFrame : public ExchangeFrame {
public:
    explicit ExchangeDeclareOKFrame(uint16_t channel);
    explicit ExchangeDeclareOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 11; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
