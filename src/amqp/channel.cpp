/*
 * Implements the user's handle as a thin layer over a shared ChannelImpl. The constructor attaches
 * the implementation to a connection, the other calls forward to it, and the destructor requests
 * the close. Since ownership is shared, the implementation can outlive the handle while the close
 * is pending.
 */
#include "amqp/channel.h"

#include <stdexcept>

#include "amqp/channelimpl.h"
#include "amqp/connection.h"
#include "amqp/deferred.h"
#include "amqp/envelope.h"

namespace AMQP {

Channel::Channel(Connection* connection) : implementation_(std::make_shared<ChannelImpl>()) {
    // The connection must not be null. Testing it before attach() tells an inactive connection
    // apart from one that refuses another channel. When either check throws, ~Channel does not
    // run, so no close is attempted.
    if (!connection->usable())
        throw std::runtime_error("failed to open channel: connection is not active");
    if (!implementation_->attach(connection))
        throw std::runtime_error("failed to open channel: max number of channels has been reached");
}

Channel::~Channel() {
    // the connection keeps the channel until the broker confirms the close
    if (implementation_) implementation_->close();
}

void Channel::onReady(ReadyCallback callback) {
    implementation_->onReady(std::move(callback));
}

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

bool Channel::reject(uint64_t deliveryTag, int flags) {
    return implementation_->reject(deliveryTag, flags);
}

bool Channel::publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                      int flags) {
    return implementation_->publish(exchange, routingKey, envelope, flags);
}

bool Channel::publish(std::string const& exchange, std::string const& routingKey, char const* message,
                      uint64_t size, int flags) {
    // The temporary Envelope lasts until publish returns, and so must the message bytes.
    return implementation_->publish(exchange, routingKey, Envelope(message, size), flags);
}

uint16_t Channel::id() const {
    return implementation_->id();
}

bool Channel::usable() const {
    return implementation_->usable();
}

} // namespace AMQP
