#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// exchange.unbind-ok (method 51).
class ExchangeUnbindOKFrame : public ExchangeFrame {
public:
    explicit ExchangeUnbindOKFrame(uint16_t channel);
    explicit ExchangeUnbindOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 51; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
