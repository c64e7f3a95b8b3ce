#pragma once
// Helpers of the delivery-tree tests that run against the private broker of the
// rabbitmq fixture: the queue tool (tests/rabbit/queues.py), the state of a queue,
// polling with a bound, whether the broker accepts connections, and a recording tree
// whose parking queues are temporary queues of that broker.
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
#include "../rabbit/support.h"

namespace BrokerTools {

inline std::string tool(std::string const& arguments) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TESTS) + "/queues.py' '" +
                            RabbitTest::plainAddress() + "' " + arguments + " 2>&1");
}

// "messages consumers" of a queue as the broker lists it: the messages ready and those
// delivered but not settled (a temporary queue's consumer holds one back while its owner
// takes none), and its consumers; "(none)" when a listing leaves the queue out. Listings
// are tried again a second apart when one fails or the queue's count is unknown.
inline std::string state(std::string const& queue) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        bool listed = false, unknown = false;
        for (auto const& row : Testing::tabRows(RabbitTest::fixture("ctl", "list_queues name messages consumers"))) {
            if (row.size() != 3) continue;
            if (row[0] != queue) listed = true;
            else if (row[1].empty() || row[2].empty()) unknown = true;
            else return row[1] + " " + row[2];
        }
        if (listed && !unknown) return "(none)";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return "(unlisted)";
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
