#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// exchange.delete-ok.
class ExchangeDeleteOKFrame : public ExchangeFrame {
public:
    explicit ExchangeDeleteOKFrame(uint16_t channel);
    explicit ExchangeDeleteOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 21; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
