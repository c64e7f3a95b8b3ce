/*
 * Builds, parses, writes and handles the frames of AMQP's basic class. A frame's sending
 * constructor tells the base how many bytes its arguments take, its receiving constructor reads
 * those arguments, and fill writes them, so the three must agree on fields, order and width. A
 * received answer or notice goes through process, which uses the channel number to reach the
 * channel and, where needed, its recall, confirm or receiver object. When the channel or that
 * object is absent, the handlers that look it up here return false.
 */
#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferredconfirm.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredrecall.h"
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
#include "amqp/processing/report.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/core/watchable.h"

namespace AMQP {

// The 7 argument bytes are 4 for the prefetch size, 2 for the count and 1 for the flag. The size
// is fixed at 0, which in AMQP sets no limit in bytes.
BasicQosFrame::BasicQosFrame(uint16_t channel, int16_t prefetchCount, bool global)
    : BasicFrame(channel, 7), _prefetchSize(0), _prefetchCount(prefetchCount), _bits(global)
{
}

// Each initialiser takes its bytes from the frame, and C++ runs them in the order the class
// declares its members, not the order listed here. The declarations must therefore stay in wire
// order; this holds for every receiving constructor below.
BasicQosFrame::BasicQosFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _prefetchSize(frame.nextInt32()), _prefetchCount(frame.nextInt16()), _bits(frame)
{
}

void BasicQosFrame::fill(OutBuffer &buffer) const
{
    // The base part goes out before the arguments, just as the receiving constructor runs the base
    // before it reads them. Every fill here keeps this order.
    BasicFrame::fill(buffer);
    buffer.add(_prefetchSize);
    buffer.add(_prefetchCount);
    _bits.fill(buffer);
}

BasicQosOKFrame::BasicQosOKFrame(uint16_t channel) : BasicFrame(channel, 0) {}

BasicQosOKFrame::BasicQosOKFrame(ReceivedFrame &frame) : BasicFrame(frame) {}

// The 5 extra bytes are 2 reserved, one length byte for each of the two short strings, and 1 for
// the four flags packed together. A queue "jobs" and a tag "c1" give 4 + 2 + 5 = 11 bytes plus the
// table, whose size() has to include its own length prefix.
BasicConsumeFrame::BasicConsumeFrame(uint16_t channel, const std::string &queue,
                                     const std::string &consumerTag, bool noLocal, bool noAck, bool exclusive,
                                     bool noWait, const Table &arguments)
    : BasicFrame(channel, queue.size() + consumerTag.size() + arguments.size() + 5), _reserved(0),
      _queue(queue), _consumerTag(consumerTag), _bits(noLocal, noAck, exclusive, noWait),
      _arguments(arguments)
{
}

BasicConsumeFrame::BasicConsumeFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _reserved(frame.nextUint16()), _queue(frame), _consumerTag(frame), _bits(frame),
      _arguments(frame)
{
}

void BasicConsumeFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_reserved);
    _queue.fill(buffer);
    _consumerTag.fill(buffer);
    _bits.fill(buffer);
    _arguments.fill(buffer);
}

// The extra byte is the length prefix of the short string.
BasicConsumeOKFrame::BasicConsumeOKFrame(uint16_t channel, const std::string &consumerTag)
    : BasicFrame(channel, consumerTag.size() + 1), _consumerTag(consumerTag)
{
}

BasicConsumeOKFrame::BasicConsumeOKFrame(ReceivedFrame &frame) : BasicFrame(frame), _consumerTag(frame) {}

void BasicConsumeOKFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _consumerTag.fill(buffer);
}

// The 2 extra bytes are the tag's length prefix and the byte that holds noWait.
BasicCancelFrame::BasicCancelFrame(uint16_t channel, const std::string &consumerTag, bool noWait)
    : BasicFrame(channel, consumerTag.size() + 2), _consumerTag(consumerTag), _bits(noWait)
{
}

BasicCancelFrame::BasicCancelFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _consumerTag(frame), _bits(frame)
{
}

void BasicCancelFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _consumerTag.fill(buffer);
    _bits.fill(buffer);
}

BasicCancelOKFrame::BasicCancelOKFrame(uint16_t channel, const std::string &consumerTag)
    : BasicFrame(channel, consumerTag.size() + 1), _consumerTag(consumerTag)
{
}

BasicCancelOKFrame::BasicCancelOKFrame(ReceivedFrame &frame) : BasicFrame(frame), _consumerTag(frame) {}

void BasicCancelOKFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _consumerTag.fill(buffer);
}

