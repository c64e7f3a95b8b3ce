#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// confirm.select-ok.
class ConfirmSelectOKFrame : public ConfirmFrame {
public:
    explicit ConfirmSelectOKFrame(uint16_t channel);
    explicit ConfirmSelectOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 11; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
