#pragma once
// One outgoing SMTP connection from a local sending address to one remote server IP.
// Its owner (a delivery connection slot) creates it on an "smtp" worker thread, hands
// it one message at a time and hears every step through Smtp::Sender; the client only
// speaks SMTP and reports, every decision (retry, reset, close) stays with the owner.
#include <cstdint>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "email/loader/loader.h"
#include "network/tcp/tcplinehandler.h"
#include "network/tcp/tcpsocket.h"
#include "plugin/runner.h"
#include "plugin/wrapped.h"
#include "result/types.h"
#include "smtp/shared/credentials.h"
#include "smtp/client/features.h"
#include "smtp/client/handshake.h"
#include "smtp/client/reply.h"
#include "web/live/spies.h"

namespace Capacity {
class Reduced;
class Setting;
} // namespace Capacity
namespace Config {
class SMTP;
class Sink;
} // namespace Config
namespace Email {
class Message;
class Smarthost;
} // namespace Email
namespace Responses {
class Matches;
}
namespace Status {
class DomainGroup;
class MtaInfo;
class Tags;
} // namespace Status
namespace Tavolen::Dns {
class Hostname;
class IpAddress;
} // namespace Tavolen::Dns
namespace Tavolen::Mail {
class Message;
}
namespace Threads {
class Context;
}

namespace Smtp {

class Client;

// What the client reads of its owner: the route it serves.
class Route {
public:
    virtual ~Route() = default;
    // the sending address (host name to greet with, bind/connect/port/proxy hooks)
    virtual Status::MtaInfo const& mta() const = 0;
    virtual Tavolen::Dns::IpAddress const& localIp() const = 0;
    virtual Tavolen::Dns::IpAddress const& remoteIp() const = 0;
    // the remote server's name in ASCII form (sent for SNI), may be null
    virtual char const* serverName() const = 0;
    // the slot's smarthost, null when there is none
    virtual Email::Smarthost const* smarthost() const = 0;
    // STARTTLS must not be tried on this connection
    virtual bool nostarttls() const = 0;
    // the route's effective capacity: time-outs, security, delivered-on-failure flags
    virtual Capacity::Setting const& capacity() const = 0;
    // the domain group the slot delivers to and the tags it was opened for, as the
    // message spies see the connection when it is set up (the group is only compared,
    // never read); none by default
    virtual Status::DomainGroup const* group() const { return nullptr; }
    virtual Status::Tags const& tags() const;
    // AUTH PLAIN and LOGIN may go over a connection without TLS to a non-loopback
    // server: to a smarthost when the setting "smarthost-plaintext-auth" allows it
    virtual bool plaintextAuth() const { return smarthost() != nullptr && plaintextSmarthostAuth(); }
    // the earliest deadline of the messages that wait for this connection (0: none
    // known), an instant of the delivery tree's clock (`Status::Clock::steady`): the
    // steps before a message is handed over end there at the latest
    virtual double messagesDeadline() const { return 0; }
    // credentials go to a smarthost over TLS only when its certificate has a trusted
    // chain and is valid for its name, unless "smarthost-unverified-tls" relaxes it
    virtual bool verifySmarthost() const { return !unverifiedSmarthostTls(); }

