#include "http/server/server.h"
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include "base/event/loop.h"
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/header.h"
#include "network/peers/netaddress.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Httpd {

class WebSocketPlace;

// the places of the WebSockets; the places given out keep it
struct Server::Sockets {
    std::mutex mutex;
    SocketLimits limits;
    std::size_t total = 0;
    std::unordered_map<std::string, std::size_t> keys;
    std::unordered_map<std::string, std::size_t> clients;
    // the places held by each share (a client address, or a key where addresses are not
    // bounded), and the places in the order they were given out
    std::unordered_map<std::string, std::size_t> shares;
    std::list<WebSocketPlace*> places;

    // under the mutex: the place counts no more
    void remove(WebSocketPlace& place);
    // under the mutex, every place taken: the oldest place of the share that holds most
    // gives way, when that share holds more than one place more than the newcomer's
    bool makeRoom(std::string const& share);
};

// one WebSocket's place
class WebSocketPlace {
public:
    WebSocketPlace(std::shared_ptr<Server::Sockets> sockets, std::string key, std::string client, std::string share)
        : sockets_(std::move(sockets)), key_(std::move(key)), client_(std::move(client)), share_(std::move(share)) {}
    WebSocketPlace(WebSocketPlace const&) = delete;
    WebSocketPlace& operator=(WebSocketPlace const&) = delete;
    ~WebSocketPlace();

    std::shared_ptr<Server::Sockets> sockets_;
    std::string key_;
    std::string client_;
    std::string share_;
    // in the list of places while it counts
    std::list<WebSocketPlace*>::iterator at_;
    bool counted_ = true;
    // closes the WebSocket that holds the place (under the mutex)
    std::function<void()> close_;
};

void Server::Sockets::remove(WebSocketPlace& place) {
    place.counted_ = false;
    places.erase(place.at_);
    --total;
    auto found = keys.find(place.key_);
    if (found != keys.end() && --found->second == 0) keys.erase(found);
    auto share = shares.find(place.share_);
    if (share != shares.end() && --share->second == 0) shares.erase(share);
    if (place.client_.empty()) return;
    auto client = clients.find(place.client_);
    if (client != clients.end() && --client->second == 0) clients.erase(client);
}

bool Server::Sockets::makeRoom(std::string const& share) {
    auto own = shares.find(share);
    std::size_t held = own == shares.end() ? 0 : own->second;
    // the share that holds most among the places that can be closed
    std::string largest;
    std::size_t most = 0;
    for (WebSocketPlace* place : places) {
        if (!place->close_) continue;
        std::size_t count = shares[place->share_];
        if (count > most) {
            most = count;
            largest = place->share_;
        }
    }
    // a share that holds none always gets one; others only from a share that holds two
    // more, so that equal shares do not take turns closing each other
    if (most == 0 || (held > 0 && most <= held + 1)) return false;
    for (WebSocketPlace* place : places) {
        if (place->share_ != largest || !place->close_) continue;
        std::function<void()> close = std::move(place->close_);
        place->close_ = nullptr;
        remove(*place);
        close();
        return true;
    }
    return false;
}

Server::Server(Event::Loop* loop, OpenSSL::SslContext* context, Httpd::Handler* handler, int maximum)
    : loop_(loop), context_(context), handler_(handler), maximum_(maximum > 0 ? maximum : 0), sync_(loop, this),
      sockets_(std::make_shared<Sockets>()) {
    // the wake-up alone never keeps the loop running
    loop_->unref();
}

Server::~Server() {
    retryTimer_.stop();
    close();
    loop_->ref();
    sync_.stop();
}

bool Server::listen(DNS::Ip const& address, std::uint16_t port, bool secure) {
    if (secure && !context_) return false;
    auto* socket = new Network::TcpSocket(loop_, this);
    if (!socket->listen(address, port, false)) {
        delete socket;
        return false;
    }
    (secure ? secure_ : plain_).push_back(socket);
    return true;
}

void Server::close() {
    for (auto* socket : plain_) delete socket;
    for (auto* socket : secure_) delete socket;
    plain_.clear();
    secure_.clear();
}

void Server::shutdown() {
    stopping_ = true;
    retryTimer_.stop();
    close();
    // each one ends alone: a copy, as every end leaves the list
    std::vector<Connection*> open(connections_.begin(), connections_.end());
    for (Connection* connection : open) connection->shutdown();
}

std::uint16_t Server::port(bool secure) const {
    auto const& list = secure ? secure_ : plain_;
    std::uint16_t standard = secure ? 443 : 80, last = 0;
    for (auto* socket : list) {
        last = Network::SocketAddress(*socket).port();
        if (last == standard) return last;
    }
    return last;
}

