#pragma once
#include <cstdint>
#include <memory>

namespace AMQP {

class ChannelImpl;

// The connection as received frames see it: the operations that processing a
// frame reports to. The connection core implements them.
class ConnectionImpl {
public:
    virtual ~ConnectionImpl() = default;

    // a heartbeat arrived; the connection tells its handler
    virtual void reportHeartbeat() = 0;

    // the channel with that id; empty when there is none
    virtual std::shared_ptr<ChannelImpl> channel(uint16_t id) const = 0;
};

} // namespace AMQP
