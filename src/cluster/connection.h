#pragma once
// This instance's membership in the cluster: one connection and channel to the cluster
// broker, the fanout cluster exchange with an exclusive queue of its own bound to it,
// the presence record announced at every binding, every tick and on request, the
// registry of the other members by identifier and by sending IP, reload notices for
// the owner, reconnection after a failure (a limited number of times in a row), and
// confirmed forwarding of messages into the outbox of the member that owns an IP.
// Everything runs on the one loop given at construction (the main loop).
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "cluster/handler.h"
#include "cluster/message.h"
#include "cluster/node.h"
#include "cluster/registry.h"
#include "dns/resolver/ipaddress.h"
#include "rabbit/common/verifier.h"

namespace Tavolen::Event {
class Loop;
}

namespace Cluster {

class Connection : public Rabbit::Verifier, private Tavolen::Event::TimerHandler, public NodeHandler {
public:
    // Connects at once to the broker (exchange: the cluster exchange, verify: whether
    // the broker's certificate must be verifiable). The address, the registry and the
    // profile must outlive the connection. Throws std::runtime_error "failed to connect"
    // only when the connection objects cannot be made; later failures reach the handler.
    Connection(Tavolen::Event::Loop* loop, Cluster::Handler* handler, Addresses const& addresses, Profile const& profile,
               AMQP::Address const& broker, std::string const& exchange, bool verify,
               Timing const& timing = Timing());
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    // no further reports: the members and their broker connections go at once
    ~Connection() override;

    // the presence record ("hello" false) for these sending addresses; false when there
    // is no channel
    bool publish(Addresses const& addresses);
    // the same for the registry given at construction
    bool announce() { return publish(addresses_); }
    // the reload notice {"reload": flags}; always true
    bool publish(Database::UpdateFlag const& flag);
    // any value on the cluster exchange, kept until the next binding while the channel's
    // queue is not bound (or there is no channel); always true
    bool publish(Tavolen::JSON::Value const& value);
    // forwards a message to the member that owns the address; false when none owns it
    // or no connection to it can be set up
    bool publish(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& message);
    // the same with a completion that hears, once and later, whether the member's
    // broker confirmed the message (only when true is returned), and the properties
    // (when given) the copy goes with
    bool publish(Tavolen::Dns::IpAddress const& address, Tavolen::JSON::Value const& message, Completion done,
                 AMQP::MetaData const* properties = nullptr);

    // leaves the cluster: the leave notice, no more reconnections; true when a close
    // of the broker connection was started
    bool close();

    // every registered member in identifier order
    void nodes(std::function<void(Node const&)> const& callback) const;
    // the member that owns the address, null when none
    std::shared_ptr<Node> owner(Tavolen::Dns::IpAddress const& address) const;
    // Whether an address that no member owns may yet belong to one: for
    // `Timing::unheard` (an hour) after the first binding (a member that starts hears
    // only the members that run: one that was away then, or comes back later than the
    // others after a restart of the whole cluster, may have claimed any address within
    // the hour before, and its absence is a temporary condition), and after that while
    // a member with a live presence claimed it within `Timing::recent` (a member that
    // is away, or refused for the budget, comes back). False when a member owns it, and
    // for an address that can be no member's (`LocalIps::sendable`).
    bool undecided(Tavolen::Dns::IpAddress const& address) const;
    // the other members have had their time to answer the first hello
    bool settled() const { return settled_; }

    // What another member refused of this one (its record or claims, for the budget):
    // by the refusing member's "url", why, and when (monotonic clock).
    struct Refused {
        std::string why;
        double when = 0;
    };
    std::map<std::string, Refused> const& refusedBy() const { return refusedBy_; }

    std::string const& id() const { return id_; }
    bool closed() const { return closed_; }
    bool established() const { return established_; }
    // the members' broker connections (still closing ones included)
    NodeConnections const& connections() const { return connections_; }
    Registry const& registry() const { return registry_; }
    // messages of the exchange dropped since construction
    std::uint64_t dropped() const { return dropped_; }

    // the TCP handler's reports of the connection to the cluster broker
    void onError(AMQP::TcpConnection* connection, char const* message) override;
    void onClosed(AMQP::TcpConnection* connection) override;
    // a member's broker connection failed
    void onError(std::shared_ptr<Node> const& node, char const* message) override;

private:
    // the settling time after the first binding
    struct Settle : Tavolen::Event::TimerHandler {
        Connection* connection = nullptr;
        void onExpired() override { connection->settle(); }
    };

    // the end of the time that members which left keep their addresses
    struct Hold : Tavolen::Event::TimerHandler {
        Connection* connection = nullptr;
        void onExpired() override { connection->expire(); }
    };

    // the question after a leave notice, once its interval allows it
    struct Ask : Tavolen::Event::TimerHandler {
        Connection* connection = nullptr;
        void onExpired() override { connection->hello(); }
    };

