/*
 * The broker's answer that a rollback is done, sent as method 31; it overrides process so that its
 * arrival is acted on.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.rollback-ok.
class TransactionRollbackOKFrame : public TransactionFrame {
public:
    explicit TransactionRollbackOKFrame(uint16_t channel);
    explicit TransactionRollbackOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 31; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
