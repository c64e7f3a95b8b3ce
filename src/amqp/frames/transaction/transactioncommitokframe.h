/*
 * The broker's answer to a commit, sent as method 21; it overrides process so that its arrival is
 * acted on.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.commit-ok.
class TransactionCommitOKFrame : public TransactionFrame {
public:
    explicit TransactionCommitOKFrame(uint16_t channel);
    explicit TransactionCommitOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 21; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
