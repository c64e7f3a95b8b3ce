// The operations of a channel that users call: exchanges, queues, bindings,
// consuming, getting, quality of service, transactions and returned messages.
#include <stdexcept>

#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferreddelete.h"
#include "amqp/deferred/deferredget.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/core/exchangetype.h"
#include "amqp/core/flags.h"
#include "amqp/frames/basic/basiccancelframe.h"
#include "amqp/frames/basic/basicconsumeframe.h"
#include "amqp/frames/basic/basicgetframe.h"
#include "amqp/frames/basic/basicqosframe.h"
#include "amqp/frames/basic/basicrecoverframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/exchange/exchangebindframe.h"
#include "amqp/frames/exchange/exchangedeclareframe.h"
#include "amqp/frames/exchange/exchangedeleteframe.h"
#include "amqp/frames/exchange/exchangeunbindframe.h"
#include "amqp/frames/queue/queuebindframe.h"
#include "amqp/frames/queue/queuedeclareframe.h"
#include "amqp/frames/queue/queuedeleteframe.h"
#include "amqp/frames/queue/queuepurgeframe.h"
#include "amqp/frames/queue/queueunbindframe.h"
#include "amqp/frames/transaction/transactioncommitframe.h"
#include "amqp/frames/transaction/transactionrollbackframe.h"
#include "amqp/frames/transaction/transactionselectframe.h"
#include "amqp/fields/table.h"