bool Server::enter(std::string const& client) {
    std::size_t& count = clients_[client];
    if (perClient_ && count >= perClient_) {
        if (!count) clients_.erase(client);
        return false;
    }
    ++count;
    return true;
}

void Server::leave(std::string const& client) {
    auto found = clients_.find(client);
    if (found != clients_.end() && --found->second == 0) clients_.erase(found);
}

void Server::vouch(std::string const& client) { ++vouched_[client]; }

void Server::unvouch(std::string const& client) {
    auto found = vouched_.find(client);
    if (found != vouched_.end() && --found->second == 0) vouched_.erase(found);
}

bool Server::vouched(std::string const& client) const { return vouched_.count(client) != 0; }

void Server::decrement() {
    std::int64_t before = count_.fetch_sub(1);
    if (maximum_ && before >= maximum_) sync_.synchronize();
}

std::shared_ptr<void> Server::reserve(std::string const& key, int& status, std::string const& client) {
    std::lock_guard<std::mutex> lock(sockets_->mutex);
    auto const& limits = sockets_->limits;
    auto held = sockets_->keys.find(key);
    if (limits.each && held != sockets_->keys.end() && held->second >= limits.each) {
        status = 429;
        return nullptr;
    }
    // one address takes no more than its share, whatever logins it holds
    bool addressed = !client.empty() && limits.perClient;
    if (addressed) {
        auto found = sockets_->clients.find(client);
        if (found != sockets_->clients.end() && found->second >= limits.perClient) {
            status = 429;
            return nullptr;
        }
    }
    // every place taken: a newcomer of a share that holds fewer takes the place of one
    // of the share that holds most, so that no set of clients keeps another out
    std::string share = addressed ? "address " + client : "key " + key;
    if (limits.total && sockets_->total >= limits.total && !sockets_->makeRoom(share)) {
        status = 503;
        return nullptr;
    }
    ++sockets_->keys[key];
    if (addressed) ++sockets_->clients[client];
    ++sockets_->shares[share];
    ++sockets_->total;
    auto place = std::make_shared<WebSocketPlace>(sockets_, key, addressed ? client : std::string(), share);
    place->at_ = sockets_->places.insert(sockets_->places.end(), place.get());
    return place;
}

void Server::closer(std::shared_ptr<void> const& place, std::function<void()> close) {
    if (!place) return;
    auto* held = static_cast<WebSocketPlace*>(place.get());
    std::lock_guard<std::mutex> lock(held->sockets_->mutex);
    held->close_ = held->counted_ ? std::move(close) : nullptr;
}

void Server::socketLimits(SocketLimits const& value) {
    std::lock_guard<std::mutex> lock(sockets_->mutex);
    sockets_->limits = value;
}

Server::SocketLimits Server::socketLimits() const {
    std::lock_guard<std::mutex> lock(sockets_->mutex);
    return sockets_->limits;
}

std::size_t Server::sockets() const {
    std::lock_guard<std::mutex> lock(sockets_->mutex);
    return sockets_->total;
}

WebSocketPlace::~WebSocketPlace() {
    std::lock_guard<std::mutex> lock(sockets_->mutex);
    if (counted_) sockets_->remove(*this);
}

std::list<Connection*>::iterator Server::enlist(Connection* connection) {
    return connections_.insert(connections_.end(), connection);
}

void Server::unlist(std::list<Connection*>::iterator place) { connections_.erase(place); }

bool Server::yielding() const {
    double now = Event::Loop::monotonic();
    for (Connection* connection : connections_)
        if (connection->yields(now)) return true;
    return false;
}

