#include "amqp/frames/receivedframe.h"
#include "amqp/buffers/buffer.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basiccancelframe.h"
#include "amqp/frames/basic/basiccancelokframe.h"
#include "amqp/frames/basic/basicconsumeframe.h"
#include "amqp/frames/basic/basicconsumeokframe.h"
#include "amqp/frames/basic/basicgetemptyframe.h"
#include "amqp/frames/basic/basicgetframe.h"
#include "amqp/frames/basic/basicgetokframe.h"
#include "amqp/frames/basic/basicnackframe.h"
#include "amqp/frames/basic/basicpublishframe.h"
#include "amqp/frames/basic/basicqosframe.h"
#include "amqp/frames/basic/basicqosokframe.h"
#include "amqp/frames/basic/basicrecoverasyncframe.h"
#include "amqp/frames/basic/basicrecoverframe.h"
#include "amqp/frames/basic/basicrecoverokframe.h"
#include "amqp/frames/basic/basicrejectframe.h"
#include "amqp/frames/basic/basicreturnframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelflowframe.h"
#include "amqp/frames/channel/channelflowokframe.h"
#include "amqp/frames/channel/channelopenframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/frames/confirm/confirmselectframe.h"
#include "amqp/frames/confirm/confirmselectokframe.h"
#include "amqp/frames/connection/connectionblockedframe.h"
#include "amqp/frames/connection/connectioncloseframe.h"
#include "amqp/frames/connection/connectioncloseokframe.h"
#include "amqp/frames/connection/connectionopenframe.h"
#include "amqp/frames/connection/connectionopenokframe.h"
#include "amqp/frames/connection/connectionsecureframe.h"
#include "amqp/frames/connection/connectionsecureokframe.h"
#include "amqp/frames/connection/connectionstartframe.h"
#include "amqp/frames/connection/connectionstartokframe.h"
#include "amqp/frames/connection/connectiontuneframe.h"
#include "amqp/frames/connection/connectiontuneokframe.h"
#include "amqp/frames/exchange/exchangebindframe.h"
#include "amqp/frames/exchange/exchangebindokframe.h"
#include "amqp/frames/exchange/exchangedeclareframe.h"
#include "amqp/frames/exchange/exchangedeclareokframe.h"
#include "amqp/frames/exchange/exchangedeleteframe.h"
#include "amqp/frames/exchange/exchangedeleteokframe.h"
#include "amqp/frames/exchange/exchangeunbindframe.h"
#include "amqp/frames/exchange/exchangeunbindokframe.h"
#include "amqp/frames/queue/queuebindframe.h"
#include "amqp/frames/queue/queuebindokframe.h"
#include "amqp/frames/queue/queuedeclareframe.h"
#include "amqp/frames/queue/queuedeclareokframe.h"
#include "amqp/frames/queue/queuedeleteframe.h"
#include "amqp/frames/queue/queuedeleteokframe.h"
#include "amqp/frames/queue/queuepurgeframe.h"
#include "amqp/frames/queue/queuepurgeokframe.h"
#include "amqp/frames/queue/queueunbindframe.h"
#include "amqp/frames/queue/queueunbindokframe.h"
#include "amqp/frames/transaction/transactioncommitframe.h"
#include "amqp/frames/transaction/transactioncommitokframe.h"
#include "amqp/frames/transaction/transactionrollbackframe.h"
#include "amqp/frames/transaction/transactionrollbackokframe.h"
#include "amqp/frames/transaction/transactionselectframe.h"
#include "amqp/frames/transaction/transactionselectokframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/frames/methodframe.h"
#include <string>

namespace AMQP {

namespace {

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

// The class readers. Every method is decoded in full by its frame class; those
// that only clients send are then refused by the method frame default.

bool ReceivedFrame::processConnectionFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return ConnectionStartFrame(*this).process(connection);
    case 11: return ConnectionStartOKFrame(*this).process(connection);
    case 20: return ConnectionSecureFrame(*this).process(connection);
    case 21: return ConnectionSecureOKFrame(*this).process(connection);
    case 30: return ConnectionTuneFrame(*this).process(connection);
    case 31: return ConnectionTuneOKFrame(*this).process(connection);
    case 40: return ConnectionOpenFrame(*this).process(connection);
    case 41: return ConnectionOpenOKFrame(*this).process(connection);
    case 50: return ConnectionCloseFrame(*this).process(connection);
    case 51: return ConnectionCloseOKFrame(*this).process(connection);
    case 60: return ConnectionBlockedFrame(*this).process(connection);
    case 61: return ConnectionUnblockedFrame(*this).process(connection);
    default: unrecognized("unrecognized connection frame method ", id);
    }
}

