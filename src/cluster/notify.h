#pragma once
// The two commands of command mode that talk to the cluster without joining it: the
// notice that makes every member reload every configuration table (`Notify`), and the
// list of the members' management URLs (`Ping`). Each runs a private event loop on the
// calling thread against the first cluster broker address.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "cluster/message.h"
#include "rabbit/common/libev.h"

namespace Config {
class Cluster;
}

namespace Cluster {

class Notify {
public:
    // queues the notice {"reload": 4294967295} on the cluster exchange (not declared)
    // and a graceful close
    explicit Notify(Config::Cluster const& settings);
    Notify(Notify const&) = delete;
    Notify& operator=(Notify const&) = delete;
    virtual ~Notify();

    // runs the loop until the connection has closed or failed; true when no connection
    // or channel error was reported
    bool run();

    // the command: throws std::runtime_error "Could not connect to cluster" on failure
    static void command(Config::Cluster const& settings);

private:
    class Errors;

    Tavolen::Event::ThreadLoop loop_;
    std::unique_ptr<Errors> errors_;
    std::unique_ptr<AMQP::TcpConnection> connection_;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    bool success_ = true;
};

class Ping : public Rabbit::LibEv::Handler, private Tavolen::Event::TimerHandler {
public:
    // Does the whole listing: asks every member to announce itself and writes the "url"
    // of each member that answers within the cluster time-out to out, once per member,
    // in the order of arrival; a failure's message goes to err. Never throws for a
    // broker failure.
    Ping(Config::Cluster const& settings, std::ostream& out, std::ostream& err);
    Ping(Ping const&) = delete;
    Ping& operator=(Ping const&) = delete;
    ~Ping();

    // the most members listed and the largest record read
    static constexpr std::size_t maxMembers = 4096;
    static constexpr std::uint64_t maxMessage = 4u << 20;

    void onError(AMQP::TcpConnection* connection, char const* message) override;
    void onDetached(AMQP::TcpConnection* connection) override;

private:
    void onExpired() override;
    void fail(char const* message);
    void handle(Tavolen::JSON::Value const& record);

    std::ostream& out_;
    std::ostream& err_;
    Tavolen::Event::ThreadLoop loop_;
    Rabbit::LibEv handler_;
    // the current record of the exchange
    Delivery delivery_{maxMessage};
    std::unique_ptr<AMQP::TcpConnection> connection_;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    std::vector<std::string> seen_;
    Tavolen::Event::TimerWatcher timer_;
    bool done_ = false, failed_ = false;
};

} // namespace Cluster
