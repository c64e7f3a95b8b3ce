#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// queue.bind-ok.
class QueueBindOKFrame : public QueueFrame {
public:
    explicit QueueBindOKFrame(uint16_t channel);
    explicit QueueBindOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 21; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
