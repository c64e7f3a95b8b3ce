#pragma once
// The embedded HTTP/1.1 server: listening sockets (plain and TLS), the connection
// limits (in all and per client address), the bounds of the WebSockets and the
// redirect of plain requests to the TLS port.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include "base/event/watchers.h"
#include "http/server/handler.h"
#include "network/peers/proxyheader.h"
#include "network/tcp/tcphandler.h"

namespace DNS {
class Ip;
}
namespace Tavolen::OpenSSL {
class SslContext;
}
namespace Tavolen::Network {
class TcpSocket;
}

namespace Tavolen::Httpd {

class Server : public Network::TcpHandler, public Event::SyncHandler, public Handler {
public:
    // a maximum of 0 or less means no limit
    Server(Event::Loop* loop, OpenSSL::SslContext* context, Httpd::Handler* handler, int maximum);
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;
    ~Server() override;

    // false for a secure listener without a TLS context, or when binding fails
    bool listen(DNS::Ip const& address, std::uint16_t port, bool secure);
    // stops listening; accepted connections stay
    void close();
    // the server stops: no more listening, every connection that reads a request, waits
    // for one or closes ends at once, and those whose answer is pending close after it
    // (WebSockets are not the server's: their pool ends them)
    void shutdown();
    bool stopping() const { return stopping_; }
    // the standard port (80, 443) when listened on, else the last listener's; 0 for none
    std::uint16_t port(bool secure) const;
    // loop thread: a connection from the client address comes; false when that address
    // holds its share already (the connection is dropped then, unanswered)
    bool enter(std::string const& client);
    // loop thread: a connection of the client address went away, or became a WebSocket
    void leave(std::string const& client);
    // loop thread: a connection went away, or became a WebSocket
    void decrement();
    // loop thread: a connection of the client is vouched for (Connection::vouch), or one
    // that was went away; whether one of the client's open connections is
    void vouch(std::string const& client);
    void unvouch(std::string const& client);
    bool vouched(std::string const& client) const;

    // the HTTP connections open (WebSockets are counted apart)
    std::int64_t count() const { return count_; }
    // the WebSockets open; any thread. Each WebSocket holds the count it was opened in
    // and counts itself out of it at its end, which may come after the server's (a
    // WebSocket handed to another thread is closed there, in that thread's time)
    std::int64_t websockets() const { return websockets_->load(); }
    std::shared_ptr<std::atomic<std::int64_t>> const& websocketCount() const { return websockets_; }
    // the connections at once from one client address; 0: no bound
    std::size_t perClient() const { return perClient_; }
    void perClient(std::size_t value) { perClient_ = value; }
    // more than three quarters of the slots are taken: connections that wait for a
    // request or a handshake are ended sooner, so that new clients get in
    bool crowded() const { return maximum_ && count_ * 4 > maximum_ * 3; }
    // loop thread: the connections that hold a slot, which a new one may take when every
    // slot is held (Connection registers itself while it counts)
    std::list<Connection*>::iterator enlist(Connection* connection);
    void unlist(std::list<Connection*>::iterator place);

    // WebSockets hold no slot of the listeners; they have bounds of their own: in all,
    // for each key (a login, say) and for each client address. 0: no bound.
    struct SocketLimits {
        std::size_t total = 0;
        std::size_t each = 0;
        std::size_t perClient = 0;
    };
    void socketLimits(SocketLimits const& value);
    SocketLimits socketLimits() const;
    // loop thread: a place for one more WebSocket of the key (and of the client address,
    // when given), given back when the last copy of the result goes (any thread); null
    // when a bound is reached, with the status that says which (503: every place taken,
    // 429: the key's or the address's)
    // When every place is taken, a newcomer whose share (its client address where
    // addresses are bounded, else its key) holds none, or at least two places fewer than
    // the share that holds most, takes the place of that share's oldest one that can be
    // closed: that place counts no more and its WebSocket is closed.
    std::shared_ptr<void> reserve(std::string const& key, int& status, std::string const& client = std::string());
    // any thread: how the WebSocket that holds the place (of reserve) is closed when a
    // newcomer takes its place; called under the places' lock, so it must only start the
    // close (null: it cannot be closed, as before it is set). Whoever sets it clears it
    // before what it closes goes.
    static void closer(std::shared_ptr<void> const& place, std::function<void()> close);
    // the places taken
    std::size_t sockets() const;
    struct Sockets;
    // the most output a connection holds for a peer that does not read (4 MiB)
    std::size_t outputLimit() const { return outputLimit_; }
    void outputLimit(std::size_t value) { outputLimit_ = value; }
    std::int64_t maximum() const { return maximum_; }
    void maximum(int value) { maximum_ = value > 0 ? value : 0; }
    OpenSSL::SslContext* context() const { return context_; }
    void context(OpenSSL::SslContext* value) { context_ = value; }
    // peers that must begin with a PROXY header
    Network::TrustedProxies& trusted() { return trusted_; }
    Network::TrustedProxies const& trusted() const { return trusted_; }
    // complete header lines (each ending in CR LF) written after every status line
    std::string const& fixedHeaders() const { return fixed_; }
    void fixedHeaders(std::string value) { fixed_ = std::move(value); }
    // more such lines for the answers on TLS connections only
    std::string const& secureHeaders() const { return secureFixed_; }
    void secureHeaders(std::string value) { secureFixed_ = std::move(value); }

    // the redirect of plain requests while TLS listeners exist
    Receiver* onFetch(Connection* connection, Header const& header) override;
    Collector* onHeader(Connection* connection, Header const& header) override;
    Endpoint* onConnect(Connection* connection, Header const& header) override;

private:
    void onConnect(Network::TcpSocket* listener) override;
    void onSynchronize() override;
    // some connection could give its slot to a newcomer (Connection::yields)
    bool yielding() const;
    // the newcomer is one past the maximum: an idle or stalled connection of its own
    // client, or one that has done nothing for a second, goes (the longest first), else
    // one that does little of the client holding most places, when that holds two more
    // than the newcomer's client (or the newcomer's holds none, or is vouched for and
    // that is not); the connections of a vouched client, and those whose request may be
    // on its way (Connection::early), only when no other may go, and a vouched
    // newcomer's own after those; false when none may go
    bool evict(Connection* newcomer);
    // the listeners wait: no slot is free and none can be taken
    void pause();
    class Retry : public Event::TimerHandler {
    public:
        explicit Retry(Server* server) : server_(server) {}
        void onExpired() override { server_->onSynchronize(); }

    private:
        Server* server_;
    };

    Event::Loop* loop_;
    std::vector<Network::TcpSocket*> plain_;
    std::vector<Network::TcpSocket*> secure_;
    OpenSSL::SslContext* context_;
    Httpd::Handler* handler_;
    std::atomic<std::int64_t> count_{0};
    std::shared_ptr<std::atomic<std::int64_t>> websockets_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::int64_t maximum_;
    Network::TrustedProxies trusted_;
    Event::SyncWatcher sync_;
    std::string fixed_;
    std::string secureFixed_;
    std::size_t outputLimit_ = std::size_t(4) << 20;
    std::size_t perClient_ = 0;
    // open connections by client address, and those vouched for (loop thread)
    std::unordered_map<std::string, std::size_t> clients_;
    std::unordered_map<std::string, std::size_t> vouched_;
    std::shared_ptr<Sockets> sockets_;
    std::list<Connection*> connections_;
    bool stopping_ = false;
    Retry retry_{this};
    Event::TimerWatcher retryTimer_{&retry_, 0.25};
};

} // namespace Tavolen::Httpd
