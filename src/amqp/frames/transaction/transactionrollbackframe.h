/*
 * Asks the broker to abandon the channel's current transaction, sent as method 30 with no process
 * override.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.rollback.
class TransactionRollbackFrame : public TransactionFrame {
public:
    explicit TransactionRollbackFrame(uint16_t channel);
    explicit TransactionRollbackFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 30; }
};

} // namespace AMQP