// The 5 extra bytes are 2 reserved, two length prefixes and 1 for both flags: an exchange "logs"
// and a key "app" make 4 + 3 + 5 = 12. The message itself is not counted, since its header and
// body travel in frames of their own.
BasicPublishFrame::BasicPublishFrame(uint16_t channel, const std::string &exchange,
                                     const std::string &routingKey, bool mandatory, bool immediate)
    : BasicFrame(channel, exchange.size() + routingKey.size() + 5), _reserved(0), _exchange(exchange),
      _routingKey(routingKey), _bits(mandatory, immediate)
{
}

BasicPublishFrame::BasicPublishFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _reserved(frame.nextInt16()), _exchange(frame), _routingKey(frame), _bits(frame)
{
}

void BasicPublishFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_reserved);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
    _bits.fill(buffer);
}

// The 5 extra bytes are 2 for the reply code and one length prefix for each of the three strings;
// there is no flag byte.
BasicReturnFrame::BasicReturnFrame(uint16_t channel, int16_t replyCode, const std::string &replyText,
                                   const std::string &exchange, const std::string &routingKey)
    : BasicFrame(channel, replyText.size() + exchange.size() + routingKey.size() + 5), _replyCode(replyCode),
      _replyText(replyText), _exchange(exchange), _routingKey(routingKey)
{
}

BasicReturnFrame::BasicReturnFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _replyCode(frame.nextInt16()), _replyText(frame), _exchange(frame),
      _routingKey(frame)
{
}

void BasicReturnFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_replyCode);
    _replyText.fill(buffer);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
}

// The 4 extra bytes are 2 reserved, the queue name's length prefix and the flag byte.
BasicGetFrame::BasicGetFrame(uint16_t channel, const std::string &queue, bool noAck)
    : BasicFrame(channel, queue.size() + 4), _reserved(0), _queue(queue), _bits(noAck)
{
}

BasicGetFrame::BasicGetFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _reserved(frame.nextUint16()), _queue(frame), _bits(frame)
{
}

void BasicGetFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_reserved);
    _queue.fill(buffer);
    _bits.fill(buffer);
}

// The 15 fixed bytes are 8 for the delivery tag, 1 for the flag, two length prefixes and 4 for the
// message count. The count comes last on the wire, after the strings.
BasicGetOKFrame::BasicGetOKFrame(uint16_t channel, uint64_t deliveryTag, bool redelivered,
                                 const std::string &exchange, const std::string &routingKey,
                                 uint32_t messageCount)
    : BasicFrame(channel, exchange.size() + routingKey.size() + 15), _deliveryTag(deliveryTag),
      _bits(redelivered), _exchange(exchange), _routingKey(routingKey), _messageCount(messageCount)
{
}

BasicGetOKFrame::BasicGetOKFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _deliveryTag(frame.nextUint64()), _bits(frame), _exchange(frame), _routingKey(frame),
      _messageCount(frame.nextUint32())
{
}

void BasicGetOKFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_deliveryTag);
    _bits.fill(buffer);
    _exchange.fill(buffer);
    _routingKey.fill(buffer);
    buffer.add(_messageCount);
}

// A short string without characters still takes its length byte, hence the size of 1.
BasicGetEmptyFrame::BasicGetEmptyFrame(uint16_t channel) : BasicFrame(channel, 1), _clusterId() {}

BasicGetEmptyFrame::BasicGetEmptyFrame(ReceivedFrame &frame) : BasicFrame(frame), _clusterId(frame) {}

void BasicGetEmptyFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _clusterId.fill(buffer);
}

// 8 bytes of tag and 1 of flags. With multiple set, AMQP takes the tag as an upper bound: tag 5
// settles the outstanding deliveries up to and including 5.
BasicAckFrame::BasicAckFrame(uint16_t channel, uint64_t deliveryTag, bool multiple)
    : BasicFrame(channel, 9), _deliveryTag(deliveryTag), _bits(multiple)
{
}

BasicAckFrame::BasicAckFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _deliveryTag(frame.nextUint64()), _bits(frame)
{
}

void BasicAckFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_deliveryTag);
    _bits.fill(buffer);
}

// The tag is signed here but unsigned in the ack and nack frames; both forms take 8 bytes, so the
// size is again 8 + 1 = 9.
BasicRejectFrame::BasicRejectFrame(uint16_t channel, int64_t deliveryTag, bool requeue)
    : BasicFrame(channel, 9), _deliveryTag(deliveryTag), _bits(requeue)
{
}

BasicRejectFrame::BasicRejectFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _deliveryTag(frame.nextInt64()), _bits(frame)
{
}

void BasicRejectFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_deliveryTag);
    _bits.fill(buffer);
}

