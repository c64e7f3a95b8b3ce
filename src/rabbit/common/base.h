#pragma once
// The common base of the long-lived broker clients (outbox consumers, publishers):
// an event loop of its own (run by the subclass's thread), one connection to the
// broker address that answered the start-up check, one channel with publisher
// confirms and a bound on unconfirmed publishes, a cross-thread wake-up and a mutex
// for the state that other threads hand over. A failed connection is reported to
// the parent; there is no reconnection.
#include <memory>
#include <mutex>
#include <string>
#include "amqp/confirms/reliable.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/confirms/throttle.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "rabbit/common/interfaces.h"
#include "rabbit/common/libev.h"

namespace Config {
class Rabbit;
class Email;
}

namespace Rabbit {

class Base : public LibEv::Handler, public Tavolen::Event::SyncHandler {
public:
    // Runs on the thread that creates the client. The connection attempt starts when
    // run() runs the loop. The message settings may be null until they exist.
    Base(Parent* parent, Config::Rabbit const& rabbit, Config::Email const* email);
    Base(Base const&) = delete;
    Base& operator=(Base const&) = delete;
    // the subclass has stopped and joined its thread before
    virtual ~Base();

    // the body of the client's thread: returns once the connection has gone and the
    // wake-up has been stopped
    void run();

    // the local address and port of the broker socket ("127.0.0.1:40000") while the
    // connection is up, from any thread; throws std::runtime_error with the system's
    // text when there is none. The client's thread notes it when the connection is
    // ready: the connection itself is never read from another thread.
    std::string localAddress();

    // how long a graceful close of the connection waits for the broker's answer before
    // the connection ends without it (a broker that blocks publishers, a memory or disk
    // alarm, answers no close while its heartbeats go on; seconds)
    static double closeLimit;

protected:
    // notes the local address (client thread)
    void onReady(AMQP::TcpConnection* connection) override;
    // stops the wake-up and reports the failure to the parent
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    // the connection has gone: no local address any more
    void onDetached(AMQP::TcpConnection* connection) override;

    Parent* parent_;
    Tavolen::Event::ThreadLoop loop_;
    LibEv adapter_;
    Config::Rabbit const& rabbit_;
    Config::Email const* email_;
    AMQP::TcpConnection connection_;
    AMQP::TcpChannel channel_;
    AMQP::Reliable<AMQP::Throttle> reliable_;
    Tavolen::Event::SyncWatcher wakeup_;
    std::mutex lock_;

private:
    // the local address while connected, empty otherwise (under its own lock: any
    // thread reads it, whatever other locks it holds)
    std::mutex addressLock_;
    std::string address_;
};

} // namespace Rabbit
