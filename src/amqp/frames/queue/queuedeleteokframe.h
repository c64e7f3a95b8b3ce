#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// queue.delete-ok: the number of messages deleted.
class QueueDeleteOKFrame : public QueueFrame {
    int32_t _messageCount;

public:
    QueueDeleteOKFrame(uint16_t channel, int32_t messageCount);
    explicit QueueDeleteOKFrame(ReceivedFrame &frame);

    int32_t messageCount() const { return _messageCount; }

    uint16_t methodID() const override { return 41; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