BasicRecoverAsyncFrame::BasicRecoverAsyncFrame(uint16_t channel, bool requeue)
    : BasicFrame(channel, 1), _bits(requeue)
{
}

BasicRecoverAsyncFrame::BasicRecoverAsyncFrame(ReceivedFrame &frame) : BasicFrame(frame), _bits(frame) {}

void BasicRecoverAsyncFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _bits.fill(buffer);
}

BasicRecoverFrame::BasicRecoverFrame(uint16_t channel, bool requeue) : BasicFrame(channel, 1), _bits(requeue)
{
}

BasicRecoverFrame::BasicRecoverFrame(ReceivedFrame &frame) : BasicFrame(frame), _bits(frame) {}

void BasicRecoverFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    _bits.fill(buffer);
}

// No arguments, so the size is 0 and no fill is defined here.
BasicRecoverOKFrame::BasicRecoverOKFrame(uint16_t channel) : BasicFrame(channel, 0) {}

BasicRecoverOKFrame::BasicRecoverOKFrame(ReceivedFrame &frame) : BasicFrame(frame) {}

// Both flags share one byte, so the size equals that of an ack even though there is one flag more.
BasicNackFrame::BasicNackFrame(uint16_t channel, uint64_t deliveryTag, bool multiple, bool requeue)
    : BasicFrame(channel, 9), _deliveryTag(deliveryTag), _bits(multiple, requeue)
{
}

BasicNackFrame::BasicNackFrame(ReceivedFrame &frame)
    : BasicFrame(frame), _deliveryTag(frame.nextUint64()), _bits(frame)
{
}

void BasicNackFrame::fill(OutBuffer &buffer) const
{
    BasicFrame::fill(buffer);
    buffer.add(_deliveryTag);
    _bits.fill(buffer);
}

bool BasicQosOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
// An empty queue is a regular answer to a get. It is reported without values, whereas
// BasicGetOKFrame passes on a count, a tag and the redelivered flag.
bool BasicGetEmptyFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool BasicRecoverOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

bool BasicConsumeOKFrame::process(ConnectionImpl *connection)
{
    // a copy: settling the consumer may release this frame's channel
    return reportToChannel(connection, channel(), std::string(consumerTag()));
}

bool BasicCancelOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel(), consumerTag());
}

bool BasicCancelFrame::process(ConnectionImpl *connection)
{
    // the broker has ended a consumer (its queue was deleted, or the queue's node
    // went away); a request for an answer is answered at once through the connection
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!noWait()) {
        // Sending may end in the connection's destruction. The monitor detects that, and the
        // handler then returns without touching the channel.
        Monitor monitor(connection);
        connection->send(BasicCancelOKFrame(this->channel(), consumerTag()));
        if (!monitor.valid()) return true;
    }
    // Checked only after the answer has gone out, so the broker gets its cancel-ok even for a
    // channel that is no longer known.
    if (!channel)
        return false;
    // The local shared_ptr keeps the channel alive through this call, even if a callback drops the
    // last other reference to it.
    channel->reportCancelled(consumerTag());
    return true;
}

bool BasicReturnFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    // The returned message's content follows this frame whether or not recalls are handled, so the
    // channel is told before that check can end the method.
    channel->startContent();
    DeferredRecall *recall = channel->recalls();
    if (!recall)
        return false;
    recall->process(*this);
    return true;
}

// Handles a get that found a message, in a fixed order: announce the content, settle the get, then
// prepare the receiver for the message.
bool BasicGetOKFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    channel->startContent();
    // the get settles first and becomes the channel's receiver
    if (!channel->reportSuccess(messageCount(), deliveryTag(), redelivered()))
        return false;
    // Asked for only after reportSuccess, because settling the get is what installs the receiver;
    // an earlier look could miss it.
    DeferredReceiver *receiver = channel->receiver();
    if (!receiver)
        return false;
    // The exchange and routing key must be handed over now, as the header and body frames that
    // follow do not carry them.
    receiver->initialize(exchange(), routingKey());
    return true;
}

// An ack from the broker is a publisher confirm: its tag numbers a message published on this
// channel, not one delivered to it. A channel without a confirm object gives false.
bool BasicAckFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    DeferredConfirm *confirm = channel->confirm();
    if (!confirm)
        return false;
    confirm->process(*this);
    return true;
}

// Takes the same route as an ack; the frame's type selects the overload of process that treats the
// messages as refused.
bool BasicNackFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    DeferredConfirm *confirm = channel->confirm();
    if (!confirm)
        return false;
    confirm->process(*this);
    return true;
}

} // namespace AMQP
