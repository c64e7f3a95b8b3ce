#pragma once
// The RADIUS back end: "radius://identifier:secret@host[:port]" checks a login with one
// Access-Request over UDP, sent three times at most; a signed Access-Accept admits the
// user. The shared secret is never logged.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "network/peers/udpsocket.h"
#include "web/auth/context.h"

namespace Tavolen::Auth::Radius {

using Authenticator = std::array<unsigned char, 16>;

// One block of the hidden password.
class CipherText {
public:
    // the block of the plain text (zero-padded) mixed with MD5(secret + previous)
    CipherText(std::string const& secret, unsigned char const* previous, unsigned char const* plain);
    virtual ~CipherText() = default;
    unsigned char const* data() const { return bytes_.data(); }

private:
    Authenticator bytes_;
};

// The User-Password value: the password in blocks of 16 octets, the last one padded
// with zeros (an empty password is one block), each hidden with the secret and the
// block before it, the first with the Request Authenticator.
class Password {
public:
    Password(std::string const& password, std::string const& secret, Authenticator const& authenticator);
    Password(Password const&) = delete;
    Password& operator=(Password const&) = delete;
    virtual ~Password() = default;
    std::string const& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The packet: code 1, identifier, length, Request Authenticator, then the attributes
// Message-Authenticator (80, HMAC-MD5 of the packet keyed with the secret), User-Name
// (1), User-Password (2, hidden), NAS-Identifier (32) and NAS-Port-Type (61) = Virtual.
class AccessRequest {
public:
    // throws std::runtime_error for a value that does not fit its attribute (see fits)
    AccessRequest(unsigned char identifier, Authenticator const& authenticator, std::string const& user,
                  std::string const& password, std::string const& nas, std::string const& secret);
    AccessRequest(AccessRequest const&) = delete;
    AccessRequest& operator=(AccessRequest const&) = delete;
    virtual ~AccessRequest();

    std::string const& bytes() const { return bytes_; }
    unsigned char identifier() const { return identifier_; }
    Authenticator const& authenticator() const { return authenticator_; }

    // whether the values fit their attributes: a user name and identifier of 1 to 253
    // octets, a password of at most 128
    static bool fits(std::string const& user, std::string const& password, std::string const& nas);

private:
    std::string bytes_;
    unsigned char identifier_;
    Authenticator authenticator_;
};

// A received datagram, judged against the request it may answer.
class Reply {
public:
    enum class Verdict {
        // not an authentic answer to the request: too short or long, another
        // identifier, lengths that do not add up, a wrong Response Authenticator or a
        // wrong Message-Authenticator; dropped, and the request stays open
        ignore,
        // an authentic Access-Accept that carries a valid Message-Authenticator
        accept,
        // any other authentic answer: Access-Reject, Access-Challenge (not taken up),
        // or an Access-Accept without Message-Authenticator
        refuse,
    };

    Reply(unsigned char const* data, std::size_t size) : data_(data), size_(size) {}
    virtual ~Reply() = default;
    Verdict judge(AccessRequest const& request, std::string const& secret) const;

    // the largest packet (RFC 2865); longer datagrams are dropped
    static constexpr std::size_t longest = 4096;

private:
    unsigned char const* data_;
    std::size_t size_;
};

class Engine;

// One check: the request goes out at once and again after each interval until three
// went out; with no authentic answer one interval after the last, the check fails.
class Operation : public Auth::Operation, public Network::UdpHandler, public Event::TimerHandler {
public:
    // throws when no random authenticator or socket can be had
    Operation(Engine* engine, std::string const& user, std::string const& password, Auth::Handler* handler);
    ~Operation() override;
    // closes the socket and deletes the operation, without a report
    void cancel() override;
    void onData(Network::UdpSocket* socket, Network::NetAddress const& sender, char const* data,
                ssize_t size) override;
    void onExpired() override;

private:
    Engine* engine_;
    AccessRequest request_;
    Network::UdpSocket socket_;
    Event::TimerWatcher timer_;
    unsigned sent_ = 0;
};

class Engine : public Auth::Engine {
public:
    // Throws std::runtime_error "cannot parse radius URL, missing shared secret" (no
    // "@", or an empty secret), "cannot parse radius URL, missing identifier:secret
    // combination" (no ":" before the "@", or an empty identifier), for a bad port or
    // a host without an address, and the resolver's exception when the lookup fails.
    Engine(Event::Loop* loop, std::string const& url);
    ~Engine() override;
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

    Event::Loop* loop() const { return loop_; }
    std::string const& identifier() const { return identifier_; }
    std::string const& secret() const { return secret_; }
    DNS::Ip const& address() const { return address_; }
    std::uint16_t port() const { return port_; }

    // seconds between transmissions, and after the last one to the failure
    double interval = 0.5;
    // transmissions of one request
    unsigned transmissions = 3;

private:
    Event::Loop* loop_;
    std::string identifier_;
    std::string secret_;
    DNS::Ip address_{"0.0.0.0"};
    std::uint16_t port_ = 1812;
};

} // namespace Tavolen::Auth::Radius
