#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// queue.declare-ok: the queue's name and counts.
class QueueDeclareOKFrame : public QueueFrame {
    ShortString _name;
    int32_t _messageCount;
    int32_t _consumerCount;

public:
    QueueDeclareOKFrame(uint16_t channel, const std::string &name, int32_t messageCount, int32_t consumerCount);
    explicit QueueDeclareOKFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    int32_t messageCount() const { return _messageCount; }
    int32_t consumerCount() const { return _consumerCount; }

    uint16_t methodID() const override { return 11; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
