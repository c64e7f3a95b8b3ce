#pragma once
#include "amqp/tcp/tcpstate.h"

namespace AMQP {

// The final state: no descriptor, everything is ignored.
class TcpClosed : public TcpState {
public:
    explicit TcpClosed(TcpParent* parent) : TcpState(parent) {}
    explicit TcpClosed(TcpState const* state) : TcpState(state) {}

    bool closed() const override { return true; }
};

} // namespace AMQP
