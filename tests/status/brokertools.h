#pragma once
// Helpers of the delivery-tree tests that run against the private broker of the
// rabbitmq fixture: the queue tool (tests/rabbit/queues.py), polling with a bound,
// whether the broker accepts connections, and a recording tree whose parking queues
// are temporary queues of that broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include "fixture.h"
#include "rabbit/clients/connection.h"
#include "status/mtas/brokerparking.h"
#include "support.h"

namespace BrokerTools {

inline std::string tool(std::string const& arguments) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TESTS) + "/queues.py' '" +
                            RabbitTest::plainAddress() + "' " + arguments + " 2>&1");
}

// "ready unacknowledged" of a queue
inline std::string queueState(std::string const& queue) {
    std::string out = tool("state '" + queue + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

template <typename Predicate>
bool eventually(Predicate predicate, int seconds = 40) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return predicate();
}

// whether the broker of the fixture accepts connections now (its state directory
// outlives it)
inline bool running() {
    std::string host = RabbitTest::broker("host"), port = RabbitTest::broker("port");
    if (host.empty() || port.empty()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    bool ok = ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

struct Application : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

// a recording tree of the tests whose parking queues are temporary queues of the broker
template <typename Tree>
class BrokerParkingTree : public Tree {
public:
    BrokerParkingTree(Rabbit::Connection* connection, Rabbit::Handler* handler) : connection_(connection), handler_(handler) {}
    std::unique_ptr<Status::ParkingQueue> parking(std::string const& name) override {
        return std::make_unique<Status::BrokerParking>(connection_, handler_, name);
    }

private:
    Rabbit::Connection* connection_;
    Rabbit::Handler* handler_;
};

} // namespace BrokerTools
