/*
 * Builds, parses, writes and handles the frames that open, pause and close a channel. Sending
 * constructors state the byte count of the arguments, and fill must write exactly those bytes in
 * the order the receiving constructor reads them. On arrival, process finds the channel by number
 * and reports it ready, failed or closed; for an unknown channel these handlers return false.
 */
#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelcloseokframe.h"
#include "amqp/frames/channel/channelflowframe.h"
#include "amqp/frames/channel/channelflowokframe.h"
#include "amqp/frames/channel/channelopenframe.h"
#include "amqp/frames/channel/channelopenokframe.h"
#include "amqp/processing/report.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"

namespace AMQP {

// The single byte is the length prefix of a short string without characters.
ChannelOpenFrame::ChannelOpenFrame(uint16_t channel) : ChannelFrame(channel, 1), _outOfBand() {}

ChannelOpenFrame::ChannelOpenFrame(ReceivedFrame &frame) : ChannelFrame(frame), _outOfBand(frame) {}

void ChannelOpenFrame::fill(OutBuffer &buffer) const
{
    ChannelFrame::fill(buffer);
    _outOfBand.fill(buffer);
}

// The channel id is a long string, whose length prefix takes 4 bytes; without characters, that
// prefix is the whole argument.
ChannelOpenOKFrame::ChannelOpenOKFrame(uint16_t channel) : ChannelFrame(channel, 4), _channelId() {}

ChannelOpenOKFrame::ChannelOpenOKFrame(ReceivedFrame &frame) : ChannelFrame(frame), _channelId(frame) {}

void ChannelOpenOKFrame::fill(OutBuffer &buffer) const
{
    ChannelFrame::fill(buffer);
    _channelId.fill(buffer);
}

ChannelFlowFrame::ChannelFlowFrame(uint16_t channel, bool active) : ChannelFrame(channel, 1), _bits(active) {}

ChannelFlowFrame::ChannelFlowFrame(ReceivedFrame &frame) : ChannelFrame(frame), _bits(frame) {}

void ChannelFlowFrame::fill(OutBuffer &buffer) const
{
    ChannelFrame::fill(buffer);
    _bits.fill(buffer);
}

ChannelFlowOKFrame::ChannelFlowOKFrame(uint16_t channel, bool active)
    : ChannelFrame(channel, 1), _bits(active)
{
}

ChannelFlowOKFrame::ChannelFlowOKFrame(ReceivedFrame &frame) : ChannelFrame(frame), _bits(frame) {}

void ChannelFlowOKFrame::fill(OutBuffer &buffer) const
{
    ChannelFrame::fill(buffer);
    _bits.fill(buffer);
}

// The 7 extra bytes are 2 each for the reply code, failing class and failing method, plus the
// text's length prefix. A text "gone" gives 4 + 7 = 11.
ChannelCloseFrame::ChannelCloseFrame(uint16_t channel, int16_t replyCode, const std::string &replyText,
                                     int16_t failingClass, int16_t failingMethod)
    : ChannelFrame(channel, replyText.size() + 7), _replyCode(replyCode), _replyText(replyText),
      _failingClass(failingClass), _failingMethod(failingMethod)
{
}

// The reads consume the frame in turn, so the members must be declared in wire order, with the
// text between the code and the two ids.
ChannelCloseFrame::ChannelCloseFrame(ReceivedFrame &frame)
    : ChannelFrame(frame), _replyCode(frame.nextInt16()), _replyText(frame), _failingClass(frame.nextInt16()),
      _failingMethod(frame.nextInt16())
{
}

void ChannelCloseFrame::fill(OutBuffer &buffer) const
{
    ChannelFrame::fill(buffer);
    buffer.add(_replyCode);
    _replyText.fill(buffer);
    buffer.add(_failingClass);
    buffer.add(_failingMethod);
}

ChannelCloseOKFrame::ChannelCloseOKFrame(uint16_t channel) : ChannelFrame(channel, 0) {}

ChannelCloseOKFrame::ChannelCloseOKFrame(ReceivedFrame &frame) : ChannelFrame(frame) {}

bool ChannelOpenOKFrame::process(ConnectionImpl *connection)
{
    // Holding a shared_ptr keeps the channel alive while its ready callbacks run.
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    channel->reportReady();
    return true;
}

bool ChannelFlowOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

bool ChannelCloseFrame::process(ConnectionImpl *connection)
{
    // answered at once through the connection, whether or not the channel exists:
    // the channel's held-back frames must not delay it
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    connection->send(ChannelCloseOKFrame(this->channel()));
    if (!channel)
        return false;
    // The close-ok has been handed to the connection by now, so anything the error callbacks send
    // comes after it.
    channel->reportError(replyText().c_str(), true);
    return true;
}

// Ends a close that this side asked for; a close by the broker goes through ChannelCloseFrame and
// reports an error instead.
bool ChannelCloseOKFrame::process(ConnectionImpl *connection)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(this->channel());
    if (!channel)
        return false;
    channel->reportClosed();
    return true;
}

} // namespace AMQP
