/*
 * Carries a channel from opening to closed and keeps its frames and answers in order. Outgoing
 * frames pass through send, which hands them to the connection or queues them behind an unanswered
 * synchronous request; an answer comes in through a reportSuccess overload, which flushes the
 * queue and then settles the oldest deferred. Errors empty both the queue and the chain and take
 * the channel off the connection. Sends and callbacks can run user code that destroys the channel,
 * so a Monitor is checked after them before members are touched again.
 */
#include "amqp/core/channelimpl.h"

#include <stdexcept>

#include "amqp/core/connection.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/deferred/deferred.h"
#include "amqp/deferred/deferredcancel.h"
#include "amqp/deferred/deferredconfirm.h"
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredrecall.h"
#include "amqp/fields/envelope.h"
#include "amqp/buffers/exception.h"
#include "amqp/core/flags.h"
#include "amqp/frames/basic/basicackframe.h"
#include "amqp/frames/basic/basicheaderframe.h"
#include "amqp/frames/basic/basicnackframe.h"
#include "amqp/frames/basic/basicpublishframe.h"
#include "amqp/frames/basic/basicrejectframe.h"
#include "amqp/frames/bodyframe.h"
#include "amqp/frames/channel/channelcloseframe.h"
#include "amqp/frames/channel/channelflowframe.h"
#include "amqp/frames/channel/channelopenframe.h"
#include "amqp/frames/confirm/confirmselectframe.h"

