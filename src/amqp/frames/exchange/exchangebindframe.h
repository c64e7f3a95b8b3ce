#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// exchange.bind.
class ExchangeBindFrame : public ExchangeFrame {
    uint16_t _reserved;
    ShortString _destination;
    ShortString _source;
    ShortString _routingKey;
    BooleanSet _bits;
    Table _arguments;

public:
    ExchangeBindFrame(uint16_t channel, const std::string &destination, const std::string &source, const std::string &routingKey, bool noWait, const Table &arguments);
    explicit ExchangeBindFrame(ReceivedFrame &frame);

    const std::string &destination() const { return _destination.value(); }
    const std::string &source() const { return _source.value(); }
    const std::string &routingKey() const { return _routingKey.value(); }
    bool noWait() const { return _bits.get(0); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 30; }
    bool synchronous() const override { return !_bits.get(0); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
