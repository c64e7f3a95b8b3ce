/*
 * Asks the broker to start a consumer on a queue, with four flags and a table of extra arguments.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// basic.consume.
class BasicConsumeFrame : public BasicFrame {
    uint16_t _reserved;
    ShortString _queue;
    ShortString _consumerTag;
    // Bits 0 to 3 are no-local, no-ack, exclusive and no-wait; the getters and synchronous() rely
    // on this order.
    BooleanSet _bits;
    Table _arguments;

public:
    BasicConsumeFrame(uint16_t channel, const std::string &queue, const std::string &consumerTag, bool noLocal, bool noAck, bool exclusive, bool noWait, const Table &arguments);
    explicit BasicConsumeFrame(ReceivedFrame &frame);

    const std::string &queue() const { return _queue.value(); }
    const std::string &consumerTag() const { return _consumerTag.value(); }
    bool noLocal() const { return _bits.get(0); }
    bool noAck() const { return _bits.get(1); }
    bool exclusive() const { return _bits.get(2); }
    bool noWait() const { return _bits.get(3); }
    const Table &arguments() const { return _arguments; }

    uint16_t methodID() const override { return 20; }
    // Bit 3 is no-wait: when it is set, no basic.consume-ok follows.
    bool synchronous() const override { return !_bits.get(3); }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
