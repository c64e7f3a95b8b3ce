#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// queue.unbind-ok.
class QueueUnbindOKFrame : public QueueFrame {
public:
    explicit QueueUnbindOKFrame(uint16_t channel);
    explicit QueueUnbindOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 51; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
