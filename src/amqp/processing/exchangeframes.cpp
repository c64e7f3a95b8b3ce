#include "amqp/frames/exchange/exchangebindframe.h"
#include "amqp/frames/exchange/exchangebindokframe.h"
#include "amqp/frames/exchange/exchangedeclareframe.h"
#include "amqp/frames/exchange/exchangedeclareokframe.h"
#include "amqp/frames/exchange/exchangedeleteframe.h"
#include "amqp/frames/exchange/exchangedeleteokframe.h"
#include "amqp/frames/exchange/exchangeunbindframe.h"
#include "amqp/frames/exchange/exchangeunbindokframe.h"
#include "amqp/processing/report.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"

namespace AMQP {

ExchangeDeclareFrame::ExchangeDeclareFrame(uint16_t channel, const std::string &name,
                                           const std::string &exchangeType, bool passive, bool durable,
                                           bool autoDelete, bool internal, bool noWait,
                                           const Table &arguments)
    : ExchangeFrame(channel, name.size() + exchangeType.size() + arguments.size() + 5), _reserved(0),
      _name(name), _exchangeType(exchangeType), _bits(passive, durable, autoDelete, internal, noWait),
      _arguments(arguments)
{
}

ExchangeDeclareFrame::ExchangeDeclareFrame(ReceivedFrame &frame)
    : ExchangeFrame(frame), _reserved(frame.nextUint16()), _name(frame), _exchangeType(frame), _bits(frame),
      _arguments(frame)
{
}

void ExchangeDeclareFrame::fill(OutBuffer &buffer) const
{
    ExchangeFrame::fill(buffer);
    buffer.add(_reserved);
    _name.fill(buffer);
    _exchangeType.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

ExchangeDeclareOKFrame::ExchangeDeclareOKFrame(uint16_t channel) : ExchangeFrame(channel, 0) {}

ExchangeDeclareOKFrame::ExchangeDeclareOKFrame(ReceivedFrame &frame) : ExchangeFrame(frame) {}

ExchangeDeleteFrame::ExchangeDeleteFrame(uint16_t channel, const std::string &name, bool ifUnused,
                                         bool noWait)
    : ExchangeFrame(channel, name.size() + 4), _reserved(0), _name(name), _bits(ifUnused, noWait)
{
}

ExchangeDeleteFrame::ExchangeDeleteFrame(ReceivedFrame &frame)
    : ExchangeFrame(frame), _reserved(frame.nextUint16()), _name(frame), _bits(frame)
{
}

void ExchangeDeleteFrame::fill(OutBuffer &buffer) const
{
    ExchangeFrame::fill(buffer);
    buffer.add(_reserved);
    _name.fill(buffer);
    _bits.fill(buffer);
}

ExchangeDeleteOKFrame::ExchangeDeleteOKFrame(uint16_t channel) : ExchangeFrame(channel, 0) {}

ExchangeDeleteOKFrame::ExchangeDeleteOKFrame(ReceivedFrame &frame) : ExchangeFrame(frame) {}

ExchangeBindFrame::ExchangeBindFrame(uint16_t channel, const std::string &destination,
                                     const std::string &source, const std::string &routingKey, bool noWait,
                                     const Table &arguments)
    : ExchangeFrame(channel, destination.size() + source.size() + routingKey.size() + arguments.size() + 6),
      _reserved(0), _destination(destination), _source(source), _routingKey(routingKey), _bits(noWait),
      _arguments(arguments)
{
}

ExchangeBindFrame::ExchangeBindFrame(ReceivedFrame &frame)
    : ExchangeFrame(frame), _reserved(frame.nextUint16()), _destination(frame), _source(frame),
      _routingKey(frame), _bits(frame), _arguments(frame)
{
}

void ExchangeBindFrame::fill(OutBuffer &buffer) const
{
    ExchangeFrame::fill(buffer);
    buffer.add(_reserved);
    _destination.fill(buffer);
    _source.fill(buffer);
    _routingKey.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

ExchangeBindOKFrame::ExchangeBindOKFrame(uint16_t channel) : ExchangeFrame(channel, 0) {}

ExchangeBindOKFrame::ExchangeBindOKFrame(ReceivedFrame &frame) : ExchangeFrame(frame) {}

ExchangeUnbindFrame::ExchangeUnbindFrame(uint16_t channel, const std::string &destination,
                                         const std::string &source, const std::string &routingKey,
                                         bool noWait, const Table &arguments)
    : ExchangeFrame(channel, destination.size() + source.size() + routingKey.size() + arguments.size() + 6),
      _reserved(0), _destination(destination), _source(source), _routingKey(routingKey), _bits(noWait),
      _arguments(arguments)
{
}

ExchangeUnbindFrame::ExchangeUnbindFrame(ReceivedFrame &frame)
    : ExchangeFrame(frame), _reserved(frame.nextUint16()), _destination(frame), _source(frame),
      _routingKey(frame), _bits(frame), _arguments(frame)
{
}

void ExchangeUnbindFrame::fill(OutBuffer &buffer) const
{
    ExchangeFrame::fill(buffer);
    buffer.add(_reserved);
    _destination.fill(buffer);
    _source.fill(buffer);
    _routingKey.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

ExchangeUnbindOKFrame::ExchangeUnbindOKFrame(uint16_t channel) : ExchangeFrame(channel, 0) {}

ExchangeUnbindOKFrame::ExchangeUnbindOKFrame(ReceivedFrame &frame) : ExchangeFrame(frame) {}

bool ExchangeDeclareOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool ExchangeDeleteOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool ExchangeBindOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool ExchangeUnbindOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

} // namespace AMQP