namespace AMQP {

namespace {

// Builds the frame and hands it to the channel; a name that no frame can carry
// (std::length_error from the frame's string fields) counts as a refused frame.
template <typename Build>
bool sendBuilt(ChannelImpl& channel, Build&& build) {
    try {
        return channel.send(build());
    } catch (std::length_error const&) {
        return false;
    }
}

char const* typeText(ExchangeType type) {
    switch (type) {
    case ExchangeType::fanout: return "fanout";
    case ExchangeType::direct: return "direct";
    case ExchangeType::topic: return "topic";
    case ExchangeType::headers: return "headers";
    case ExchangeType::consistent_hash: return "x-consistent-hash";
    }
    return "";
}

bool has(int flags, int flag) {
    return (flags & flag) != 0;
}

} // namespace

Deferred& ChannelImpl::declareExchange(std::string const& name, ExchangeType type, int flags,
                                       Table const& arguments) {
    bool sent = sendBuilt(*this, [&] {
        return ExchangeDeclareFrame(id_, name, typeText(type), has(flags, passive), has(flags, durable),
                                    has(flags, autodelete), has(flags, internal), false, arguments);
    });
    return push(std::make_shared<Deferred>(!sent));
}

Deferred& ChannelImpl::removeExchange(std::string const& name, int flags) {
    bool sent = sendBuilt(*this, [&] { return ExchangeDeleteFrame(id_, name, has(flags, ifunused), false); });
    return push(std::make_shared<Deferred>(!sent));
}

Deferred& ChannelImpl::bindExchange(std::string const& source, std::string const& target,
                                    std::string const& routingKey, Table const& arguments) {
    bool sent = sendBuilt(*this, [&] { return ExchangeBindFrame(id_, target, source, routingKey, false, arguments); });
    return push(std::make_shared<Deferred>(!sent));
}

Deferred& ChannelImpl::unbindExchange(std::string const& source, std::string const& target,
                                      std::string const& routingKey, Table const& arguments) {
    bool sent =
        sendBuilt(*this, [&] { return ExchangeUnbindFrame(id_, target, source, routingKey, false, arguments); });
    return push(std::make_shared<Deferred>(!sent));
}

DeferredQueue& ChannelImpl::declareQueue(std::string const& name, int flags, Table const& arguments) {
    bool sent = sendBuilt(*this, [&] {
        return QueueDeclareFrame(id_, name, has(flags, passive), has(flags, durable), has(flags, exclusive),
                                 has(flags, autodelete), false, arguments);
    });
    return push(std::make_shared<DeferredQueue>(!sent));
}

Deferred& ChannelImpl::bindQueue(std::string const& exchange, std::string const& queue,
                                 std::string const& routingKey, Table const& arguments) {
    bool sent = sendBuilt(*this, [&] { return QueueBindFrame(id_, queue, exchange, routingKey, false, arguments); });
    return push(std::make_shared<Deferred>(!sent));
}

Deferred& ChannelImpl::unbindQueue(std::string const& exchange, std::string const& queue,
                                   std::string const& routingKey, Table const& arguments) {
    bool sent = sendBuilt(*this, [&] { return QueueUnbindFrame(id_, queue, exchange, routingKey, arguments); });
    return push(std::make_shared<Deferred>(!sent));
}

DeferredDelete& ChannelImpl::purgeQueue(std::string const& name) {
    bool sent = sendBuilt(*this, [&] { return QueuePurgeFrame(id_, name, false); });
    return push(std::make_shared<DeferredDelete>(!sent));
}

DeferredDelete& ChannelImpl::removeQueue(std::string const& name, int flags) {
    bool sent = sendBuilt(*this, [&] {
        return QueueDeleteFrame(id_, name, has(flags, ifunused), has(flags, ifempty), false);
    });
    return push(std::make_shared<DeferredDelete>(!sent));
}

Deferred& ChannelImpl::setQos(uint16_t prefetchCount, bool global) {
    bool sent = sendBuilt(*this, [&] { return BasicQosFrame(id_, static_cast<int16_t>(prefetchCount), global); });
    return push(std::make_shared<Deferred>(!sent));
}

DeferredConsumer& ChannelImpl::consume(std::string const& queue, std::string const& tag, int flags,
                                       Table const& arguments) {
    bool sent = sendBuilt(*this, [&] {
        return BasicConsumeFrame(id_, queue, tag, has(flags, nolocal), has(flags, noack), has(flags, exclusive),
                                 false, arguments);
    });
    return push(std::make_shared<DeferredConsumer>(this, !sent));
}

DeferredCancel& ChannelImpl::cancel(std::string const& tag) {
    bool sent = sendBuilt(*this, [&] { return BasicCancelFrame(id_, tag, false); });
    return push(std::make_shared<DeferredCancel>(this, !sent));
}

DeferredGet& ChannelImpl::get(std::string const& queue, int flags) {
    bool sent = sendBuilt(*this, [&] { return BasicGetFrame(id_, queue, has(flags, noack)); });
    return push(std::make_shared<DeferredGet>(this, !sent));
}

Deferred& ChannelImpl::recover(int flags) {
    bool sent = sendBuilt(*this, [&] { return BasicRecoverFrame(id_, has(flags, requeue)); });
    return push(std::make_shared<Deferred>(!sent));
}

Deferred& ChannelImpl::startTransaction() {
    return push(TransactionSelectFrame(id_));
}

Deferred& ChannelImpl::commitTransaction() {
    return push(TransactionCommitFrame(id_));
}

Deferred& ChannelImpl::rollbackTransaction() {
    return push(TransactionRollbackFrame(id_));
}

DeferredRecall& ChannelImpl::recall() {
    if (!recall_) recall_ = std::make_shared<DeferredRecall>(this, false);
    return *recall_;
}

uint32_t ChannelImpl::bodyPiece() const {
    uint32_t maxFrame = connection_ ? connection_->maxFrame() : 0;
    // without a frame limit, the largest piece whose frame size still counts in 32 bits
    return maxFrame == 0 ? UINT32_MAX - 8 : (maxFrame > 8 ? maxFrame - 8 : 0);
}

bool ChannelImpl::fits(Frame const& publish, Frame const& header, uint64_t bodySize) const {
    if (!connection_) return false;
    uint32_t maxFrame = connection_->maxFrame();
    if (maxFrame == 0) return true;
    if (publish.totalSize() > maxFrame || header.totalSize() > maxFrame) return false;
    return bodySize == 0 || bodyPiece() > 0;
}

void ChannelImpl::fail(char const* message) {
    if (connection_ && usable()) {
        // directly through the connection: not held back behind waiting requests
        connection_->send(ChannelCloseFrame(id_, 0, std::string(message).substr(0, 255), 60, 0));
    }
    if (connection_) reportError(message, true);
}

} // namespace AMQP
