#pragma once
// The start-up check of a broker address list: connects, on the calling thread with a
// private loop, to the addresses in their order until one answers, keeps that
// connection, and can run set-up work (the declarations) on a fresh channel of it.
#include <cstddef>
#include <functional>
#include <memory>
#include "base/event/loop.h"
#include "rabbit/common/libev.h"

namespace AMQP {
class TcpChannel;
}

namespace Rabbit {

class Addresses;

class Check : public LibEv::Handler {
public:
    // Blocks until an address answers; throws std::runtime_error "No AMQP server is
    // accessible" when none does (one warning is logged per failed address). The
    // list must outlive the check.
    Check(Addresses const& addresses, bool verify);
    Check(Check const&) = delete;
    Check& operator=(Check const&) = delete;
    virtual ~Check();

    // Runs the function on a new channel and waits until the channel has closed
    // after all that the function queued on it; false when the channel failed (or
    // there is no connection). An empty function throws std::bad_function_call.
    bool run(std::function<void(AMQP::TcpChannel&)> const& function);

    // the position of the address that answered
    size_t index() const { return index_; }

private:
    void onReady(AMQP::TcpConnection* connection) override;
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    void onDetached(AMQP::TcpConnection* connection) override;

    Addresses const& addresses_;
    Tavolen::Event::ThreadLoop loop_;
    LibEv adapter_;
    bool stopping_ = false;
    size_t index_ = 0;
    std::unique_ptr<AMQP::TcpConnection> connection_;
};

} // namespace Rabbit