namespace AMQP {

// connection_ is already null after detach, a failed attach or a reported error, so the channel is
// not removed a second time.
ChannelImpl::~ChannelImpl() {
    if (connection_) connection_->remove(this);
}

// Needs a shared owner, since the registry is given shared_from_this. The id 0 means that the
// connection had none to give.
bool ChannelImpl::attach(Connection* connection) {
    connection_ = connection->implementation();
    id_ = connection_->add(shared_from_this());
    if (id_ == 0) {
        state_ = State::closed;
        connection_ = nullptr;
        return false;
    }
    // Has to come before the send, which refuses frames in the initial state closed.
    state_ = State::opening;
    if (send(ChannelOpenFrame(id_))) return true;
    // not left behind in the registry: the caller gives the channel up
    state_ = State::closed;
    // Keeps the object alive while the registry lets go of its reference, as connection_ is still
    // written afterwards.
    auto self = shared_from_this();
    connection_->remove(this);
    connection_ = nullptr;
    return false;
}

uint32_t ChannelImpl::maxPayload() const {
    return connection_->maxPayload();
}

// Stores the callback and, on a channel that is closing or closed, calls it at once with a message
// picked from the state. The test for a null connection_ has to stand before the ones that ask the
// connection.
void ChannelImpl::onError(ErrorCallback callback) {
    errorCallback_ = std::move(callback);
    if (usable() || !errorCallback_) return;
    char const* message;
    if (state_ == State::closing) message = "Channel is closing down";
    else if (!connection_) message = "Channel is not linked to a connection";
    else if (connection_->ready()) message = "Channel is in an error state, but the connection is valid";
    else if (connection_->closing())
        message = "Channel is in an error state, the AMQP connection is closing down";
    else if (connection_->closed())
        message = "Channel is in an error state, the AMQP connection has been closed";
    else message = "Channel is in error state, something went wrong with the AMQP connection";
    errorCallback_(message);
}

Deferred& ChannelImpl::close() {
    if (!usable()) return push(std::make_shared<Deferred>(state_ == State::closing));
    auto& deferred = push(ChannelCloseFrame(id_, 0, "", 0, 0));
    // Set only after the close frame was accepted: send drops frames in state closing and would
    // drop this one too. Frames queued earlier stay in the queue and still go out ahead of the
    // close.
    if (deferred) state_ = State::closing;
    return deferred;
}

Deferred& ChannelImpl::pause() {
    return push(ChannelFlowFrame(id_, false));
}

Deferred& ChannelImpl::resume() {
    return push(ChannelFlowFrame(id_, true));
}

DeferredConfirm& ChannelImpl::confirmSelect() {
    bool sent = send(ConfirmSelectFrame(id_, false));
    // Held in confirm_ as well as in the chain, because the chain releases it with the answer to
    // the request while acks and nacks arrive long after that.
    confirm_ = std::make_shared<DeferredConfirm>(!sent);
    return push(confirm_);
}

bool ChannelImpl::ack(uint64_t deliveryTag, int flags) {
    if (state_ == State::closing) return false;
    return send(BasicAckFrame(id_, deliveryTag, (flags & multiple) != 0));
}

bool ChannelImpl::reject(uint64_t deliveryTag, int flags) {
    if (state_ == State::closing) return false;
    if (flags & multiple) return send(BasicNackFrame(id_, deliveryTag, true, (flags & requeue) != 0));
    return send(BasicRejectFrame(id_, deliveryTag, (flags & requeue) != 0));
}

bool ChannelImpl::publish(std::string const& exchange, std::string const& routingKey,
                          Envelope const& envelope, int flags) {
    if (state_ == State::closing || !connection_) return false;
    // the frames of a message leave together (a large body in pieces of the
    // hand-over size); a handler that destroys the connection on the way ends it
    ConnectionImpl* connection = connection_;
    Monitor alive(connection);
    connection->cork();
    bool result = sendMessage(exchange, routingKey, envelope, flags);
    if (alive.valid()) connection->uncork();
    return result;
}

// Sends basic.publish, the content header and then the body in pieces. False means that the
// message was refused or broke off on the way.
bool ChannelImpl::sendMessage(std::string const& exchange, std::string const& routingKey,
                              Envelope const& envelope, int flags) {
    Monitor monitor(this);
    try {
        BasicPublishFrame publish(id_, exchange, routingKey, (flags & mandatory) != 0, (flags & immediate) != 0);
        BasicHeaderFrame header(id_, envelope);
        // a header refused after basic.publish went out would leave the broker
        // waiting for content that never comes: check everything first
        if (!fits(publish, header, envelope.bodySize())) return false;
        if (!send(publish)) return false;
        if (!monitor.valid()) return false;
        if (!send(header)) return false;
    } catch (std::length_error const&) {
        // an exchange name or routing key that no frame can carry
        return false;
    }
    // An empty body has no body frames, so the message is complete with its header.
    if (envelope.bodySize() == 0) return true;
    if (!monitor.valid() || !connection_) return false;
    uint64_t limit = bodyPiece();
    uint64_t offset = 0;
    uint64_t remaining = envelope.bodySize();
    while (remaining > 0) {
        // With a limit of 1000 and a body of 2500 bytes the pieces are 1000, 1000 and 500, at
        // offsets 0, 1000 and 2000. The cast below loses nothing, as the limit comes from a
        // uint32_t.
        uint64_t piece = std::min(limit, remaining);
        if (!send(BodyFrame(id_, envelope.body() + offset, static_cast<uint32_t>(piece)))) return false;
        // The monitor is asked before connection_ is read, and again after release, which may run
        // handlers too.
        if (!monitor.valid() || !connection_ || !connection_->release() || !monitor.valid()) return false;
        offset += piece;
        remaining -= piece;
    }
    return true;
}

// The first deferred becomes both ends of the chain; a later one is linked behind newest_. Answers
// carry no request number, so this order alone matches them to their requests.
void ChannelImpl::append(std::shared_ptr<Deferred> const& deferred) {
    if (!oldest_) {
        oldest_ = deferred;
    } else {
        newest_->add(deferred);
    }
    newest_ = deferred;
}

Deferred& ChannelImpl::push(Frame const& frame) {
    bool sent = send(frame);
    return push(std::make_shared<Deferred>(!sent));
}

// In state closing the frame is dropped and true returned, so callers that must report a loss,
// such as ack and publish, test the state themselves.
bool ChannelImpl::send(Frame const& frame) {
    if (state_ == State::closed || !connection_) return false;
    // from the close on, the channel's frames are dropped
    if (state_ == State::closing) return true;
    // A non-empty queue holds frames back even when no request is open, so that a frame sent by a
    // handler during flush cannot overtake the queued ones.
    if (waiting()) {
        // The flag stored with the copy tells flush whether to stop after this entry.
        queue_.emplace_back(frame.synchronous(), CopiedBuffer(frame));
        return true;
    }
    Monitor monitor(this);
    if (!connection_->send(frame)) return false;
    if (monitor.valid()) synchronous_ = frame.synchronous();
    return true;
}

// Takes frames that are already serialised, as Throttle sends them. Unlike the overload above it
// refuses them while closing, and it queues them as not synchronous, so flush goes on after them.
bool ChannelImpl::send(CopiedBuffer&& buffer) {
    if (state_ == State::closed || state_ == State::closing || !connection_) return false;
    if (waiting()) {
        queue_.emplace_back(false, std::move(buffer));
        return true;
    }
    Monitor monitor(this);
    if (!connection_->send(std::move(buffer))) return false;
    if (monitor.valid()) synchronous_ = false;
    return true;
}

// Sends queued entries up to and including the next synchronous one. With entries flagged true,
// false, true, false, the first call sends one, the second two and the third the last.
void ChannelImpl::flush() {
    synchronous_ = false;
    Monitor monitor(this);
    while (connection_ && !synchronous_ && !queue_.empty()) {
        // Moved out and removed before the send, because a handler may clear the queue or destroy
        // the channel meanwhile.
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        synchronous_ = entry.first;
        connection_->send(std::move(entry.second));
        if (!monitor.valid()) return;
    }
}

// Reports an answer to the oldest deferred and moves the chain on. Returns false only when the
// channel was destroyed on the way, so callers must not touch it then; an empty chain counts as
// success.
template <typename... Values>
bool ChannelImpl::settle(Values&&... values) {
    if (!oldest_) return true;
    // the answer releases the frames held back behind its request; sending them
    // may end in a handler that destroys the channel
    Monitor monitor(this);
    flush();
    if (!monitor.valid()) return false;
    // Asked again, because an error raised during the flush may have failed and emptied the chain.
    if (!oldest_) return true;
    auto deferred = oldest_;
    auto next = deferred->reportSuccess(std::forward<Values>(values)...);
    if (!monitor.valid()) return false;
    deferred->unchain();
    // The callback may have failed the channel and so emptied the chain already; then oldest_ must
    // not be set back to a link of the old one.
    if (oldest_ == deferred) {
        oldest_ = std::move(next);
        if (!oldest_) newest_.reset();
    }
    return true;
}

// For answers without data. The overloads below differ in the values they pass on, whose types
// select the matching reportSuccess of the deferred.
bool ChannelImpl::reportSuccess() {
    return settle();
}

bool ChannelImpl::reportSuccess(std::string const& name, uint32_t messageCount, uint32_t consumerCount) {
    return settle(name, messageCount, consumerCount);
}

bool ChannelImpl::reportSuccess(uint32_t count) {
    return settle(count);
}

bool ChannelImpl::reportSuccess(uint32_t messageCount, uint64_t deliveryTag, bool redelivered) {
    return settle(messageCount, deliveryTag, redelivered);
}

bool ChannelImpl::reportSuccess(std::string const& consumerTag) {
    return settle(consumerTag);
}

void ChannelImpl::reportReady() {
    // A channel closed before the broker answered the open stays in closing.
    if (state_ == State::opening) state_ = State::ready;
    Monitor monitor(this);
    // Held-back frames leave before the ready callback runs, so they precede what it sends.
    flush();
    if (!monitor.valid()) return;
    if (readyCallback_) readyCallback_();
}

// Settles the oldest deferred as a success and fails those still behind it. The error callback
// stays silent, as notify is false.
bool ChannelImpl::reportClosed() {
    state_ = State::closed;
    Monitor monitor(this);
    bool result = reportSuccess();
    if (!monitor.valid()) return result;
    reportError("Channel has been closed", false);
    return result;
}

void ChannelImpl::reportError(char const* message, bool notify) {
    // Set first, so that anything a callback below tries to send is refused.
    state_ = State::closed;
    synchronous_ = false;
    // the held-back frames are discarded, none is sent
    auto discarded = std::move(queue_);
    // A moved-from deque has no guaranteed content, so it is emptied explicitly.
    queue_.clear();
    Monitor monitor(this);
    char const* text = message;
    while (oldest_) {
        auto deferred = oldest_;
        auto next = deferred->reportError(text);
        if (!monitor.valid()) return;
        deferred->unchain();
        if (oldest_ == deferred) oldest_ = std::move(next);
        // Only the first deferred hears the real cause. With three waiting, the second and third
        // get this general text.
        text = "Channel is in error state";
    }
    newest_.reset();
    if (notify && errorCallback_) {
        errorCallback_(message);
        if (!monitor.valid()) return;
    }
    if (connection_) {
        // Keeps the channel alive while the connection drops its reference. connection_ is cleared
        // before the removal, so the destructor does not remove the channel again.
        auto self = shared_from_this();
        auto* connection = connection_;
        connection_ = nullptr;
        connection->remove(this);
    }
}

// Valid only right after startContent. An empty body ends the message at once, so the next frame
// must start a new one.
void ChannelImpl::receiveHeader(uint64_t bodySize) {
    if (content_ == Content::none) throw ProtocolException("content header without a message to start it");
    if (content_ == Content::body) throw ProtocolException("content header while a message body is pending");
    contentLeft_ = bodySize;
    content_ = bodySize == 0 ? Content::none : Content::body;
}

void ChannelImpl::receiveBody(uint64_t size) {
    if (content_ != Content::body) throw ProtocolException("body frame without a content header");
    // Checked before the subtraction, which would wrap around on unsigned values. For 10 announced
    // bytes, bodies of 6 and 4 leave 4 and then 0, and a further one is refused.
    if (size > contentLeft_) throw ProtocolException("body frame exceeds the announced body size");
    contentLeft_ -= size;
    if (contentLeft_ == 0) content_ = Content::none;
}

void ChannelImpl::reportCancelled(std::string const& tag) {
    auto found = consumers_.find(tag);
    if (found == consumers_.end()) return;
    // held until the report is done: the callback may release everything else
    std::shared_ptr<DeferredConsumer> consumer = std::move(found->second);
    // Removed before the callback runs, so that it can install a new consumer under the same tag
    // without losing it here.
    consumers_.erase(found);
    consumer->reportError("consumer cancelled by the broker");
}

// The pointer is borrowed from consumers_ and lasts only while the entry or another owner holds
// the consumer; null for an unknown tag.
DeferredConsumer* ChannelImpl::consumer(std::string const& tag) const {
    auto it = consumers_.find(tag);
    return it == consumers_.end() ? nullptr : it->second.get();
}

// A consumer already installed under the tag is replaced.
void ChannelImpl::install(std::string const& tag, std::shared_ptr<DeferredConsumer> const& consumer) {
    consumers_[tag] = consumer;
}

void ChannelImpl::uninstall(std::string const& tag) {
    consumers_.erase(tag);
}

// Must follow startContent, which would otherwise clear the receiver just installed.
void ChannelImpl::install(std::shared_ptr<DeferredReceiver> const& receiver) {
    receiver_ = receiver;
}

} // namespace AMQP