    // the mark after a question, `Timing::ask` after the question was heard back
    struct Mark : Tavolen::Event::TimerHandler {
        Connection* connection = nullptr;
        void onExpired() override { connection->mark(); }
    };

    // A question that asked members which said they leave: its number (`Registry::
    // asked`), the token it carries ("question"), when its mark is due (0 until this
    // member has heard the question itself), and the mark's token once it went out.
    // A member that runs hears the question about when this one does (the messages
    // ahead of it are the same for all) and answers it then; the mark, published
    // `Timing::ask` later, comes behind every answer sent in that time, however much
    // waits ahead of them here. Tokens are random: nobody else can publish a mark
    // before this member has, nor have a question heard back early.
    struct Question {
        std::uint64_t number = 0;
        std::string token;
        double due = 0;
        std::string mark;
    };
    // questions waiting for their marks, oldest first (a later mark answers the
    // earlier questions too: the oldest may go)
    static constexpr std::size_t maxQuestions = 16;

    void onExpired() override;
    void settle();
    // forgets the members whose time after their leave is over
    void expire();
    // A member said it leaves: every member is asked to announce itself (a bare hello)
    // now, or once `Timing::ask` has passed since the last question. A member that
    // answers had not left; one that does not is taken to have left.
    void ask();
    void hello();
    // the question came back; the mark came back
    void heard(std::string const& token);
    void marked(std::string const& token);
    // publishes the marks that are due
    void mark();
    // logs and tells the members that the budget refused; whether the member of that
    // identifier was among them
    bool refused(std::string const& identifier);
    // a notice that a member refused this one, or took it after all
    void refusedBy(Tavolen::JSON::Value const& notice);
    void takenBy(Tavolen::JSON::Value const& notice);
    // makes the connection and channel and queues the declarations; false on failure
    bool connect();
    void drop(AMQP::TcpConnection* connection);
    void reschedule(char const* message);
    void bound();
    void send(std::string const& text);
    // the consumer's reports of one delivery
    void size(uint64_t bytes);
    void data(char const* data, uint64_t size);
    void complete();
    void handle(Tavolen::JSON::Value const& message);
    // A dropped message (kind: what was wrong with it, for the report's tally):
    // counted, and logged at most once per report interval.
    void drop(char const* kind, std::string const& why);
    // what was dropped and refused since the last line, and the last of it, once the
    // interval allows
    void report();
    // whether a refusal of a member with a live presence gets a line of its own now (at
    // most `liveLines` in an interval)
    bool lineFor(double now);
    static constexpr unsigned liveLines = 16;

    Tavolen::Event::Loop* loop_;
    Cluster::Handler* handler_;
    Addresses const& addresses_;
    Profile const& profile_;
    AMQP::Address const& broker_;
    std::string exchange_;
    Timing timing_;
    std::string id_;
    // the current message of the exchange
    Delivery delivery_;
    std::unique_ptr<AMQP::TcpConnection> connection_;
    std::unique_ptr<AMQP::TcpChannel> channel_;
    unsigned reconnects_ = 0;
    // before the members, which close their connections through it: it goes after them
    NodeConnections connections_;
    Registry registry_;
    Tavolen::Event::TimerWatcher timer_;
    Settle settle_;
    Tavolen::Event::TimerWatcher settler_;
    Hold hold_;
    Tavolen::Event::TimerWatcher holder_;
    Ask ask_;
    Tavolen::Event::TimerWatcher asker_;
    // when the last question went out
    double asked_ = 0;
    bool everAsked_ = false;
    std::uint64_t questions_ = 0;
    std::list<Question> waiting_;
    Mark mark_;
    Tavolen::Event::TimerWatcher marker_;
    // when the first binding was made (monotonic clock)
    double started_ = 0;
    bool settled_ = false;
    std::map<std::string, Refused> refusedBy_;
    double nextRefusedReport_ = 0;
    // when a new refusal may have this member announce itself once more
    double nextAnnounce_ = 0;
    bool closed_ = false;
    bool established_ = false;
    // the current channel's queue is bound to the exchange
    bool bound_ = false;
    std::list<std::string> pending_;
    std::uint64_t dropped_ = 0;
    // members refused since construction
    std::uint64_t refusedCount_ = 0;
    // messages dropped and members refused since the last report, how many of each
    // kind, the last reason, and when the next may be logged
    std::uint64_t unreportedDrops_ = 0;
    std::uint64_t unreportedRefusals_ = 0;
    std::map<std::string, std::uint64_t> kinds_;
    std::string lastDrop_;
    double nextReport_ = 0;
    // lines of refusals of members with a live presence in the current interval, and
    // when it ends
    unsigned liveLogged_ = 0;
    double liveReset_ = 0;
    // failed connections and their channels, destroyed outside their callbacks
    Graveyard graveyard_;
};

} // namespace Cluster
