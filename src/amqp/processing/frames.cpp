#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/fields/envelope.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/basic/basicdeliverframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/frames/methodframe.h"
#include "amqp/frames/protocolheaderframe.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"
#include <string>
#include <type_traits>

namespace AMQP {

bool Frame::process(ConnectionImpl *) { throw ProtocolException("unimplemented frame"); }

ExtFrame::ExtFrame(const ReceivedFrame &frame) : _channel(frame.channel()), _size(frame.payloadSize()) {}

void ExtFrame::fill(OutBuffer &buffer) const
{
    buffer.add(type());
    buffer.add(_channel);
    buffer.add(_size);
}

bool ExtFrame::process(ConnectionImpl *)
{
    throw ProtocolException("unimplemented frame type " + std::to_string(type()));
}

void MethodFrame::fill(OutBuffer &buffer) const
{
    ExtFrame::fill(buffer);
    buffer.add(classID());
    buffer.add(methodID());
}

bool MethodFrame::process(ConnectionImpl *)
{
    throw ProtocolException("unimplemented frame type " + std::to_string(type()) + " class " +
                            std::to_string(classID()) + " method " + std::to_string(methodID()));
}

void HeaderFrame::fill(OutBuffer &buffer) const
{
    ExtFrame::fill(buffer);
    buffer.add(classID());
}

BasicHeaderFrame::BasicHeaderFrame(uint16_t channel, const MetaData &metadata, uint64_t bodySize)
    : HeaderFrame(channel, metadata.size() + 10), _bodySize(bodySize), _source(&metadata)
{
}

BasicHeaderFrame::BasicHeaderFrame(uint16_t channel, const Envelope &envelope)
    : BasicHeaderFrame(channel, envelope, envelope.bodySize())
{
}

namespace {

// The room of the strings that received frames of a thread read their short texts into,
// one after the other (the texts of a short string are at most 255 bytes): a consumer
// tag or a content type longer than a string holds in itself costs no allocation each
// time. A frame read while another holds the room reads into a string of its own.
std::string &room(int which)
{
    thread_local std::string rooms[2];
    return rooms[which];
}

constexpr int tagRoom = 0;
constexpr int typeRoom = 1;

} // namespace

BasicHeaderFrame::BasicHeaderFrame(ReceivedFrame &frame)
    : HeaderFrame(frame), _weight(frame.nextUint16()), _bodySize(frame.nextUint64()),
      _metadata(frame, std::move(room(typeRoom)))
{
}

BasicHeaderFrame::~BasicHeaderFrame()
{
    if (!_source) room(typeRoom) = _metadata.takeContentType();
}

void BasicHeaderFrame::fill(OutBuffer &buffer) const
{
    HeaderFrame::fill(buffer);
    buffer.add(_weight);
    buffer.add(_bodySize);
    metaData().fill(buffer);
}

namespace {

// The receiver of the message in progress on the frame's channel, with the
// channel held so that a callback that drops it cannot free it under way. The
// channel checks the frame's place in the message first.
template <typename F>
bool toReceiver(ConnectionImpl *connection, uint16_t id, F &frame)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(id);
    if (!channel) return false;
    if constexpr (std::is_same_v<F, BodyFrame>) channel->receiveBody(frame.payloadSize());
    else channel->receiveHeader(frame.bodySize());
    DeferredReceiver *receiver = channel->receiver();
    if (!receiver) return false;
    receiver->process(frame);
    return true;
}

} // namespace

bool BasicHeaderFrame::process(ConnectionImpl *connection) { return toReceiver(connection, channel(), *this); }

BodyFrame::BodyFrame(ReceivedFrame &frame) : ExtFrame(frame), _payload(frame.nextData(frame.payloadSize())) {}

void BodyFrame::fill(OutBuffer &buffer) const
{
    ExtFrame::fill(buffer);
    buffer.add(_payload, payloadSize());
}

bool BodyFrame::process(ConnectionImpl *connection) { return toReceiver(connection, channel(), *this); }

bool HeartbeatFrame::process(ConnectionImpl *connection)
{
    connection->reportHeartbeat();
    return true;
}

void ProtocolHeaderFrame::fill(OutBuffer &buffer) const
{
    buffer.add("AMQP", 5);
    buffer.add(_major);
    buffer.add(_minor);
    buffer.add(_revision);
}

BasicDeliverFrame::BasicDeliverFrame(uint16_t channel, const std::string &consumerTag, uint64_t deliveryTag,
                                     bool redelivered, const std::string &exchange, const std::string &routingKey)
    : BasicFrame(channel, static_cast<uint32_t>(consumerTag.size() + exchange.size() + routingKey.size() + 12)),
      _consumerTag(consumerTag), _deliveryTag(deliveryTag), _bits(redelivered), _exchange(exchange),
      _routingKey(routingKey)
{
}

BasicDeliverFrame::BasicDeliverFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _consumerTag(frame, std::move(room(tagRoom))), _deliveryTag(frame.nextUint64()),
      _bits(frame), _exchange(frame), _routingKey(frame)
{
}

BasicDeliverFrame::~BasicDeliverFrame() { room(tagRoom) = _consumerTag.take(); }

void BasicDeliverFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _consumerTag.fill(buffer);
    buffer.add(_deliveryTag);
    _bits.fill(buffer);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
}

bool BasicDeliverFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel) return false;
    channel->startContent();
    DeferredConsumer *consumer = channel->consumer(consumerTag());
    if (!consumer) return false;
    consumer->process(*this);
    return true;
}

} // namespace AMQP
