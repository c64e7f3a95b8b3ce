#pragma once
#include "amqp/frames/headerframe.h"
#include "amqp/fields/metadata.h"

namespace AMQP {

class Envelope;

// The content header of a message: body size and properties.
class BasicHeaderFrame : public HeaderFrame {
    uint16_t _weight = 0;
    uint64_t _bodySize;
    MetaData _metadata;

public:
    BasicHeaderFrame(uint16_t channel, const MetaData &metadata, uint64_t bodySize);
    BasicHeaderFrame(uint16_t channel, const Envelope &envelope);
    explicit BasicHeaderFrame(ReceivedFrame &frame);

    uint64_t bodySize() const { return _bodySize; }
    const MetaData &metaData() const { return _metadata; }

    uint16_t classID() const override { return 60; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
