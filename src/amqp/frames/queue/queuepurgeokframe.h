#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// queue.purge-ok: the number of messages purged.
class QueuePurgeOKFrame : public QueueFrame {
    int32_t _messageCount;

public:
    QueuePurgeOKFrame(uint16_t channel, int32_t messageCount);
    explicit QueuePurgeOKFrame(ReceivedFrame &frame);

    int32_t messageCount() const { return _messageCount; }

    uint16_t methodID() const override { return 31; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
