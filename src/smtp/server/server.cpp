/*
 * Keeps the state that the SMTP sessions of all workers share: the number of sessions per client
 * address, and the open receivers of each worker context. Two separate mutexes guard them, one for
 * the counts, one for the sessions together with the set of ending contexts. Construction logs
 * risky settings and creates the login protection. At a worker's end, stopping() marks its context
 * and stops its receivers, and closed() wakes that worker once the last one has gone.
 */
#include "smtp/server/server.h"
#include <algorithm>
#include <exception>
#include <vector>
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "config/sections/rabbit.h"
#include "config/sections/smtp.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/publishers.h"
#include "smtp/server/receiver.h"
#include "smtp/login/suspectedips.h"
#include "threads/worker.h"

namespace Smtp {

namespace {

// whether the range holds nothing but loopback addresses
bool loopbackOnly(Tavolen::Dns::IpRange const& range) {
    DNS::Ip const& address = range.address();
    unsigned const bits = range.mask().bits();
    if (address.version() == 4) return bits >= 8 && address.data()[0] == 127;
    return bits == 128 && address == DNS::Ip("::1");
}

} // namespace

Server::Server(Status::MtaData const& state, Config::SMTP const& smtp, Rabbit::Publishers* publishers)
    : state_(state), smtp_(smtp), publishers_(publishers) {
    std::string const text = warning(smtp);
    if (!text.empty()) Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << text << std::endl;
    // Without publishers there is no broker configuration to check, so the queue warnings are
    // skipped.
    if (publishers)
        for (auto const& line : warnings(publishers->current().rabbit()))
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::critical) << line << std::endl;
    protection_ = std::make_unique<SuspectedIps>(Tavolen::Event::MainLoop::instance(),
                                                 smtp.protection() && !smtp.auth().empty());
}

Server::~Server() = default;

std::string Server::warning(Config::SMTP const& smtp) {
    if (!smtp.auth().empty()) return {};
    // The first range that reaches past loopback settles it; later ones are not looked at.
    for (auto const& range : smtp.range().ranges())
        if (!loopbackOnly(range))
            return "smtp-auth is empty and smtp-range admits more than loopback: every admitted client may relay";
    return {};
}

std::vector<std::string> Server::warnings(Config::Rabbit const& rabbit) {
    std::vector<std::string> lines;
    if (rabbit.inbox().empty())
        lines.push_back("rabbitmq-inbox is empty: every received message for a recipient that is not local is answered "
                        "451, no queue takes it");
    Tavolen::JSON::Value const& local = rabbit.local();
    // A value that is not a string counts as empty too.
    if (local.type() != fjson_type_string || local.size() == 0)
        lines.push_back("rabbitmq-local is empty: every received message for a local recipient without a queue of its "
                        "own is answered 451, no queue takes it");
    return lines;
}

// With 10 places a setting of 20 becomes 9; with a single place it stays at least 1, since 0 would
// mean no limit to enter().
std::size_t Server::perClient(std::size_t setting, std::size_t places) {
    // one client never holds the last incoming place: another one is greeted
    if (setting == 0 || places == 0) return setting;
    return std::min(setting, std::max<std::size_t>(places - 1, 1));
}

// Only a true result has counted the session, so only that one may be matched by a leave().
bool Server::enter(std::string const& client, std::size_t places) {
    std::size_t const limit = perClient(smtp_.connectionsPerClient(), places);
    std::lock_guard<std::mutex> lock(clientsLock_);
    std::size_t& count = clients_[client];
    if (limit > 0 && count >= limit) {
        if (count == 0) clients_.erase(client);
        return false;
    }
    ++count;
    return true;
}

void Server::leave(std::string const& client) {
    std::lock_guard<std::mutex> lock(clientsLock_);
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    // Dropping the entry at zero keeps the map limited to clients with open sessions.
    if (--found->second == 0) clients_.erase(found);
}

void Server::opened(Threads::Context* context, Receiver* receiver) {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    sessions_[context].insert(receiver);
}

void Server::closed(Threads::Context* context, Receiver* receiver) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        auto found = sessions_.find(context);
        if (found == sessions_.end()) return;
        found->second.erase(receiver);
        if (!found->second.empty()) return;
        sessions_.erase(found);
        // Stays false for a worker that is not ending, which needs no wake-up when it merely runs
        // out of sessions.
        last = ending_.count(context) != 0;
    }
    // the worker that waits for its sessions may end now
    if (last) context->transfer(new Threads::Function([] {}));
}

bool Server::stopping(Threads::Context* context) {
    std::vector<Receiver*> open;
    {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        // Marked under the same lock as the snapshot, so a receiver that closes later finds the
        // mark in closed().
        ending_.insert(context);
        auto found = sessions_.find(context);
        if (found != sessions_.end()) open.assign(found->second.begin(), found->second.end());
    }
    // none of them goes at once (a closed session is deleted from the loop)
    for (auto* receiver : open) receiver->stop();
    // Counted afresh, as the lock was free during the stop() calls; true tells the caller that
    // sessions are still open.
    std::lock_guard<std::mutex> lock(sessionsLock_);
    return sessions_.count(context) != 0;
}

void Server::accept(Threads::Context* context, Tavolen::Network::TcpSocket* listener, bool secure) {
    try {
        // The pointer is not kept because the receiver owns itself; if its constructor throws, the
        // new expression frees the memory.
        new Receiver(this, context, listener, secure);
    } catch (std::exception const&) {
        // the connection could not be taken; nothing to answer
    }
}

} // namespace Smtp
