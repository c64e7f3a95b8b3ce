#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.blocked: the broker stops taking publishes on the connection (a memory or
// disk alarm), with its reason; sent to clients that announce the capability.
class ConnectionBlockedFrame : public ConnectionFrame {
    ShortString _reason;

public:
    explicit ConnectionBlockedFrame(const std::string &reason);
    explicit ConnectionBlockedFrame(ReceivedFrame &frame);

    const std::string &reason() const { return _reason.value(); }

    uint16_t methodID() const override { return 60; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

// connection.unblocked: the broker takes publishes again.
class ConnectionUnblockedFrame : public ConnectionFrame {
public:
    ConnectionUnblockedFrame();
    explicit ConnectionUnblockedFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 61; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
