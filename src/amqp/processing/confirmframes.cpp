#include "amqp/frames/confirm/confirmselectframe.h"
#include "amqp/frames/confirm/confirmselectokframe.h"
#include "amqp/processing/report.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"

namespace AMQP {

ConfirmSelectFrame::ConfirmSelectFrame(uint16_t channel, bool noWait)
    : ConfirmFrame(channel, 1), _bits(noWait)
{
}

ConfirmSelectFrame::ConfirmSelectFrame(ReceivedFrame &frame) : ConfirmFrame(frame), _bits(frame) {}

void ConfirmSelectFrame::fill(OutBuffer &buffer) const
{
    ConfirmFrame::fill(buffer);
    _bits.fill(buffer);
}

ConfirmSelectOKFrame::ConfirmSelectOKFrame(uint16_t channel) : ConfirmFrame(channel, 0) {}

ConfirmSelectOKFrame::ConfirmSelectOKFrame(ReceivedFrame &frame) : ConfirmFrame(frame) {}

bool ConfirmSelectOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

} // namespace AMQP
