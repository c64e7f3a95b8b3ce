#pragma once
// What all incoming SMTP sessions of the process share, and the worker contexts' way
// in: every connection a listening socket accepts becomes a `Receiver` on that worker.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "threads/context.h"

namespace Config {
class Rabbit;
class SMTP;
}
namespace Rabbit {
class Publishers;
}
namespace Status {
class MtaData;
}
namespace Smtp {
class Receiver;
class SuspectedIps;
}

namespace Smtp {

class Server : public Threads::Acceptor {
public:
    // main loop; without publishers nothing can be queued and every message is answered
    // "451". Logs the relay warning (below) when it applies.
    Server(Status::MtaData const& state, Config::SMTP const& smtp, Rabbit::Publishers* publishers);
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    ~Server() override;

    // worker thread: a new session on the accepted connection; a failing accept is
    // dropped
    void accept(Threads::Context* context, Tavolen::Network::TcpSocket* listener, bool secure) override;
    // worker thread: the worker ends; its sessions wind up (Receiver::stop). True while
    // any of them is left.
    bool stopping(Threads::Context* context) override;
    // worker thread: a session of the worker began, or ended (the last one of a worker
    // that ends wakes it)
    void opened(Threads::Context* context, Receiver* receiver);
    void closed(Threads::Context* context, Receiver* receiver);

    // the login protection (on the main loop; switched on with smtp-protection and a
    // login back end)
    SuspectedIps* protection() const { return protection_.get(); }
    Status::MtaData const& state() const { return state_; }
    Config::SMTP const& smtp() const { return smtp_; }
    Rabbit::Publishers* publishers() const { return publishers_; }

    // any worker thread: counts a session of the client (its key, DNS::clientKey: an
    // IPv6 address counts as its /64); false (nothing counted) when as many sessions of
    // it are open as perClient allows with the incoming places (0: not known)
    bool enter(std::string const& client, std::size_t places = 0);
    // the counted session of the client ended
    void leave(std::string const& client);

    // the sessions one client may hold: smtp-connections-per-client (0: no bound), but
    // never every incoming place (one fewer; at least one)
    static std::size_t perClient(std::size_t setting, std::size_t places);

    // the warning for settings that let every admitted client relay (no login and an
    // address range beyond loopback); empty when they do not
    static std::string warning(Config::SMTP const& smtp);
    // the lines for queue settings that leave received mail nowhere to go (an empty
    // rabbitmq-inbox or rabbitmq-local), logged as critical at construction
    static std::vector<std::string> warnings(Config::Rabbit const& rabbit);

private:
    Status::MtaData const& state_;
    Config::SMTP const& smtp_;
    std::unique_ptr<SuspectedIps> protection_;
    Rabbit::Publishers* publishers_;
    // open sessions per client (only clients with at least one)
    std::mutex clientsLock_;
    std::map<std::string, std::size_t> clients_;
    // the open sessions of each worker, and the workers that end
    std::mutex sessionsLock_;
    std::map<Threads::Context*, std::set<Receiver*>> sessions_;
    std::set<Threads::Context*> ending_;
};

} // namespace Smtp
