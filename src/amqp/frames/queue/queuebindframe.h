#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// queue.bind.
class QueueBindFrame : public QueueFrame {
    uint16_t _reserved;
    ShortString _queue;
    ShortString _exchange;
    ShortString _routingKey;
    BooleanSet _bits;
    Table _arguments;

public:
    QueueBindFrame(uint16_t channel, const std::string &queue, const std::string &exchange, const std::string &routingKey, bool noWait, const Table &arguments);
    explicit QueueBindFrame(ReceivedFrame &frame);

    const std::string &queue() const { return _queue.value(); }
    const std::string &exchange() const { return _exchange.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }
    bool noWait() const { return _bits.get(0); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 20; }
    bool synchronous() const override { return !_bits.get(0); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
