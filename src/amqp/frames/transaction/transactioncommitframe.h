#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.commit.
class TransactionCommitFrame : public TransactionFrame {
public:
    explicit TransactionCommitFrame(uint16_t channel);
    explicit TransactionCommitFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 20; }
};

} // namespace AMQP
