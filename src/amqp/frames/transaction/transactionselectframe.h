/*
 * Asks the broker to make the channel transactional, sent as method 10 with no process override.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.select.
class TransactionSelectFrame : public TransactionFrame {
public:
    explicit TransactionSelectFrame(uint16_t channel);
    explicit TransactionSelectFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 10; }
};

} // namespace AMQP
