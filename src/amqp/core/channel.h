#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/deferred/callbacks.h"
#include "amqp/core/exchangetype.h"
#include "amqp/core/flags.h"
#include "amqp/fields/table.h"

namespace AMQP {

class ChannelImpl;
class Connection;
class Deferred;
class DeferredCancel;
class DeferredConfirm;
class DeferredConsumer;
class DeferredDelete;
class DeferredGet;
class DeferredQueue;
class DeferredRecall;
class Envelope;

// A channel on a connection, as users hold it. Opening it registers the channel
// with the connection and sends channel.open; destroying it closes the channel.
class Channel {
public:
    // Throws std::runtime_error when the connection takes no more channels.
    explicit Channel(Connection* connection);
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;
    virtual ~Channel();

    void onReady(ReadyCallback callback);
    void onError(ErrorCallback callback);

    Deferred& close();
    Deferred& pause();
    Deferred& resume();

    bool ack(uint64_t deliveryTag, int flags = 0);
    bool reject(uint64_t deliveryTag, int flags = 0);
    bool publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                 int flags = 0);
    // The message bytes are not copied.
    bool publish(std::string const& exchange, std::string const& routingKey, char const* message,
                 uint64_t size, int flags = 0);

    // Operations that the broker answers: each returns a deferred result on which
    // the caller installs its callbacks at once. Flags are the constants of flags.h.
    Deferred& declareExchange(std::string const& name, ExchangeType type = ExchangeType::fanout, int flags = 0,
                              Table const& arguments = Table());
    Deferred& removeExchange(std::string const& name, int flags = 0);
    Deferred& bindExchange(std::string const& source, std::string const& target, std::string const& routingKey,
                           Table const& arguments = Table());
    Deferred& unbindExchange(std::string const& source, std::string const& target,
                             std::string const& routingKey, Table const& arguments = Table());
    DeferredQueue& declareQueue(std::string const& name, int flags = 0, Table const& arguments = Table());
    Deferred& bindQueue(std::string const& exchange, std::string const& queue, std::string const& routingKey,
                        Table const& arguments = Table());
    Deferred& unbindQueue(std::string const& exchange, std::string const& queue, std::string const& routingKey,
                          Table const& arguments = Table());
    DeferredDelete& purgeQueue(std::string const& name);
    DeferredDelete& removeQueue(std::string const& name, int flags = 0);
    Deferred& setQos(uint16_t prefetchCount, bool global = false);
    DeferredConsumer& consume(std::string const& queue, std::string const& tag = "", int flags = 0,
                              Table const& arguments = Table());
    DeferredCancel& cancel(std::string const& tag);
    DeferredGet& get(std::string const& queue, int flags = 0);
    Deferred& recover(int flags = 0);
    Deferred& startTransaction();
    Deferred& commitTransaction();
    Deferred& rollbackTransaction();
    DeferredConfirm& confirmSelect();
    // Messages that the broker hands back (mandatory ones without a route).
    DeferredRecall& recall();

    uint16_t id() const;
    bool usable() const;

    std::shared_ptr<ChannelImpl> const& implementation() const { return implementation_; }

protected:
    std::shared_ptr<ChannelImpl> implementation_;
};

} // namespace AMQP
