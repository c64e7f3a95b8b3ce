#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// connection.tune: the broker's limits and heartbeat proposal.
class ConnectionTuneFrame : public ConnectionFrame {
    uint16_t _channelMax;
    uint32_t _frameMax;
    uint16_t _heartbeat;

public:
    ConnectionTuneFrame(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat);
    explicit ConnectionTuneFrame(ReceivedFrame &frame);

    uint16_t channelMax() const { return _channelMax; }
    uint32_t frameMax() const { return _frameMax; }
    uint16_t heartbeat() const { return _heartbeat; }

    uint16_t methodID() const override { return 30; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
