#pragma once
// The broker connection of one load: a private loop, the certificate-checking handler
// and a connection to the broker address in use. Readers queue declarations on it;
// nothing is sent until the load ends, when the connection is closed gracefully and
// the private loop runs until nothing is left on it.
#include <memory>
#include "base/event/loop.h"
#include "base/event/watchers.h"

namespace AMQP {
class TcpConnection;
}
namespace Config {
class Rabbit;
}
namespace Rabbit {
class Verifier;
}

namespace Database {

class Rabbit : private Tavolen::Event::TimerHandler {
public:
    // limit: seconds that the end of a load may spend on the broker before the
    // connection is dropped (a peer that accepts but never answers)
    explicit Rabbit(Config::Rabbit const& settings, double limit = 30.0);
    Rabbit(Rabbit const&) = delete;
    Rabbit& operator=(Rabbit const&) = delete;
    // closes the connection and runs the private loop to its end (see finish)
    virtual ~Rabbit();

    Config::Rabbit const& settings() const { return settings_; }
    AMQP::TcpConnection& connection() { return *connection_; }

    // closes after the queued frames and runs the loop until the connection has
    // closed or failed; a failure of the broker is not reported and loses only the
    // declarations of this load. Runs once; never throws.
    void finish() noexcept;

private:
    void onExpired() override;

    Config::Rabbit const& settings_;
    Tavolen::Event::ThreadLoop loop_;
    std::unique_ptr< ::Rabbit::Verifier> handler_;
    std::unique_ptr<AMQP::TcpConnection> connection_;
    double limit_;
    bool finished_ = false;
};

} // namespace Database
