#pragma once
#include "amqp/frames/frame.h"

namespace AMQP {

// The 8 octets that open a connection: "AMQP", 0, major, minor, revision.
// No frame header and no end octet.
class ProtocolHeaderFrame : public Frame {
    uint8_t _major;
    uint8_t _minor;
    uint8_t _revision;

public:
    ProtocolHeaderFrame(uint8_t major = 0, uint8_t minor = 9, uint8_t revision = 1)
        : _major(major), _minor(minor), _revision(revision)
    {
    }

    uint32_t totalSize() const override { return 8; }
    void fill(OutBuffer &buffer) const override;
    bool partOfHandshake() const override { return true; }
    bool needsSeparator() const override { return false; }
};

} // namespace AMQP