    // the settings, process-wide (set once at the start, off by default)
    static bool plaintextSmarthostAuth();
    static void plaintextSmarthostAuth(bool allowed);
    static bool unverifiedSmarthostTls();
    static void unverifiedSmarthostTls(bool allowed);
};

// The owner's report interface. Only onClosed and onLost may destroy the client.
class Sender : public Route {
public:
    ~Sender() override = default;
    virtual void onConnected(Client const* client, Features const& features) = 0;
    virtual void onSecured(Client const* client, Tavolen::Network::TcpSocket const* socket) = 0;
    virtual void onSecureFailed(Client const* client, Tavolen::Network::TcpSocket const* socket) = 0;
    virtual void onConfirmedDelivery(Client const* client, Multiline const& reply) = 0;
    virtual void onUnconfirmedDelivery(Client const* client) = 0;
    virtual void onReset(Client const* client) = 0;
    virtual void onError(Client const* client, Result::State state, Result::Internal code) = 0;
    virtual void onError(Client const* client, Result::State state, Result::Type type, Multiline const& reply) = 0;
    virtual void onError(Client const* client, Result::State state, Result::Type type, char const* text,
                         std::size_t size) = 0;
    virtual void onReschedule(Client const* client, long seconds) = 0;
    virtual void onReusable(Client const* client) = 0;
    virtual void onInvalid(Client const* client) = 0;
    virtual void onPatterns(Client const* client, Answer const& answer,
                            std::shared_ptr<Responses::Matches const> const& matches) = 0;
    virtual void onCapacity(Client const* client, Answer const& answer, Capacity::Reduced const* reduced) = 0;
    virtual void onClosed(Client* client) = 0;
    virtual void onLost(Client* client) = 0;
    // Asked as the content of a message goes out to a server that offers PIPELINING:
    // the message that will follow it on this connection once its final reply is 250
    // (bytes: the connection's bytes up to the end of this content). Its MAIL FROM,
    // RCPT TO and DATA then travel behind the end marker, in the same write. `promise`
    // holds the owner to it: the next `send` after that 250 is this message. A refused
    // content or a lost connection ends the connection instead, and the promised
    // message never goes on it. None by default.
    virtual std::shared_ptr<Email::Message> upcoming(Client const* client, std::uint64_t bytes);
    virtual bool promise(Client const* client, std::shared_ptr<Email::Message> const& message);
};

class Client : public Tavolen::Event::TimerHandler,
               public Tavolen::Network::TcpLineHandler,
               public Email::Loader::Client,
               public Net::HandshakeHandler,
               public Connection {
public:
    // connects at once; never reports from inside the constructor
    Client(Threads::Context* context, Config::SMTP const& config, Sender* owner);
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    ~Client() override;

    // one transaction; false (and nothing done) unless idle
    bool send(std::shared_ptr<Email::Message> const& message);
    void reset();
    void close();
    // the owner has no message now (detaches the watchers) / for that many seconds
    void idle();
    void idle(double seconds);

    Result::State state() const { return state_; }
    std::string const& greeting() const { return greeting_; }
    Features const& features() const { return features_; }
    // "cram-md5", "login" or "plain" once an AUTH command was sent, else null
    Tavolen::JSON::Value const& mechanism() const { return mechanism_; }
    std::uint64_t messages() const { return messages_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t messageBytes() const { return messageBytes_; }
    Web::Spies& spies() { return spies_; }

    // the connection as plug-ins see it
    int fd() const override { return socket_.fd(); }
    bool secure() const override { return socket_.ssl() != nullptr; }
    bool authenticated() const override;
    void setAuthenticated(bool) override {}
    std::size_t send(char const* data, std::size_t size) override;
    void onBusy(Plugins const* plugins) override;
    void onReady(Plugins const* plugins) override;
    Plugins const& plugins() const { return plugins_; }

private:
    // socket
    void onFailure(Tavolen::Network::TcpSocket* socket) override;
    void onTimeout(Tavolen::Network::TcpSocket* socket) override;
    void onConnected(Tavolen::Network::TcpSocket* socket) override;
    void onSecured(Tavolen::Network::TcpSocket* socket) override;
    void onClosed(Tavolen::Network::TcpSocket* socket) override;
    void onLost(Tavolen::Network::TcpSocket* socket) override;
    std::size_t onLine(Tavolen::Network::TcpSocket* socket, char const* line, std::size_t size) override;
    void onOverflow(Tavolen::Network::TcpSocket* socket, Tavolen::Network::Buffer* buffer) override;
    // timer
    void onExpired() override;
    // proxy handshake
    void onCompleted() override;
    void onFailed(char const* description) override;
    // loader
    void onSuccess(Email::Loader const* loader) override;
    void onFailure(Email::Loader const* loader, Result::State state, Result::Internal code, char const* text) override;
    void onReschedule(Email::Loader const* loader, long seconds) override;

    double now() const;
    void wait(double seconds);
    // the seconds left until the deadline of the message (or, before one is handed over,
    // of the messages that wait for the connection) and a short grace after it; 0 once
    // that has passed, below 0 without a deadline
    double timeLeft() const;
    // a step's time-out, ended earlier by that deadline (at once when it has passed)
    double bounded(double seconds) const;
    // the time-out of the connection, so ended (never 0, which the socket takes for none)
    double connectWait() const;
    // ends the connection at once: nothing written but not yet sent goes out (the
    // kernel's send queue is dropped too), then onLost
    void abort();
    // bytes of the content not yet acknowledged by the server (ours and the kernel's)
    std::size_t unsent() const;
    // the smarthost's certificate does not allow credentials: why (empty: it does)
    std::string untrustedSmarthost() const;
    void quit(bool sendQuit);
    void report(Answer const& answer);
    void process(Answer const& answer);
    bool failedpipeline() const;
    void write(std::string const& text, char const* shown = "");
    void ehlo();
    void authenticate();
    void dropMessage();
    void uncount();
    void content();
    void send(Tavolen::Mail::Message* mail);
    // MAIL FROM (with RCPT TO and DATA when pipelining) for the current message; when
    // they went out behind the last content, only the wait for their replies
    void mailFrom(bool written = false);
    // the command text of a message's transaction, in commands_ (throws what mailFrom
    // handles)
    std::string const& commands(Email::Message const& message);
    // true: commands_ holds the pipelined block of the message the owner promises to
    // send next, to go out behind the end marker of the current content
    bool following();
    // the commands in commands_ are out
    void commandsWritten();
    // adds the DKIM keys a message without keys gets and fixes it for this hop: the
    // capabilities it is then encoded with, null when it cannot be made to fit them
    Tavolen::Mime::Capabilities const* prepare(Tavolen::Mail::Message* mail);
    // the bytes of the message as it would be sent, end marker and doubled dots not counted
    std::uint64_t measure(Tavolen::Mail::Message* mail);
    void timeoutDone();
    // fails the message before anything of its transaction is sent (status: the
    // enhanced status code and a blank that lead the text)
    void refuse(std::string const& reason, char const* status);
    // how long the final reply after the content is awaited
    double finalReplyWait() const;
    // while the process stops, the instant until which this message on its way may
    // still take (Connections::finishBy); 0 when there is none (not stopping, or no
    // message on its way)
    double finishBy() const;

    void processIntro(Answer const& answer);
    void processEhlo(Answer const& answer);
    void processHelo(Answer const& answer);
    void processStartTls(Answer const& answer);
    void processAuth(Answer const& answer);
    void processMailFrom(Answer const& answer);
    void processRcptTo(Answer const& answer);
    void processData(Answer const& answer);
    void processMessage(Answer const& answer);
    void processRset(Answer const& answer);

    Threads::Context* context_;
    Sender* owner_;
    Result::State state_ = Result::State::connect;
    Tavolen::Event::TimerWatcher timer_;
    double deadline_ = 0;
    Credentials credentials_;
    Tavolen::JSON::Value mechanism_;
    Features features_;
    Multiline reply_;
    Tavolen::Network::TcpSocket socket_;
    std::string greeting_;
    std::shared_ptr<Email::Message> message_;
    // the message whose commands went out behind the current content: it is the next
    // one sent, and with it nothing is written but its content; a connection that
    // holds one never sends QUIT or RSET (the server reads both as content)
    std::shared_ptr<Email::Message> following_;
    // the commands of the latest transaction (reused; released once written when it
    // grew past commandsKept bytes)
    std::string commands_;
    static constexpr std::size_t commandsKept = 64 * 1024;
    Email::Loader* loader_ = nullptr;
    // the load under way comes before MAIL FROM (the server wants the size first)
    bool sizing_ = false;
    // the load under way runs beside MAIL FROM, RCPT TO and DATA (no SIZE offered)
    bool preloading_ = false;
    Config::Sink const* sink_;
    // the message as plug-ins see it (reused for every message)
    Plugin::WrappedEmail wrapped_;
    Plugins plugins_;
    std::uint64_t messages_ = 0, bytes_ = 0, messageBytes_ = 0;
    Web::Spies spies_;
    // which counter this connection is in: 0 none, 1 connecting, 2 connected
    int counted_ = 0;
    bool connectedReported_ = false;
    unsigned short port_ = 25;
    // the content is still on its way to the server: the time-out counts from the last
    // progress (bytes left when last looked), the final reply's wait starts after it
    bool draining_ = false;
    std::size_t left_ = 0;
};

} // namespace Smtp
