/*
 * Numbers published messages and passes the broker's confirms to handlers that derived classes
 * extend. publish() corks the connection, sendMessage() emits the method, header and body frames,
 * and a result of 0 means that the message got no tag. Once close() has been called, new messages
 * are refused, and the channel close is requested when unacknowledged() is zero. Sending may
 * destroy this object, so sendMessage() consults its Monitor before touching members again.
 */
#include "amqp/confirms/tagger.h"

#include <stdexcept>

#include "amqp/core/channel.h"
#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferred.h"
#include "amqp/deferred/deferredconfirm.h"
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/basic/basicpublishframe.h"
#include "amqp/frames/bodyframe.h"

namespace AMQP {

Tagger::Tagger(Channel& channel)
    : channel_(channel.implementation()), self_(std::make_shared<Tagger*>(this)) {
    // The channel may keep these callbacks longer than the wrapper lives. self_ dies with the
    // wrapper, so lock() then yields null and the call is dropped.
    std::weak_ptr<Tagger*> weak = self_;
    auto& confirm = channel.confirmSelect();
    confirm.onAck([weak](uint64_t tag, bool multiple) {
        if (auto self = weak.lock()) (*self)->onAck(tag, multiple);
    });
    // the requeue flag of a nack reaches no part of the confirm layer
    confirm.onNack([weak](uint64_t tag, bool multiple, bool) {
        if (auto self = weak.lock()) (*self)->onNack(tag, multiple);
    });
    if (!confirm) throw std::runtime_error("could not enable publisher confirms");
    channel_->onError([weak](char const* message) {
        if (auto self = weak.lock()) (*self)->reportError(message);
    });
}

Tagger::~Tagger() = default;

uint64_t Tagger::failed(uint64_t tag) {
    Monitor monitor(this);
    discard(tag);
    return 0;
}

uint64_t Tagger::publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                         int flags) {
    if (close_) return 0;
    // the frames of a message leave together (a large body in pieces of the
    // connection's hand-over size); a handler that destroys the connection on the
    // way ends the publish
    ConnectionImpl* connection = channel_->connection();
    if (!connection) return sendMessage(exchange, routingKey, envelope, flags);
    Monitor alive(connection);
    connection->cork();
    uint64_t tag = sendMessage(exchange, routingKey, envelope, flags);
    if (alive.valid()) connection->uncork();
    return tag;
}

uint64_t Tagger::sendMessage(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                             int flags) {
    Monitor monitor(this);
    uint64_t tag = next_;
    uint16_t id = channel_->id();
    try {
        BasicPublishFrame publish(id, exchange, routingKey, (flags & mandatory) != 0, (flags & immediate) != 0);
        BasicHeaderFrame header(id, envelope);
        // checked before anything goes out: a refused header or body frame after
        // basic.publish would leave the broker waiting for content
        if (!channel_->fits(publish, header, envelope.bodySize())) return 0;
        uint64_t piece = channel_->bodyPiece();
        // Rounds up: a 10-byte body in pieces of 4 gives (10 + 3) / 4 = 3 body frames, which add 3
        // * 8 = 24 bytes to the total.
        uint64_t pieces = piece == 0 ? 0 : (envelope.bodySize() + piece - 1) / piece;
        messageBytes_ = publish.totalSize() + header.totalSize() + envelope.bodySize() + pieces * 8;
        if (!send(tag, publish)) return monitor.valid() ? failed(tag) : 0;
        if (!monitor.valid()) return 0;
        if (!send(tag, header)) return monitor.valid() ? failed(tag) : 0;
        if (!monitor.valid()) return 0;
    } catch (std::length_error const&) {
        // an exchange name or routing key that no frame can carry
        return 0;
    }
    if (!channel_->usable()) return failed(tag);
    uint64_t limit = channel_->bodyPiece();
    uint64_t remaining = envelope.bodySize();
    // A limit of 0 would make every piece empty and the loop below endless.
    if (remaining > 0 && limit == 0) return failed(tag);
    char const* body = envelope.body();
    // 10 bytes with a limit of 4 go out as 4, 4 and 2; an empty body sends no body frame.
    while (remaining > 0) {
        uint64_t piece = std::min(limit, remaining);
        if (!send(tag, BodyFrame(id, body, static_cast<uint32_t>(piece)))) return monitor.valid() ? failed(tag) : 0;
        if (!monitor.valid()) return 0;
        // Fetched anew for each piece, because detach() may have cleared it during the send.
        ConnectionImpl* connection = channel_->connection();
        if (connection && !connection->release()) return monitor.valid() ? failed(tag) : 0;
        if (!monitor.valid()) return 0;
        body += piece;
        remaining -= piece;
    }
    // The number advances only here, so a failed message leaves it for the next one.
    return next_++;
}

Deferred& Tagger::close() {
    if (close_) return *close_;
    close_ = std::make_shared<Deferred>(!channel_->usable());
    auto result = close_;
    // With confirms outstanding, the request waits for onAck() or onNack(). Reliable removes
    // settled results before calling them, so the last confirm sees a count of zero.
    if (unacknowledged() == 0) requestClose();
    return *result;
}

void Tagger::onError(ErrorCallback callback) {
    error_ = std::move(callback);
    if (!error_) return;
    auto report = error_;
    if (!channel_->usable()) report("Channel is no longer usable");
    else if (close_) report("Wrapped channel is closing down");
}

bool Tagger::send(uint64_t, Frame const& frame) {
    return channel_->send(frame);
}

void Tagger::reportError(char const* message) {
    // Numbering restarts even when no callback is installed.
    next_ = 1;
    if (!error_) return;
    // a copy: the callback may install another one
    auto report = error_;
    report(message);
}

void Tagger::onAck(uint64_t, bool) {
    if (close_ && unacknowledged() == 0) requestClose();
}

void Tagger::onNack(uint64_t, bool) {
    if (close_ && unacknowledged() == 0) requestClose();
}

void Tagger::discard(uint64_t) {}

void Tagger::requestClose() {
    // Later confirms can find the count at zero again; the channel close is requested once.
    if (closeSent_) return;
    closeSent_ = true;
    // The lambdas share ownership of the result, so it can be settled after the wrapper is gone.
    auto result = close_;
    channel_->close()
        .onSuccess([result] { result->reportSuccess(); })
        .onError([result](char const* message) { result->reportError(message); });
}

} // namespace AMQP
