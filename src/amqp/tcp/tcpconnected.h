#pragma once
#include "amqp/tcp/tcpbuffers.h"
#include "amqp/tcp/tcpstate.h"

namespace AMQP {

// A connected plain socket: writes what the core sends, reads what it expects.
class TcpConnected : public TcpExtState {
public:
    TcpConnected(TcpExtState* state, TcpOutBuffer&& buffer);
    ~TcpConnected() override = default;

    uint64_t queued() const override { return _out.size(); }
    TcpState* process(Monitor const& monitor, int fd, int flags) override;
    void send(char const* buffer, uint64_t size) override;
    void close() override;
    void maxframe(uint64_t size) override { _reallocate = size; }

private:
    // true when the transfer failed (and the failure was reported)
    bool reportError(int64_t result);

    TcpOutBuffer _out;
    TcpInBuffer _in;
    uint64_t _reallocate = 0;
    bool _closing = false;
};

} // namespace AMQP