bool Server::evict(Connection* newcomer) {
    double now = Event::Loop::monotonic();
    auto held = [this](Connection* connection) {
        auto found = clients_.find(connection->client());
        return found == clients_.end() ? std::size_t(0) : found->second;
    };
    // the newcomer's client's places besides its own
    std::size_t own = held(newcomer) - 1;
    // a client that a logged-on request vouches for takes them from the others whatever
    // they hold (its own are bounded per client all the same)
    bool favoured = vouched(newcomer->client());
    // How much each connection stands to lose, the least first:
    //  0. it does nothing with its slot: one of the newcomer's own client (unless that is
    //     vouched for) that is idle or whose peer neither sends nor takes anything for a
    //     second, or one of a client none vouches for that has done nothing for a second
    //     (idle, or stalled so); the longest first;
    //  1. of the client that holds most places (two more than the newcomer's, or any
    //     when the newcomer's holds none or is vouched for and that is not), the one that
    //     has been at what it does the longest, among those that read a request, wait
    //     for one, wait for time alone or stall: so that no set of clients, however
    //     slowly they send, keeps a new one out;
    //  2. the same among the connections of a vouched client and those whose request may
    //     be on its way (a browser's parallel connections, just opened, take nothing from
    //     each other), then one of a vouched newcomer's own client as in 0.
    struct Weight {
        int rank = 3;
        std::size_t count = 0;
        double since = 0;
        bool lighter(Weight const& other) const {
            if (rank != other.rank) return rank < other.rank;
            if (count != other.count) return count > other.count;
            return since < other.since;
        }
    };
    Connection* victim = nullptr;
    Weight least;
    for (Connection* connection : connections_) {
        if (connection == newcomer || !connection->yields(now)) continue;
        bool mine = connection->client() == newcomer->client();
        bool vouched = this->vouched(connection->client());
        double since = connection->since();
        // what another client's weighs when it does more than nothing, or may be early
        auto busy = [&](bool protect) {
            std::size_t count = held(connection);
            if (!(favoured && !vouched) && own > 0 && count < own + 2) return Weight{3, 0, since};
            return Weight{protect ? 2 : 1, count, since};
        };
        Weight weight;
        if (mine) {
            if (connection->idle() || connection->stalled(now)) weight = Weight{favoured ? 2 : 0, 0, since};
        } else if (!vouched &&
                   (connection->idle() ? now - since >= Connection::crowdedLimit : connection->stalled(now))) {
            weight = Weight{0, 0, since};
        } else {
            weight = busy(vouched);
        }
        if (weight.rank == 3 || (victim && !weight.lighter(least))) continue;
        // asked only of the lightest so far (a system call)
        if (connection->early(now)) {
            if (mine) continue;
            weight = busy(true);
            if (weight.rank == 3 || (victim && !weight.lighter(least))) continue;
        }
        victim = connection;
        least = weight;
    }
    if (!victim) return false;
    victim->evict();
    return true;
}

void Server::pause() {
    for (auto* socket : plain_) socket->detach();
    for (auto* socket : secure_) socket->detach();
    // a slot may become one to take without any connection ending
    retryTimer_.stop();
    retryTimer_.start(loop_);
}

void Server::onConnect(Network::TcpSocket* listener) {
    bool secure = false;
    for (auto* socket : secure_)
        if (socket == listener) secure = true;
    Httpd::Handler* handler = secure_.empty() || secure ? handler_ : this;
    // while every slot works, the listeners wait
    if (maximum_ && count_ >= maximum_ && !yielding()) return pause();
    ++count_;
    Connection* connection = nullptr;
    try {
        // counted before it exists: a connection refused in its constructor (its client
        // holds its share) has left
        connection = new Connection(this, loop_, *listener, secure ? context_ : nullptr, handler);
    } catch (std::runtime_error const&) {
        --count_;
        return;
    }
    // past the maximum a new client takes the slot of a connection that does little
    // with it, of a client that holds more; a client that holds as many as any other
    // gets no more (closed unanswered)
    if (maximum_ && count_ > maximum_ && !evict(connection)) connection->evict();
}

void Server::onSynchronize() {
    retryTimer_.stop();
    for (auto* socket : plain_) socket->resume();
    for (auto* socket : secure_) socket->resume();
}

Receiver* Server::onFetch(Connection* connection, Header const& header) {
    Features features(header);
    std::string location = "https://";
    try {
        char const* host = header.get("host");
        if (!host) throw std::runtime_error("no host header set");
        std::string value(host);
        // the host without its port: a name, an IPv4 address or a bracketed IPv6 one; a
        // Host header of other bytes is never copied into the answer
        std::string name = value[0] == '[' ? value.substr(0, value.find(']') + 1) : value.substr(0, value.find(':'));
        bool bracketed = name.size() > 2 && name.front() == '[' && name.back() == ']';
        std::string inner = bracketed ? name.substr(1, name.size() - 2) : name;
        char const* allowed = bracketed ? "0123456789abcdefABCDEF:." :
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
        if (inner.empty() || inner.size() > 253 || inner.find_first_not_of(allowed) != std::string::npos)
            throw std::runtime_error("invalid host header");
        location += name;
    } catch (std::runtime_error const&) {
        connection->close(features, 404, "");
        return nullptr;
    }
    std::uint16_t port = this->port(true);
    if (port != 443) location += ":" + std::to_string(port);
    location.append(header.resource().data(), header.resource().length());

    connection->result(features, 301);
    connection->date();
    connection->header("content-length", "0");
    connection->header("connection", "close");
    connection->header("cache-control", "no-cache");
    connection->header("location", location.c_str());
    connection->buffer("\r\n", 2);
    connection->flush();
    connection->close();
    return nullptr;
}

Collector* Server::onHeader(Connection*, Header const&) { return nullptr; }

Endpoint* Server::onConnect(Connection*, Header const&) { return nullptr; }

} // namespace Tavolen::Httpd
