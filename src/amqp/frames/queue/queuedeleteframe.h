#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// queue.delete.
class QueueDeleteFrame : public QueueFrame {
    int16_t _reserved;
    ShortString _name;
    BooleanSet _bits;

public:
    QueueDeleteFrame(uint16_t channel, const std::string &name, bool ifUnused, bool ifEmpty, bool noWait);
    explicit QueueDeleteFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    bool ifUnused() const { return _bits.get(0); }
    bool ifEmpty() const { return _bits.get(1); }
    bool noWait() const { return _bits.get(2); }

    uint16_t methodID() const override { return 40; }
    bool synchronous() const override { return !_bits.get(2); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
