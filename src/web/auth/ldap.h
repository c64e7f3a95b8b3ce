#pragma once
// The directory back end: "ldap://host[:port][/base]" and "ldaps://..." check a login
// with one LDAPv3 simple bind as "uid=<user>,<base>" on a connection of its own.
// resultCode 0 admits the user; the unbind follows the verdict.
#include <cstdint>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"
#include "web/auth/context.h"
#include "web/auth/ldapcodec.h"

namespace Tavolen::OpenSSL {
class SslContext;
}

namespace Tavolen::Auth::Ldap {

class Engine;

// One bind: connecting, with ldaps securing, waiting for the answer, then closing.
class Operation : public Auth::Operation, public Network::TcpHandler, public Event::TimerHandler {
public:
    Operation(Engine* engine, std::string const& user, std::string const& password, Auth::Handler* handler);
    ~Operation() override;
    // false when no connect could start (nothing follows then)
    bool start();
    // closes the connection at once and deletes the operation, without a report
    void cancel() override;

    void onFailure(Network::TcpSocket* socket) override;
    void onTimeout(Network::TcpSocket* socket) override;
    void onClosed(Network::TcpSocket* socket) override;
    void onLost(Network::TcpSocket* socket) override;
    void onConnected(Network::TcpSocket* socket) override;
    void onSecured(Network::TcpSocket* socket) override;
    void onData(Network::TcpSocket* socket, Network::Buffer* buffer) override;
    // the limit of the answer or of the close passed
    void onExpired() override;

private:
    enum class Phase { connecting, waiting, closing };

    void send();
    // tells the handler, once
    void verdict(bool success);
    // gives the verdict (once), then the unbind when the bind was answered, and closes
    void finish(bool success, bool answered);
    void warn(char const* what) const;

    Engine* engine_;
    Network::TcpSocket socket_;
    BindRequest request_;
    // the trust store this check started with
    std::shared_ptr<OpenSSL::SslContext> tls_;
    bool secure_;
    bool reported_ = false;
    Phase phase_ = Phase::connecting;
    Event::TimerWatcher timer_;
};

class Engine : public Auth::Engine {
public:
    // Seconds for each step of a check.
    struct Limits {
        double connect = 1.0;
        double tls = 60.0;
        // from the bind written to its answer
        double answer = 10.0;
        // from the unbind to the end of the connection
        double close = 10.0;
    };

    // Throws std::runtime_error for an address that does not parse ("failed to
    // resolve ldap hostname" when the host has no address) and the resolver's
    // exception when the lookup fails; warns when passwords would travel unencrypted
    // to another machine.
    Engine(Event::Loop* loop, std::string const& url);
    ~Engine() override;
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

    // certificates (PEM file) trusted for ldaps instead of the system's; throws when
    // the file does not load
    void trust(char const* caFile);

    Event::Loop* loop() const { return loop_; }
    DNS::Ip const& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    bool secure() const { return secure_; }
    std::string const& host() const { return host_; }
    std::string const& base() const { return base_; }
    std::shared_ptr<OpenSSL::SslContext> const& tls() const { return tls_; }

    // a user name and password that a bind may carry: a name of 1 to 255 bytes
    // without control characters, a password of 1 to 4096 bytes (an empty one
    // would make an unauthenticated bind, which servers may accept)
    static bool acceptable(std::string const& user, std::string const& password);

    Limits limits;

private:
    Event::Loop* loop_;
    std::string host_;
    DNS::Ip address_{"0.0.0.0"};
    std::uint16_t port_ = 389;
    bool secure_ = false;
    std::string base_;
    std::shared_ptr<OpenSSL::SslContext> tls_;
};

} // namespace Tavolen::Auth::Ldap
