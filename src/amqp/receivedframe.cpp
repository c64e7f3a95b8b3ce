#include "amqp/receivedframe.h"
#include "amqp/buffer.h"
#include "amqp/exception.h"
#include "amqp/frames/basicdeliverframe.h"
#include "amqp/frames/basicheaderframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/frames/methodframe.h"
#include <string>

namespace AMQP {

namespace {

// A received method that the library recognises but whose frame class does not
// decode it here: refused like every method that the library does not handle.
class UnhandledMethodFrame final : public MethodFrame {
    uint16_t _classID;
    uint16_t _methodID;

public:
    UnhandledMethodFrame(const ReceivedFrame &frame, uint16_t classID, uint16_t methodID)
        : MethodFrame(frame), _classID(classID), _methodID(methodID)
    {
    }
    uint16_t classID() const override { return _classID; }
    uint16_t methodID() const override { return _methodID; }
};

[[noreturn]] void unrecognized(const char *what, unsigned number)
{
    throw ProtocolException(std::string(what) + std::to_string(number));
}

} // namespace

ReceivedFrame::ReceivedFrame(const Buffer &buffer, uint32_t max) : InBuffer(buffer)
{
    if (!header()) return;
    _type = nextUint8();
    _channel = nextUint16();
    _payloadSize = nextUint32();

    // 64 bits: a limit below 8 refuses every frame instead of wrapping around
    if (max != 0 && totalSize() > max) throw ProtocolException("frame size exceeded");

    if (!complete()) return;
    if (static_cast<uint8_t>(_buffer.byte(totalSize() - 1)) != 0xCE)
        throw ProtocolException("invalid end of frame marker");

    // the payload is all that decoding may read: arguments that claim more
    // are out of range instead of running into the end octet or the next frame
    _end = totalSize() - 1;
}

bool ReceivedFrame::header() const { return _buffer.size() >= 7; }

bool ReceivedFrame::complete() const { return header() && _buffer.size() >= totalSize(); }

bool ReceivedFrame::process(ConnectionImpl *connection)
{
    switch (_type) {
    case 1: return processMethodFrame(connection);
    case 2: return processHeaderFrame(connection);
    case 3: return BodyFrame(*this).process(connection);
    case 4:
    case 8: return HeartbeatFrame(*this).process(connection);
    default: unrecognized("unrecognized frame type ", _type);
    }
}

bool ReceivedFrame::processMethodFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return processConnectionFrame(connection);
    case 20: return processChannelFrame(connection);
    case 40: return processExchangeFrame(connection);
    case 50: return processQueueFrame(connection);
    case 60: return processBasicFrame(connection);
    case 85: return processConfirmFrame(connection);
    case 90: return processTransactionFrame(connection);
    default: unrecognized("unrecognized method frame class ", id);
    }
}

bool ReceivedFrame::processHeaderFrame(ConnectionImpl *connection)
{
    uint16_t id = nextUint16();
    if (id != 60) unrecognized("unrecognized header frame class ", id);
    return BasicHeaderFrame(*this).process(connection);
}

// The class readers. Every method id of a case label is recognised; those
// whose frame class is not decoded here are refused by UnhandledMethodFrame.

bool ReceivedFrame::processConnectionFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: case 20: case 21: case 30: case 31: case 40: case 41: case 50: case 51:
        return UnhandledMethodFrame(*this, 10, id).process(connection);
    default: unrecognized("unrecognized connection frame method ", id);
    }
}

bool ReceivedFrame::processChannelFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: case 20: case 21: case 40: case 41:
        return UnhandledMethodFrame(*this, 20, id).process(connection);
    default: unrecognized("unrecognized channel frame method ", id);
    }
}

bool ReceivedFrame::processExchangeFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: case 20: case 21: case 30: case 31: case 40: case 51:
        return UnhandledMethodFrame(*this, 40, id).process(connection);
    default: unrecognized("unrecognized exchange frame method ", id);
    }
}

bool ReceivedFrame::processQueueFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: case 20: case 21: case 30: case 31: case 40: case 41: case 50: case 51:
        return UnhandledMethodFrame(*this, 50, id).process(connection);
    default: unrecognized("unrecognized queue frame method ", id);
    }
}

bool ReceivedFrame::processBasicFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 60: return BasicDeliverFrame(*this).process(connection);
    case 10: case 11: case 20: case 21: case 30: case 31: case 40: case 50: case 70: case 71: case 72: case 80:
    case 90: case 100: case 110: case 111: case 120:
        return UnhandledMethodFrame(*this, 60, id).process(connection);
    default: unrecognized("unrecognized basic frame method ", id);
    }
}

bool ReceivedFrame::processConfirmFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: return UnhandledMethodFrame(*this, 85, id).process(connection);
    default: unrecognized("unrecognized confirm frame method ", id);
    }
}

bool ReceivedFrame::processTransactionFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: case 11: case 20: case 21: case 30: case 31:
        return UnhandledMethodFrame(*this, 90, id).process(connection);
    default: unrecognized("unrecognized transaction frame method ", id);
    }
}

} // namespace AMQP
