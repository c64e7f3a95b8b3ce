#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/callbacks.h"

namespace AMQP {

class ChannelImpl;
class Connection;
class Deferred;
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

    uint16_t id() const;
    bool usable() const;

    std::shared_ptr<ChannelImpl> const& implementation() const { return implementation_; }

protected:
    std::shared_ptr<ChannelImpl> implementation_;
};

} // namespace AMQP
