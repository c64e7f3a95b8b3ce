/*
 * Answers basic.get when there is no message to hand out, so no content frames follow.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// basic.get-empty: the queue was empty.
class BasicGetEmptyFrame : public BasicFrame {
    // Belongs to the wire layout, though no getter exposes it.
    ShortString _clusterId;

public:
    explicit BasicGetEmptyFrame(uint16_t channel);
    explicit BasicGetEmptyFrame(ReceivedFrame &frame);


    uint16_t methodID() const override { return 72; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