bool ReceivedFrame::processChannelFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return ChannelOpenFrame(*this).process(connection);
    case 11: return ChannelOpenOKFrame(*this).process(connection);
    case 20: return ChannelFlowFrame(*this).process(connection);
    case 21: return ChannelFlowOKFrame(*this).process(connection);
    case 40: return ChannelCloseFrame(*this).process(connection);
    case 41: return ChannelCloseOKFrame(*this).process(connection);
    default: unrecognized("unrecognized channel frame method ", id);
    }
}

bool ReceivedFrame::processExchangeFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return ExchangeDeclareFrame(*this).process(connection);
    case 11: return ExchangeDeclareOKFrame(*this).process(connection);
    case 20: return ExchangeDeleteFrame(*this).process(connection);
    case 21: return ExchangeDeleteOKFrame(*this).process(connection);
    case 30: return ExchangeBindFrame(*this).process(connection);
    case 31: return ExchangeBindOKFrame(*this).process(connection);
    case 40: return ExchangeUnbindFrame(*this).process(connection);
    case 51: return ExchangeUnbindOKFrame(*this).process(connection);
    default: unrecognized("unrecognized exchange frame method ", id);
    }
}

bool ReceivedFrame::processQueueFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return QueueDeclareFrame(*this).process(connection);
    case 11: return QueueDeclareOKFrame(*this).process(connection);
    case 20: return QueueBindFrame(*this).process(connection);
    case 21: return QueueBindOKFrame(*this).process(connection);
    case 30: return QueuePurgeFrame(*this).process(connection);
    case 31: return QueuePurgeOKFrame(*this).process(connection);
    case 40: return QueueDeleteFrame(*this).process(connection);
    case 41: return QueueDeleteOKFrame(*this).process(connection);
    case 50: return QueueUnbindFrame(*this).process(connection);
    case 51: return QueueUnbindOKFrame(*this).process(connection);
    default: unrecognized("unrecognized queue frame method ", id);
    }
}

bool ReceivedFrame::processBasicFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return BasicQosFrame(*this).process(connection);
    case 11: return BasicQosOKFrame(*this).process(connection);
    case 20: return BasicConsumeFrame(*this).process(connection);
    case 21: return BasicConsumeOKFrame(*this).process(connection);
    case 30: return BasicCancelFrame(*this).process(connection);
    case 31: return BasicCancelOKFrame(*this).process(connection);
    case 40: return BasicPublishFrame(*this).process(connection);
    case 50: return BasicReturnFrame(*this).process(connection);
    case 60: return BasicDeliverFrame(*this).process(connection);
    case 70: return BasicGetFrame(*this).process(connection);
    case 71: return BasicGetOKFrame(*this).process(connection);
    case 72: return BasicGetEmptyFrame(*this).process(connection);
    case 80: return BasicAckFrame(*this).process(connection);
    case 90: return BasicRejectFrame(*this).process(connection);
    case 100: return BasicRecoverAsyncFrame(*this).process(connection);
    case 110: return BasicRecoverFrame(*this).process(connection);
    case 111: return BasicRecoverOKFrame(*this).process(connection);
    case 120: return BasicNackFrame(*this).process(connection);
    default: unrecognized("unrecognized basic frame method ", id);
    }
}

bool ReceivedFrame::processConfirmFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return ConfirmSelectFrame(*this).process(connection);
    case 11: return ConfirmSelectOKFrame(*this).process(connection);
    default: unrecognized("unrecognized confirm frame method ", id);
    }
}

bool ReceivedFrame::processTransactionFrame(ConnectionImpl *connection)
{
    switch (uint16_t id = nextUint16()) {
    case 10: return TransactionSelectFrame(*this).process(connection);
    case 11: return TransactionSelectOKFrame(*this).process(connection);
    case 20: return TransactionCommitFrame(*this).process(connection);
    case 21: return TransactionCommitOKFrame(*this).process(connection);
    case 30: return TransactionRollbackFrame(*this).process(connection);
    case 31: return TransactionRollbackOKFrame(*this).process(connection);
    default: unrecognized("unrecognized transaction frame method ", id);
    }
}

} // namespace AMQP
