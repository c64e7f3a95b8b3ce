#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// queue.purge.
class QueuePurgeFrame : public QueueFrame {
    int16_t _reserved;
    ShortString _name;
    BooleanSet _bits;

public:
    QueuePurgeFrame(uint16_t channel, const std::string &name, bool noWait);
    explicit QueuePurgeFrame(ReceivedFrame &frame);

    const std::string &name() const { return _name.value(); }
    bool noWait() const { return _bits.get(0); }

    uint16_t methodID() const override { return 30; }
    bool synchronous() const override { return !_bits.get(0); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
