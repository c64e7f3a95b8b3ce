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
#include "amqp/processing/report.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"

namespace AMQP {

QueueDeclareFrame::QueueDeclareFrame(uint16_t channel, const std::string &name, bool passive, bool durable,
                                     bool exclusive, bool autoDelete, bool noWait, const Table &arguments)
    : QueueFrame(channel, name.size() + arguments.size() + 4), _reserved(0), _name(name),
      _bits(passive, durable, exclusive, autoDelete, noWait), _arguments(arguments)
{
}

QueueDeclareFrame::QueueDeclareFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _reserved(frame.nextInt16()), _name(frame), _bits(frame), _arguments(frame)
{
}

void QueueDeclareFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_reserved);
    _name.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

QueueDeclareOKFrame::QueueDeclareOKFrame(uint16_t channel, const std::string &name, int32_t messageCount,
                                         int32_t consumerCount)
    : QueueFrame(channel, name.size() + 9), _name(name), _messageCount(messageCount),
      _consumerCount(consumerCount)
{
}

QueueDeclareOKFrame::QueueDeclareOKFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _name(frame), _messageCount(frame.nextInt32()), _consumerCount(frame.nextInt32())
{
}

void QueueDeclareOKFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    _name.fill(buffer);
    buffer.add(_messageCount);
    buffer.add(_consumerCount);
}

QueueBindFrame::QueueBindFrame(uint16_t channel, const std::string &queue, const std::string &exchange,
                               const std::string &routingKey, bool noWait, const Table &arguments)
    : QueueFrame(channel, queue.size() + exchange.size() + routingKey.size() + arguments.size() + 6),
      _reserved(0), _queue(queue), _exchange(exchange), _routingKey(routingKey), _bits(noWait),
      _arguments(arguments)
{
}

QueueBindFrame::QueueBindFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _reserved(frame.nextUint16()), _queue(frame), _exchange(frame), _routingKey(frame),
      _bits(frame), _arguments(frame)
{
}

void QueueBindFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_reserved);
    _queue.fill(buffer);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

QueueBindOKFrame::QueueBindOKFrame(uint16_t channel) : QueueFrame(channel, 0) {}

QueueBindOKFrame::QueueBindOKFrame(ReceivedFrame &frame) : QueueFrame(frame) {}

QueuePurgeFrame::QueuePurgeFrame(uint16_t channel, const std::string &name, bool noWait)
    : QueueFrame(channel, name.size() + 4), _reserved(0), _name(name), _bits(noWait)
{
}

QueuePurgeFrame::QueuePurgeFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _reserved(frame.nextInt16()), _name(frame), _bits(frame)
{
}

void QueuePurgeFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_reserved);
    _name.fill(buffer);
    _bits.fill(buffer);
}

QueuePurgeOKFrame::QueuePurgeOKFrame(uint16_t channel, int32_t messageCount)
    : QueueFrame(channel, 4), _messageCount(messageCount)
{
}

QueuePurgeOKFrame::QueuePurgeOKFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _messageCount(frame.nextInt32())
{
}

void QueuePurgeOKFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_messageCount);
}

QueueDeleteFrame::QueueDeleteFrame(uint16_t channel, const std::string &name, bool ifUnused, bool ifEmpty,
                                   bool noWait)
    : QueueFrame(channel, name.size() + 4), _reserved(0), _name(name), _bits(ifUnused, ifEmpty, noWait)
{
}

QueueDeleteFrame::QueueDeleteFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _reserved(frame.nextInt16()), _name(frame), _bits(frame)
{
}

void QueueDeleteFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_reserved);
    _name.fill(buffer);
    _bits.fill(buffer);
}

QueueDeleteOKFrame::QueueDeleteOKFrame(uint16_t channel, int32_t messageCount)
    : QueueFrame(channel, 4), _messageCount(messageCount)
{
}

QueueDeleteOKFrame::QueueDeleteOKFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _messageCount(frame.nextInt32())
{
}

void QueueDeleteOKFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_messageCount);
}

QueueUnbindFrame::QueueUnbindFrame(uint16_t channel, const std::string &queue, const std::string &exchange,
                                   const std::string &routingKey, const Table &arguments)
    : QueueFrame(channel, queue.size() + exchange.size() + routingKey.size() + arguments.size() + 5),
      _reserved(0), _queue(queue), _exchange(exchange), _routingKey(routingKey), _arguments(arguments)
{
}

QueueUnbindFrame::QueueUnbindFrame(ReceivedFrame &frame)
    : QueueFrame(frame), _reserved(frame.nextInt16()), _queue(frame), _exchange(frame), _routingKey(frame),
      _arguments(frame)
{
}

void QueueUnbindFrame::fill(OutBuffer &buffer) const
{
    QueueFrame::fill(buffer);
    buffer.add(_reserved);
    _queue.fill(buffer);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
    _arguments.fill(buffer);
}

QueueUnbindOKFrame::QueueUnbindOKFrame(uint16_t channel) : QueueFrame(channel, 0) {}

QueueUnbindOKFrame::QueueUnbindOKFrame(ReceivedFrame &frame) : QueueFrame(frame) {}

bool QueueBindOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool QueueUnbindOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

bool QueueDeclareOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel(), name(), static_cast<uint32_t>(messageCount()),
                           static_cast<uint32_t>(consumerCount()));
}

bool QueuePurgeOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel(), static_cast<uint32_t>(messageCount()));
}

bool QueueDeleteOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel(), static_cast<uint32_t>(messageCount()));
}

} // namespace AMQP
