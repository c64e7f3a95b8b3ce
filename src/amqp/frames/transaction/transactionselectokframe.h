/*
 * The broker's answer that the channel is now transactional, method 11; it overrides process so
 * that its arrival is acted on.
 */
#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// tx.select-ok.
class TransactionSelectOKFrame : public TransactionFrame {
public:
    explicit TransactionSelectOKFrame(uint16_t channel);
    explicit TransactionSelectOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 11; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
