#pragma once
#include "amqp/frames/frame.h"

namespace AMQP {

class ReceivedFrame;

// A frame with the 7-octet frame header: type, channel and payload size.
class ExtFrame : public Frame {
    uint16_t _channel;
    uint32_t _size;

protected:
    ExtFrame(uint16_t channel, uint32_t size) : _channel(channel), _size(size) {}
    explicit ExtFrame(const ReceivedFrame &frame);

public:
    static constexpr uint32_t headerSize() { return 7; }
    static constexpr uint32_t trailerSize() { return 1; }

    uint16_t channel() const { return _channel; }
    uint32_t payloadSize() const { return _size; }

    uint32_t totalSize() const override { return _size + headerSize() + trailerSize(); }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;

    // the frame-type octet
    virtual uint8_t type() const = 0;
};

} // namespace AMQP
