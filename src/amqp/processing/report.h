#pragma once
#include <memory>
#include <utility>

#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionimpl.h"

namespace AMQP {

// Hands the broker's answer to the oldest deferred result of the frame's
// channel; false when the channel does not exist. The channel is held until the
// report returns, so that a callback that releases it does not free it under way.
template <typename... Values>
bool reportToChannel(ConnectionImpl *connection, uint16_t id, Values &&...values)
{
    std::shared_ptr<ChannelImpl> channel = connection->channel(id);
    if (!channel)
        return false;
    channel->reportSuccess(std::forward<Values>(values)...);
    return true;
}

} // namespace AMQP
