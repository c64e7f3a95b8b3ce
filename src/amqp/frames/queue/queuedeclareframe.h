#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// queue.declare.
class QueueDeclareFrame : public QueueFrame {
    int16_t _reserved;
    ShortString _name;
    BooleanSet _bits;
    Table _arguments;

public:
    QueueDeclareFrame(uint16_t channel, const std::string &name, bool passive, bool durable, bool exclusive, bool autoDelete, bool noWait, const Table &arguments);
    explicit QueueDeclareFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    bool passive() const { return _bits.get(0); }
    bool durable() const { return _bits.get(1); }
    bool exclusive() const { return _bits.get(2); }
    bool autoDelete() const { return _bits.get(3); }
    bool noWait() const { return _bits.get(4); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 10; }
    bool synchronous() const override { return !_bits.get(4); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
