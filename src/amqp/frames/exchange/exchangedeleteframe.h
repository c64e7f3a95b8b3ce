#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// exchange.delete.
class ExchangeDeleteFrame : public ExchangeFrame {
    uint16_t _reserved;
    ShortString _name;
    BooleanSet _bits;

public:
    ExchangeDeleteFrame(uint16_t channel, const std::string &name, bool ifUnused, bool noWait);
    explicit ExchangeDeleteFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    bool ifUnused() const { return _bits.get(0); }
    bool noWait() const { return _bits.get(1); }

    uint16_t methodID() const override { return 20; }
    bool synchronous() const override { return !_bits.get(1); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
