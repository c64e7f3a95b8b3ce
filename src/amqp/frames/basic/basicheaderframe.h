#pragma once
#include "amqp/frames/headerframe.h"
#include "amqp/fields/metadata.h"

namespace AMQP {

class Envelope;

// The content header of a message: body size and properties.
class BasicHeaderFrame : public HeaderFrame {
    uint16_t _weight = 0;
    uint64_t _bodySize;
    // the properties received with the frame
    MetaData _metadata;
    // the properties of a frame to send: the caller's, which outlive the frame
    const MetaData *_source = nullptr;

public:
    // a frame to send, which refers to the properties (no copy of them)
    BasicHeaderFrame(uint16_t channel, const MetaData &metadata, uint64_t bodySize);
    BasicHeaderFrame(uint16_t channel, const Envelope &envelope);
    // (the content type is read into a string that the thread keeps for the next one)
    explicit BasicHeaderFrame(ReceivedFrame &frame);
    ~BasicHeaderFrame() override;
    BasicHeaderFrame(const BasicHeaderFrame &) = delete;
    BasicHeaderFrame &operator=(const BasicHeaderFrame &) = delete;

    uint64_t bodySize() const { return _bodySize; }
    const MetaData &metaData() const { return _source ? *_source : _metadata; }

    uint16_t classID() const override { return 60; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
