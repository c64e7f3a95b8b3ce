#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpbuffers.h"
#include "amqp/tcp/tcpstate.h"

namespace AMQP {

// The first state: a thread of its own resolves the host name and connects, while
// output is kept; the pipe wakes the owner's loop when the thread is done.
class TcpResolver : public TcpExtState {
public:
    // throws std::runtime_error when the pipe cannot be made, std::system_error when
    // the thread cannot start
    TcpResolver(TcpParent* parent, std::string hostname, uint16_t port, bool secure, int32_t timeout,
                ConnectionOrder const& order);
    ~TcpResolver() override;

    // -1 until the thread's result is taken: the thread writes the socket meanwhile
    int fileno() const override { return -1; }
    uint64_t queued() const override { return _buffer.size(); }
    TcpState* process(Monitor const& monitor, int fd, int flags) override;
    void send(char const* buffer, uint64_t size) override { _buffer.add(buffer, size); }
    int watched() const override { return _pipe.in(); }

private:
    void run();
    TcpState* proceed(Monitor const& monitor);

    std::string _hostname;
    bool _secure;
    uint16_t _port;
    int32_t _timeout;
    Pipe _pipe;
    // written by the thread before its wake-up byte, read by the owner afterwards
    std::string _error;
    std::atomic<int> _connected{-1};
    TcpOutBuffer _buffer;
    std::thread _thread;
    ConnectionOrder _order;
};

} // namespace AMQP
