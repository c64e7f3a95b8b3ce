#include "dns/core/remotelookup.h"
#include <cstdlib>
#include "dns/core/core.h"
#include "dns/core/hosts.h"
#include "dns/core/tcp.h"

namespace DNS {

namespace {
// the first connection and up to ten reconnections after it was lost
constexpr std::size_t maxconnections = 11;
} // namespace

RemoteLookup::RemoteLookup(Core* core, char const* name, int type, Bits const& bits, Handler* handler)
    : Lookup(core, handler, ns_o_query, name, type, bits, nullptr), offset_(std::rand()) {}

RemoteLookup::~RemoteLookup() {
    cleanup();
}

bool RemoteLookup::exhausted() const {
    return !finished() && (tcp_ > 0 || count_ >= core_->attempts());
}

double RemoteLookup::delay(double now) const {
    if (count_ == 0 || finished()) return 0;
    double wait = tcp_ > 0 || count_ >= core_->attempts() ? core_->timeout() : core_->interval();
    double left = last_ + wait - now;
    return left > 0 ? left : 0;
}

bool RemoteLookup::execute(double now) {
    if (finished()) return true;
    if (tcp_ > 0 || (count_ > 0 && count_ >= core_->attempts())) {
        if (now >= last_ + core_->timeout()) return timeout();
        return false;
    }
    auto const& servers = core_->nameservers();
    if (servers.empty()) return timeout();
    std::size_t index = core_->rotate() ? std::size_t(unsigned(count_) + unsigned(offset_)) : count_;
    Ip server = servers[index % servers.size()];
    Inbound* socket = core_->datagram(server, query_);
    ++count_;
    last_ = now;
    if (socket) {
        socket->subscribe(this, server, query_.id());
        subscriptions_.emplace(socket, server);
    }
    return false;
}

void RemoteLookup::unsubscribe() {
    auto subscriptions = std::move(subscriptions_);
    subscriptions_.clear();
    for (auto const& [socket, server] : subscriptions) socket->unsubscribe(this, server, query_.id());
}

void RemoteLookup::cleanup() {
    handler_ = nullptr;
    if (connecting_) {
        Connecting* connecting = connecting_;
        connecting_ = nullptr;
        connecting->unsubscribe(this);
    }
    unsubscribe();
}

bool RemoteLookup::timeout() {
    Handler* handler = handler_;
    cleanup();
    core_->unanswered();
    if (handler) handler->onTimeout(this);
    return true;
}

bool RemoteLookup::report(Response const& response) {
    if (finished()) return false;
    Handler* handler = handler_;
    std::unique_ptr<FakeResponse> empty;
    std::unique_ptr<Response> local;
    if (response.rcode() == ns_r_nxdomain && response.questions() > 0) {
        try {
            Question question(response, 0);
            if (core_->exists(question.name())) {
                Request request(query_);
                empty = std::make_unique<FakeResponse>(request, question);
                local = std::make_unique<Response>(empty->data(), empty->size());
            }
        } catch (std::runtime_error const&) {
        }
    }
    // the truncated answer kept here may be the one reported: it lives on
    // until this lookup goes, past the callback
    cleanup();
    handler->onReceived(this, local ? *local : response);
    return true;
}

bool RemoteLookup::onReceived(Ip const& server, Response const& response) {
    if (finished() || !query_.matches(response)) return false;
    if (response.truncated() && tcp_ == 0) {
        // the datagrams are done with; the same server is asked over TCP
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            auto [socket, ip] = *it;
            it = subscriptions_.erase(it);
            socket->unsubscribe(this, ip, query_.id());
        }
        if (Connecting* connecting = core_->connect(server, this)) {
            connecting_ = connecting;
            tcp_ = 1;
            truncated_ = std::make_unique<Response>(response);
            last_ = Now();
            return false;
        }
    }
    int rcode = response.rcode();
    if (rcode == ns_r_formerr || rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused)
        core_->failed(server, rcode);
    return report(response);
}

bool RemoteLookup::onConnected(Ip const& server, Tcp* connection) {
    connecting_ = nullptr;
    if (finished()) return false;
    if (connection->send(query_)) {
        connection->subscribe(this, server, query_.id());
        subscriptions_.emplace(connection, server);
        return false;
    }
    return onLost(server);
}

bool RemoteLookup::onLost(Ip const& server) {
    if (finished()) return false;
    // the connection dropped this subscriber itself
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second == server && dynamic_cast<Tcp*>(it->first)) {
            Inbound* socket = it->first;
            it = subscriptions_.erase(it);
            socket->unsubscribe(this, server, query_.id());
        } else {
            ++it;
        }
    }
    if (tcp_ < maxconnections) {
        if (Connecting* connecting = core_->connect(server, this)) {
            connecting_ = connecting;
            ++tcp_;
            return false;
        }
    }
    return report(*truncated_);
}

bool RemoteLookup::onFailure(Ip const&) {
    connecting_ = nullptr;
    if (finished()) return false;
    return report(*truncated_);
}

} // namespace DNS
