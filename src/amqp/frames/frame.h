#pragma once
#include <cstdint>

namespace AMQP {

class ConnectionImpl;
class OutBuffer;

// Anything that crosses the connection. A frame knows its size on the wire and
// serialises itself; a received one acts on the connection in process.
class Frame {
public:
    virtual ~Frame() = default;

    // octets on the wire, end octet included
    virtual uint32_t totalSize() const = 0;

    // writes the frame without its end octet
    virtual void fill(OutBuffer &buffer) const = 0;

    // may be sent while the connection is not open yet or is closing
    virtual bool partOfHandshake() const { return false; }

    // the connection-close frame
    virtual bool partOfShutdown() const { return false; }

    // whether the end octet 0xCE follows
    virtual bool needsSeparator() const { return true; }

    // the sending channel waits for the broker's answer after this frame
    virtual bool synchronous() const { return false; }

    // acts on a received frame; true when the frame reached its destination
    virtual bool process(ConnectionImpl *connection);
};

} // namespace AMQP
