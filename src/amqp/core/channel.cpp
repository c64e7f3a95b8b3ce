/*
 * Gives users a handle whose calls are forwarded to a shared ChannelImpl, which holds the state
 * and does the work. The same object is registered with the connection, so it can outlive the
 * handle. Requests return references to deferred results that the implementation's chain holds
 * until an answer or an error releases them, so a reference must not be kept beyond that. The bool
 * results of publish, ack and reject tell whether the frames were accepted, not whether the broker
 * has processed them.
 */
#include "amqp/core/channel.h"

#include <stdexcept>

#include "amqp/core/channelimpl.h"
#include "amqp/core/connection.h"
#include "amqp/deferred/deferred.h"
#include "amqp/fields/envelope.h"

namespace AMQP {

// The implementation is made by make_shared and attached in a second step, because attach calls
// shared_from_this, which needs an existing shared owner. When this constructor throws, the
// destructor below does not run; a failed attach has already undone its own registration.
Channel::Channel(Connection* connection) : implementation_(std::make_shared<ChannelImpl>()) {
    // Tested first, so that an unusable connection gets neither a registration nor a channel.open.
    if (!connection->usable())
        throw std::runtime_error("failed to open channel: connection is not active");
    if (!implementation_->attach(connection))
        throw std::runtime_error("failed to open channel: max number of channels has been reached");
}

// The deferred that close returns is dropped here. Callbacks installed earlier may still run after
// this object is gone, so they must not rely on it.
Channel::~Channel() {
    // the connection keeps the channel until the broker confirms the close
    if (implementation_) implementation_->close();
}

// One callback is kept: a second call replaces the first.
void Channel::onReady(ReadyCallback callback) {
    implementation_->onReady(std::move(callback));
}

// On a channel that is no longer usable the callback runs inside this call, so whatever it uses
// must be ready before.
void Channel::onError(ErrorCallback callback) {
    implementation_->onError(std::move(callback));
}

Deferred& Channel::close() {
    return implementation_->close();
}

Deferred& Channel::pause() {
    return implementation_->pause();
}

Deferred& Channel::resume() {
    return implementation_->resume();
}

bool Channel::ack(uint64_t deliveryTag, int flags) {
    return implementation_->ack(deliveryTag, flags);
}

// With the flag multiple this goes out as basic.nack, without it as basic.reject for a single
// message.
bool Channel::reject(uint64_t deliveryTag, int flags) {
    return implementation_->reject(deliveryTag, flags);
}

bool Channel::publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                      int flags) {
    return implementation_->publish(exchange, routingKey, envelope, flags);
}

// The envelope is a temporary that lives until the call returns, so the message bytes must stay
// valid that long.
bool Channel::publish(std::string const& exchange, std::string const& routingKey, char const* message,
                      uint64_t size, int flags) {
    return implementation_->publish(exchange, routingKey, Envelope(message, size), flags);
}

Deferred& Channel::declareExchange(std::string const& name, ExchangeType type, int flags, Table const& arguments) {
    return implementation_->declareExchange(name, type, flags, arguments);
}

Deferred& Channel::removeExchange(std::string const& name, int flags) {
    return implementation_->removeExchange(name, flags);
}

Deferred& Channel::bindExchange(std::string const& source, std::string const& target,
                                std::string const& routingKey, Table const& arguments) {
    return implementation_->bindExchange(source, target, routingKey, arguments);
}

Deferred& Channel::unbindExchange(std::string const& source, std::string const& target,
                                  std::string const& routingKey, Table const& arguments) {
    return implementation_->unbindExchange(source, target, routingKey, arguments);
}

DeferredQueue& Channel::declareQueue(std::string const& name, int flags, Table const& arguments) {
    return implementation_->declareQueue(name, flags, arguments);
}

Deferred& Channel::bindQueue(std::string const& exchange, std::string const& queue, std::string const& routingKey,
                             Table const& arguments) {
    return implementation_->bindQueue(exchange, queue, routingKey, arguments);
}

Deferred& Channel::unbindQueue(std::string const& exchange, std::string const& queue,
                               std::string const& routingKey, Table const& arguments) {
    return implementation_->unbindQueue(exchange, queue, routingKey, arguments);
}

DeferredDelete& Channel::purgeQueue(std::string const& name) {
    return implementation_->purgeQueue(name);
}

DeferredDelete& Channel::removeQueue(std::string const& name, int flags) {
    return implementation_->removeQueue(name, flags);
}

Deferred& Channel::setQos(uint16_t prefetchCount, bool global) {
    return implementation_->setQos(prefetchCount, global);
}

DeferredConsumer& Channel::consume(std::string const& queue, std::string const& tag, int flags,
                                   Table const& arguments) {
    return implementation_->consume(queue, tag, flags, arguments);
}

DeferredCancel& Channel::cancel(std::string const& tag) {
    return implementation_->cancel(tag);
}

DeferredGet& Channel::get(std::string const& queue, int flags) {
    return implementation_->get(queue, flags);
}

Deferred& Channel::recover(int flags) {
    return implementation_->recover(flags);
}

Deferred& Channel::startTransaction() {
    return implementation_->startTransaction();
}

Deferred& Channel::commitTransaction() {
    return implementation_->commitTransaction();
}

Deferred& Channel::rollbackTransaction() {
    return implementation_->rollbackTransaction();
}

DeferredConfirm& Channel::confirmSelect() {
    return implementation_->confirmSelect();
}

DeferredRecall& Channel::recall() {
    return implementation_->recall();
}

uint16_t Channel::id() const {
    return implementation_->id();
}

// Already true while the channel is opening, so requests can be made before the broker has
// answered the open; false as soon as a close has been accepted.
bool Channel::usable() const {
    return implementation_->usable();
}

} // namespace AMQP
