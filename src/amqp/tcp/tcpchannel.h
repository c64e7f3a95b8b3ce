#pragma once
#include "amqp/core/channel.h"
#include "amqp/tcp/tcpconnection.h"

namespace AMQP {

// A channel on the core of a TCP connection.
class TcpChannel : public Channel {
public:
    explicit TcpChannel(TcpConnection* connection) : Channel(connection->connection()) {}
    ~TcpChannel() override = default;
};

} // namespace AMQP
