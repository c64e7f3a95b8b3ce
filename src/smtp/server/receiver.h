#pragma once
// One incoming SMTP connection on the worker thread that accepted it: admission (with
// a PROXY header from trusted balancers), the greeting, command lines answered in
// order, the message data, and the final reply written only once the broker holds
// every recipient's copy. The receiver owns itself and goes at the next idle moment
// after its socket ended.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"
#include "network/tcp/tcplinehandler.h"
#include "plugin/connection.h"
#include "plugin/runner.h"
#include "rabbit/clients/operation.h"
#include "smtp/login/suspectedips.h"
#include "smtp/transaction/incoming.h"
#include "smtp/transaction/methods.h"
#include "web/auth/context.h"
#include "web/live/spies.h"

namespace Status {
class MtaInfo;
}
namespace Tavolen::Network {
class TcpSocket;
}
namespace Threads {
class Context;
}

namespace Smtp {

class Data;
class Server;

class Receiver : public Tavolen::Event::TimerHandler,
                 public Tavolen::Event::IdleHandler,
                 public Tavolen::Network::TcpLineHandler,
                 public CommandHandler,
                 public IncomingSession,
                 public Connection,
                 public Tavolen::Auth::Handler {
public:
    // worker thread: the worker ends. A session in a transaction or between commands gets
    // "421 4.3.2 Service shutting down"; one whose message is being published gets its
    // final reply first (250 once every copy is confirmed). Either way it closes, and is
    // gone within stopTime.
    void stop();
    enum State {
        AwaitProxy,
        Admitted,
        Refused,
        Commands,
        AwaitUser,
        AwaitPassword,
        AwaitCredentials,
        AwaitTurn,
        LoginFailed,
        Collecting,
        Publishing,
        Closed
    };

    // how long a trusted balancer may take for its PROXY header, in seconds
    static double proxyTimeout;
    // how long a session winds up once its worker ends (seconds): the broker's answer for
    // a message being published, the client taking the last reply and the close
    static double stopTime;
    // the longest line without a line end
    static constexpr std::size_t maximumLine = 10240;
    // replies written between two looks at whether the client takes them: commands wait
    // (and nothing is read) while it does not, so unsent replies stay near this size
    static constexpr std::size_t backlogCheck = 16384;
    // the longest command line, its line end included (RFC 5321 4.5.3.1.4); an AUTH
    // line may carry a longer initial response (RFC 4954 4)
    static constexpr std::size_t maximumCommand = 512;
    static constexpr std::size_t maximumAuthCommand = 12288;
    // the message bytes of the copies handed to the publishers at once (at least one copy
    // is, whatever its size)
    static constexpr std::size_t publishWindow = 8 * 1024 * 1024;
    // how often a copy the broker did not take goes again while others are queued
    static constexpr unsigned republishes = 3;

    // accepts the waiting connection (throws std::runtime_error when that fails)
    Receiver(Server* server, Threads::Context* context, Tavolen::Network::TcpSocket* listener, bool secure);
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() override;

    // the client's and the local address (a balancer's PROXY header decides them)
    Tavolen::Dns::IpAddress const& from() const override { return from_; }
    Tavolen::Dns::IpAddress const& to() const { return to_; }
    // "local-ip", "local-port", "remote-ip", "remote-port", "secure", "user"
    Tavolen::JSON::Value json() const override;
    bool secure() const override { return secure_; }
    bool authenticated() const override { return authenticated_; }
    // a plug-in's decision; during the authenticate step it settles the login
    void setAuthenticated(bool authenticated) override {
        authenticated_ = authenticated;
        decided_ = true;
    }
    int fd() const override;
    State state() const { return state_; }
    // the user name of the connection's login (empty until one succeeds)
    std::string const& user() const { return user_; }

    // writes one reply (CR LF added), unless plug-ins replied in this step
    void write(std::string const& text);
    // what plug-ins write: at most one reply per step; once the message's final reply
    // is under way it is kept for that reply instead (a refusal in a recipient's
    // message step)
    std::size_t send(char const* data, std::size_t size) override;

    // how often a session whose message waits for the broker looks whether its client
    // has gone (its socket is not read meanwhile), in seconds
    static constexpr double goneCheck = 1.0;

private:
    class Token;
    class Drain;
    class Gone;

    // socket
    void onData(Tavolen::Network::TcpSocket* socket, Tavolen::Network::Buffer* buffer) override;
    std::size_t onLine(Tavolen::Network::TcpSocket* socket, char const* text, std::size_t length) override;
    void onOverflow(Tavolen::Network::TcpSocket* socket, Tavolen::Network::Buffer* buffer) override;
    void onClosed(Tavolen::Network::TcpSocket* socket) override;
    void onLost(Tavolen::Network::TcpSocket* socket) override;
    // timer and idle watcher
    void onExpired() override;
    void onIdle() override;

    // commands
    void onHelo(Command const& command) override;
    void onEhlo(Command const& command) override;
    void onMailFrom(Command const& command) override;
    void onRecipient(Command const& command) override;
    void onData(Command const& command) override;
    void onReset(Command const& command) override;
    void onNoop(Command const& command) override;
    void onQuit(Command const& command) override;
    void onStartTls(Command const& command) override;
    void onAuth(Command const& command) override;
    void onUnknown(Command const& command) override;
    bool requireHelo();
    bool requireMailFrom();
    bool requireRecipients();

    // the transaction: per-recipient outcome, checks under way, notifications
    void onReceived(unsigned long index, Recipient* recipient, Tavolen::JSON::Value& document, bool report) override;
    void onRejected(unsigned long index, Tavolen::JSON::Value const& document, bool refused) override;
    void onBusy(Incoming const* incoming) override;
    void onReady(Incoming const* incoming) override;
    void confirm(Tavolen::JSON::Value const& notification) override;
    // x-pv- lines are applied for clients that may relay on their own: logged in, or
    // admitted by address when no login is configured
    bool trusted() const override { return authenticated_; }
    // index: the position of a recipient's copy (npos: another publish of the message)
    void onConfirmed(bool confirmed, std::size_t index);

    // plug-in steps
    void onBusy(Plugins const* plugins) override;
    void onReady(Plugins const* plugins) override;
    // a plug-in step or the checks are under way: no input, no time-out
    bool held() const;
    // the relay rule, once the recipient step is done
    void relay(Recipient* recipient);
    // a recipient's copy, once its message step is done: published, or refused
    void settle(std::size_t index);
    // the checks and publication, once the data step is done
    void transact();

    // the rest of the constructor, once the session is registered
    void start();
    void admit();
    bool proceed();
    void greet();
    // the spies that match join (accepted, and at each MAIL FROM)
    void watch();
    // a command line as the spies see it
    void shown(std::string const& line);
    void refresh();
    void arm(double seconds);
    void close();
    // "421 4.3.2 Service shutting down" and the close, bounded by the stop's deadline
    void shutDown();
    void drop();
    void clear(bool helo);
    void collect(Tavolen::Network::Buffer* buffer);
    // the client does not take our replies: stop reading until its socket is writable
    bool backlogged();
    void onDrained();
    // the parameters of MAIL FROM or RCPT TO that are not supported (empty: none)
    std::string unsupported(Command const& command, bool mail) const;
    // the Received field of the message being delivered
    std::string trace(std::string const& identifier) const;
    void deliver();
    void finish();
    // index: the completion of the copy of that position (which frees room for the next
    // one); npos: of another publish
    std::function<void(bool)> completion(std::size_t index = std::size_t(-1));
    // some copy of the message is, or may be, queued: it may no longer be answered 4xx
    bool queued() const;
    // copies the broker did not take while others are queued go again (a few times)
    void republish();
    // Takes back every copy not yet written to the broker and starts no other: true when
    // nothing of the message is or may be queued (a 4xx may answer it), false when a
    // copy is written and unconfirmed (its answer is awaited), or one is or may be
    // queued (then nothing is taken back: the others must follow it).
    bool withdraw();
    // hands the copies that wait to the publishers, as many as the window allows
    void pump();
    // the largest message taken and advertised (EHLO SIZE, MAIL FROM SIZE=, the data):
    // smtp-maxsize, or less where a message of that size (in base64) would make a
    // document above the broker's limit
    std::uint64_t sizeLimit() const;
    // whether the broker takes the document (its JSON text within the broker's limit)
    bool fits(Tavolen::JSON::Value const& document);
    // the same, once the document leaves out the header summary that it would be too
    // large with
    bool fitsTrimmed(Tavolen::JSON::Value& document);
    // a copy of the message counted above the broker's limit as now known
    bool refusedForSize() const;

    // TLS and login (receiverlogin.cpp)
    double greeting();
    bool startSecure();
    bool readsLines() const;
    std::size_t onLoginLine(char const* text, std::size_t size);
    std::size_t onUsername(char const* text, std::size_t size);
    std::size_t onPassword(char const* text, std::size_t size);
    std::size_t onCredentials(char const* text, std::size_t size);
    void onAuthenticate(char const* user, char const* password);
    // the login protection's turn for the check: taken, waited for, or (past the longest
    // wait) answered as a temporary failure
    void takeTurn();
    // the check's end for the login protection (the password goes too)
    void ended(SuspectedIps::Outcome outcome);
    void onAuthenticateFinished();
    // after the plug-ins' authenticate step: the back end's check unless decided
    void checkLogin();
    void onSuccess(Tavolen::Auth::Operation const* operation) override;
    void onFailed(Tavolen::Auth::Operation const* operation) override;
    void refuseLogin();

    Server* server_;
    Threads::Context* context_;
    std::unique_ptr<Tavolen::Network::TcpSocket> socket_;
    Tavolen::Event::TimerWatcher timer_;
    Tavolen::Event::IdleWatcher idle_;
    State state_ = Admitted;
    double deadline_ = 0;
    Tavolen::Dns::IpAddress from_{"0.0.0.0"}, to_{"0.0.0.0"};
    std::uint16_t fromPort_ = 0, toPort_ = 0;
    bool secure_;
    bool authenticated_;
    bool counted_ = false;
    bool inData_ = false;
    // EHLO (not HELO) was given: the Received field names ESMTP
    bool extended_ = false;
    // replies written since the last look at the client's socket; reading stopped for it
    std::size_t written_ = 0;
    bool paused_ = false;
    std::unique_ptr<Drain> drain_;
    // while the message waits for the broker: the look at the client's socket
    std::unique_ptr<Gone> gone_;
    // the client has gone (or shut its side) while its message waited for the broker
    void onGone();
    // the session counted for its client address (smtp-connections-per-client); refused
    // because that address has too many
    std::string client_;
    bool crowded_ = false;
    std::shared_ptr<Status::MtaInfo> info_;
    std::shared_ptr<Token> token_;

    // the transaction (envelope, recipients, checks) and the data being collected
    std::unique_ptr<Incoming> incoming_;
    std::unique_ptr<Data> data_;
    // the message while the plug-ins' data step runs
    std::string text_;
    // the plug-in steps of this connection (goes before the transaction)
    Plugins plugins_;
    // the message spies watching this connection (given back when it goes)
    Web::Spies spies_;

    // A recipient as the plug-ins' message step sees it; a copy, since the transaction
    // lets its recipients go before a held step completes.
    class StepAddress : public PV_Address {
    public:
        StepAddress(char const* email, bool local, Tavolen::JSON::Value routing)
            : email_(email ? email : ""), local_(local), routing_(std::move(routing)) {}
        char const* email() const override { return email_.c_str(); }
        bool local() const override { return local_; }
        void setLocal(bool local) override { local_ = local; }
        Tavolen::JSON::Value const& routing() const { return routing_; }

    private:
        std::string email_;
        bool local_;
        Tavolen::JSON::Value routing_;
    };

    // the final reply under way: the outcome of every recipient position
    struct Outcome {
        bool reported = false;
        bool accepted = false;
        // refused: the transaction's own line, or the reply of a plug-in
        std::string line;
        // accepted or in its message step
        std::string identifier;
        std::string recipient;
        Tavolen::JSON::Value document;
        std::unique_ptr<StepAddress> address;
        bool report = false;
        // a plug-in refused it: the copy goes to the refused queue
        bool refused = false;
        // the copy's publish: not handed over, in flight, confirmed, not taken, or written
        // and gone without the broker's answer (it may be queued)
        enum class Copy { waiting, published, confirmed, failed, unsure } copy = Copy::waiting;
        // while in flight: its withdrawal, and (when the message has other copies) its
        // document kept to go again should the broker not take it
        Rabbit::Withdrawal withdrawal;
        Tavolen::JSON::Value kept;
        unsigned republished = 0;
    };
    std::vector<Outcome> outcomes_;
    // positions whose copies wait for the publishers, and copies handed over and not
    // confirmed yet
    std::deque<std::size_t> waiting_;
    std::size_t publishing_ = 0;
    // a copy was too large for the broker: the message is refused
    bool oversized_ = false;
    // the worker ends: the session winds up (see stop)
    bool stopping_ = false;
    // the largest JSON text of a copy counted for the broker's limit (0: none counted)
    std::uint64_t documentBytes_ = 0;
    // the id of the Received field, given to the first copy
    std::string traceId_;
    // the bytes of the message being published
    std::size_t size_ = 0;
    // message steps not completed yet
    std::size_t steps_ = 0;
    // what plug-ins wrote in the current message step
    std::string stepReply_;
    std::size_t outstanding_ = 0;
    // the checks of the message run (between onBusy and onReady)
    bool checking_ = false;
    // every recipient has been reported
    bool handedOver_ = false;
    bool lost_ = false;
    // the copies not yet written were taken back (a time-out or a stop): no other starts
    // unless one is queued
    bool withdrawn_ = false;

    // TLS and login
    bool tlsPort_ = false;
    std::string user_;
    // the login in progress: the given user name and password, the flag before it
    std::string given_, password_;
    bool before_ = false;
    // a plug-in decided the login in progress (PV_setAuthenticated): no back-end check
    bool decided_ = false;
    double penalty_ = 0;
    Tavolen::Auth::Operation* operation_ = nullptr;
    // the login protection's turn held by the login in progress, and since when the
    // login waits for it
    SuspectedIps::Ticket ticket_;
    double turnSince_ = 0;
};

} // namespace Smtp
