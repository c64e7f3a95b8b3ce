#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// exchange.declare.
class ExchangeDeclareFrame : public ExchangeFrame {
    uint16_t _reserved;
    ShortString _name;
    ShortString _exchangeType;
    BooleanSet _bits;
    Table _arguments;

public:
    ExchangeDeclareFrame(uint16_t channel, const std::string &name, const std::string &exchangeType, bool passive, bool durable, bool autoDelete, bool internal, bool noWait, const Table &arguments);
    explicit ExchangeDeclareFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    const std::string &exchangeType() const { return _exchangeType.value(); }
    bool passive() const { return _bits.get(0); }
    bool durable() const { return _bits.get(1); }
    bool autoDelete() const { return _bits.get(2); }
    bool internal() const { return _bits.get(3); }
    bool noWait() const { return _bits.get(4); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 10; }
    bool synchronous() const override { return !_bits.get(4); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
