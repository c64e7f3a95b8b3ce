#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// connection.tune-ok: the limits in use and the heartbeat interval.
class ConnectionTuneOKFrame : public ConnectionFrame {
    uint16_t _channelMax;
    uint32_t _frameMax;
    uint16_t _heartbeat;

public:
    ConnectionTuneOKFrame(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat);
    explicit ConnectionTuneOKFrame(ReceivedFrame &frame);

    uint16_t channelMax() const { return _channelMax; }
    uint32_t frameMax() const { return _frameMax; }
    uint16_t heartbeat() const { return _heartbeat; }

    uint16_t methodID() const override { return 31; }
    bool partOfHandshake() const override { return true; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
