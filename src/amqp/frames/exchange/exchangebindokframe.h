#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// exchange.bind-ok.
class ExchangeBindOKFrame : public ExchangeFrame {
public:
    explicit ExchangeBindOKFrame(uint16_t channel);
    explicit ExchangeBindOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 31; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
