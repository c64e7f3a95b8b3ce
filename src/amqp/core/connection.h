#pragma once
#include <cstdint>
#include <string>

#include "amqp/core/connectionimpl.h"

namespace AMQP {

class Buffer;
class ConnectionHandler;
class Login;

// One connection to a broker over a transport of the owner's choice: the handler
// sends the bytes, the owner passes the received ones to parse.
class Connection {
public:
    Connection(ConnectionHandler* handler, Login const& login, std::string const& vhost = "/")
        : implementation_(this, handler, login, vhost) {}
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    virtual ~Connection() = default;

    uint64_t parse(Buffer const& buffer) { return implementation_.parse(buffer); }
    uint64_t parse(char const* data, uint64_t size);

    bool fail(char const* message) { return implementation_.fail(message); }
    bool close() { return implementation_.close(); }
    bool heartbeat() { return implementation_.heartbeat(); }

    uint32_t maxFrame() const { return implementation_.maxFrame(); }
    uint32_t expected() const { return implementation_.expected(); }
    bool usable() const { return implementation_.usable(); }
    bool ready() const { return implementation_.ready(); }
    bool closed() const { return implementation_.closed(); }

    ConnectionImpl* implementation() { return &implementation_; }

private:
    ConnectionImpl implementation_;
};

} // namespace AMQP
