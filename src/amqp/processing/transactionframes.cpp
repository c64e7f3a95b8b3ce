#include "amqp/processing/report.h"
#include "amqp/frames/transaction/transactioncommitframe.h"
#include "amqp/frames/transaction/transactioncommitokframe.h"
#include "amqp/frames/transaction/transactionrollbackframe.h"
#include "amqp/frames/transaction/transactionrollbackokframe.h"
#include "amqp/frames/transaction/transactionselectframe.h"
#include "amqp/frames/transaction/transactionselectokframe.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"

namespace AMQP {

TransactionSelectFrame::TransactionSelectFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionSelectFrame::TransactionSelectFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

TransactionSelectOKFrame::TransactionSelectOKFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionSelectOKFrame::TransactionSelectOKFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

TransactionCommitFrame::TransactionCommitFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionCommitFrame::TransactionCommitFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

TransactionCommitOKFrame::TransactionCommitOKFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionCommitOKFrame::TransactionCommitOKFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

TransactionRollbackFrame::TransactionRollbackFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionRollbackFrame::TransactionRollbackFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

TransactionRollbackOKFrame::TransactionRollbackOKFrame(uint16_t channel) : TransactionFrame(channel, 0) {}

TransactionRollbackOKFrame::TransactionRollbackOKFrame(ReceivedFrame &frame) : TransactionFrame(frame) {}

bool TransactionSelectOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool TransactionCommitOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}
bool TransactionRollbackOKFrame::process(ConnectionImpl *connection)
{
    return reportToChannel(connection, channel());
}

} // namespace AMQP
