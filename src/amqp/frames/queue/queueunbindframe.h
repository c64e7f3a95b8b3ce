#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// queue.unbind.
class QueueUnbindFrame : public QueueFrame {
    int16_t _reserved;
    ShortString _queue;
    ShortString _exchange;
    ShortString _routingKey;
    Table _arguments;

public:
    QueueUnbindFrame(uint16_t channel, const std::string &queue, const std::string &exchange, const std::string &routingKey, const Table &arguments);
    explicit QueueUnbindFrame(ReceivedFrame &frame);

    const std::string &queue() const { return _queue.value(); }
    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 50; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
