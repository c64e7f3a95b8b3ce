#pragma once
// A route: one sending address towards one remote server IP. It owns the connection
// slots between the two addresses (as a set of plain pointers: slots delete
// themselves), paces new connections and attempts, learns the TLS facts of the remote
// side, and goes offline after a failure until a delivery or `revive`. The nodes
// (sending address x domain group) whose queues feed it, the sending address, the root
// and the route decision are reached through the small interfaces below.
// Main loop only; nothing here throws.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>
#include "base/event/watchers.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "status/core/counter.h"
#include "status/core/fanouts.h"
#include "status/groups/ip.h"
#include "email/message/deliverable.h"
#include "status/core/paused.h"
#include "status/route/pipeowners.h"
#include "status/route/pipes.h"
#include "status/core/tag.h"
#include "status/core/watchable.h"

namespace Capacity {
class Connection;
class Setting;
}
namespace Local {
class Pauses;
}
namespace Responses {
class Matches;
}
namespace Result {
class Failure;
}

namespace Status {

class Certificate;
class Cipher;
class DomainGroup;
class MtaInfo;
class Pipe;

class MtaIp : public Watchable,
              public Tavolen::Event::IdleHandler,
              public PipeRoute,
              public Ip::Route {
public:
    // A node of one sending address towards one domain group that delivers over the
    // route. It tells the route when it goes (`MtaIp::remove`).
    class Node {
    public:
        virtual ~Node() = default;
        // the node's effective capacity
        virtual Capacity::Setting const& capacity() const = 0;
        // the node's latest connection set up / delivery attempt over any of its routes
        virtual double lastConnect() const = 0;
        virtual double lastAttempt() const = 0;
        // the node's bytes of the last minute
        virtual std::uint64_t bytes() const = 0;
        // the node's own pauses (with `all`, those above it too)
        virtual bool paused(bool all) const = 0;
        // whether the remote IP is among the node's currently preferred ones
        virtual bool active(Tavolen::Dns::IpAddress const& ip) const = 0;
        // the node's idle slots over all its routes
        virtual std::size_t idle() const = 0;
        virtual void delivered(std::uint64_t count) = 0;
        // the route went offline / is usable again
        virtual void blocked(MtaIp* route) = 0;
        virtual void unblocked(MtaIp* route) = 0;
        // the node as the slots it opens see it
        virtual PipeNode* pipeNode() = 0;
        // the node's monitors and those of its domain group (null: none)
        virtual ExtWatcher const* watchers() const { return nullptr; }
        virtual ExtWatcher const* groupWatchers() const { return nullptr; }
        // --- a new monitor of the route (the defaults: nothing to tell)
        // its group's name as events carry it (null: none), and when the group's DNS
        // data for the remote address expires (0: not known)
        virtual Tavolen::JSON::Value groupName() const { return Tavolen::JSON::Value(); }
        virtual double expire(Tavolen::Dns::IpAddress const& remote) const {
            (void)remote;
            return 0;
        }
        // the node's own state, then its group's (of one tag when given)
        virtual void routeCatchup(Watcher* watcher, Tag const* tag) {
            (void)watcher;
            (void)tag;
        }
    };

    // The sending address of the route. `runqueue` (of Ip::Sender) runs its node's queue
    // for a group of the remote IP.
    class Sender : public Ip::Sender {
    public:
        ~Sender() override = default;
        virtual Tavolen::Dns::IpAddress const& address() const = 0;
        // its current information (an atomic load: worker threads replace it)
        virtual std::shared_ptr<MtaInfo> info() const = 0;
        // whether it may send the message
        virtual bool usable(Email::Deliverable const& parcel, bool flag) const = 0;
        // its own pause set stops it (tag null), or pauses the tag
        virtual bool paused(Tag const* tag) const = 0;
        // its pool's node for the remote IP (own check) or its pool is paused (for the tag)
        virtual bool poolPaused(Ip const* ip, Tag const* tag) const = 0;
        // its node for a domain group, made when missing and `create` is set; null when none
        virtual Node* domaingroup(DomainGroup const* group, bool create) = 0;
        // its existing node for a group of the remote IP (null: none)
        virtual Node* pairNode(GroupNode const* group) const {
            (void)group;
            return nullptr;
        }
        // for the route's fan-out: its pool's node for the remote IP, its pool and the
        // address itself, in this order; true when the visit stopped
        virtual bool fan(Ip const* ip, FanVisit const& visit) const {
            (void)ip;
            (void)visit;
            return false;
        }
        // its pool's id (-1: none), for the remote IP's figures per pool
        virtual std::int64_t poolId() const { return -1; }
        // its own state, without its nodes and routes (of one tag when given), for a
        // new monitor of the route; nothing by default
        virtual void catchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }
    };

    // What the next message for an idle slot is (the route decision's answer).
    struct Next {
        Email::Deliverable parcel;  // empty: none found
        Tags tags;
        double when = 0;
        // the search saw a queue that was not empty
        bool seen = false;
    };

    // What the route needs of the tree (the root) and of the route decision.
    class Tree {
    public:
        virtual ~Tree() = default;
        virtual Clock const* clock() const = 0;
        // the pause table of the installed configuration (may be null)
        virtual std::shared_ptr<Local::Pauses const> pauses() const = 0;
        // the process-wide count of SMTP connections (may be null)
        virtual Smtp::Connections* connections() const = 0;
        // the root's own pause set stops all delivery (tag null) or pauses the tag
        virtual bool paused(Tag const* tag) const = 0;
        // messages delivered anywhere (the root's delivered counters)
        virtual void delivered(std::uint64_t count) = 0;
        // the next message for an idle slot of the route, from the queues of its nodes
        virtual Next next(MtaIp* route, Pipe* pipe) = 0;
        // how slots apply matched response rules (null: not applied)
        virtual PipePatterns const* patterns() const { return nullptr; }
        // the most new connections a route may open within one second (a safety bound
        // above every capacity limit; 0: none)
        virtual int connectRate() const { return defaultConnectRate; }
        // the root as the fan-outs meet it (null: the route's events reach its own
        // monitors only)
        virtual FanRoot const* fanRoot() const { return nullptr; }
        // the root's own state (of one tag when given), for a new monitor of the route;
        // nothing by default
        virtual void catchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }
    };

    // the built-in bound of new connections per second of one route
    static constexpr int defaultConnectRate = 10;

    // The TLS facts learnt from the route's connections.
    class Security {
    public:
        class Used {
        public:
            virtual ~Used() = default;
            double expires = 0;
            std::shared_ptr<Certificate const> certificate;
            std::shared_ptr<Cipher const> cipher;
        };
        virtual ~Security() = default;
        // 0 not known, 1 STARTTLS offered on the last connection, 2 not offered
        std::int32_t offered = 0;
        // 0 nothing known, 1 known from a connection, 2 TLS set-up failed
        std::int32_t state = 0;
        double until = 0;
        // by host name, case ignored
        std::map<Tavolen::Dns::Hostname, Used> hosts;
    };

    // The ten counters of the route's traffic (a minute, overall and per tag).
    struct Counters {
        explicit Counters(Clock const* clock)
            : attempts(clock), connects(clock), reuses(clock), deliveries(clock), errors(clock), greylisted(clock),
              strange(clock), untriedErrors(clock), untriedGreylisted(clock), bytes(clock) {}
        TaggedCounter attempts, connects, reuses, deliveries, errors, greylisted, strange, untriedErrors,
            untriedGreylisted, bytes;
    };

    // links itself to the remote IP; the pauses of the installed table
    MtaIp(Tree* tree, Sender* sender, Ip* ip);
    MtaIp(MtaIp const&) = delete;
    MtaIp& operator=(MtaIp const&) = delete;
    // unlinks itself; only destroyed without slots
    ~MtaIp() override;

    // --- queries
    Tavolen::Dns::IpAddress const& from() const;
    Tavolen::Dns::IpAddress const& to() const;
    Tavolen::Dns::Hostname const& reverse() const;
    bool paused(bool all) const;
    bool paused(Tag const& tag, bool all) const;
    // offline for those connection settings: a failure kept within their offline time
    bool offline(Capacity::Connection const& connection) const;
    // the kept failure, when it makes the route offline for any of its nodes
    std::shared_ptr<Result::Failure const> offline() const;
    std::shared_ptr<Responses::Matches const> const& matches() const { return matches_; }
    // whether one more connection may be opened now
    bool mayConnect(Capacity::Setting const& setting) const;
    double lastConnect() const;
    double lastAttempt() const;
    // the earliest time a new connection / delivery attempt may come for the node
    // (`nextAttempt`: 0 for now)
    double nextConnect(Node const& node) const;
    double nextAttempt(Node const& node) const;
    // the same from the node's capacity and times (read once by the route decision)
    double nextConnect(Capacity::Setting const& setting, double nodeConnect, double nodeAttempt) const;
    double nextAttempt(Capacity::Setting const& setting, double nodeAttempt, std::uint64_t nodeBytes) const;
    bool used() const;

    // --- commands of the route decision and the tree
    // opens a slot for the message (always true)
    bool connect(Node* node, Email::Deliverable const& parcel, Tags const& tags, double when);
    // hands the message to an idle slot (always true)
    bool reuse(Pipe* pipe, Email::Deliverable const& parcel, Tags const& tags, double when);
    // queues the message behind a busy or connecting slot (`Pipes::enqueue`; false
    // without one)
    bool enqueue(Email::Deliverable const& parcel, std::size_t fill);
    void add(Node* node);
    void remove(Node* node);
    // the slots give back their waiting messages; without argument the slots close too
    void release() override;
    void release(DomainGroup const* group);
    void release(Tag const& tag, DomainGroup const* group);
    void release(Tag const& tag) override;
    // closes the slots that are still connecting
    void abort();
    // back online by hand
    void revive();
    // closes what the limits, pauses and offline state leave no room for
    void fixConnections();
    // runs the nodes' queues once the loop is idle (many calls, one run)
    void runqueues();
    bool queued() const { return idle_.active(); }
    void cleanup();
    void refresh(Local::Pauses const& pauses);

    // --- the slots' reports (PipeRoute)
    Tavolen::Dns::IpAddress const& localIp() const override { return from(); }
    Tavolen::Dns::IpAddress const& remoteIp() const override { return to(); }
    bool tlsFailed() const override;
    bool usable(Email::Deliverable const& parcel, bool flag) const override;
    Smtp::Connections* connections() const override;
    PipePatterns const* patterns() const override;
    void onConnected(Pipe* pipe, Tags const& tags, Tavolen::Dns::Hostname const& hostname, bool starttls,
                     std::shared_ptr<Certificate const> const& certificate,
                     std::shared_ptr<Cipher const> const& cipher, long seconds) override;
    void onIdle(Pipe* pipe, Tags const& tags) override;
    void onBusy(Pipe* pipe, Tags const& tags) override;
    void onLost(Pipe* pipe, Tags const& tags) override;
    void onDelivered(Pipe* pipe, Tags const& tags, std::uint64_t count) override;
    void onError(Pipe* pipe, Tags const& tags, std::shared_ptr<Result::Failure const> const& failure) override;

    // --- the queue run (IdleHandler)
    void onIdle() override;
    // the end of an offline time or of a second that the connection bound filled: the
    // queues run again (also when no message arrives)
    void resume();
    // when `resume` runs next (0: not armed)
    double resumes() const { return due_; }
    // the deadline of a message waiting in a slot (or ahead in one) has come: such
    // messages leave their slots and go back to their domains, which end them; a slot
    // that has not begun to connect and has nothing left to carry closes
    void expireWaiting();
    // when `expireWaiting` runs next (0: not armed)
    double expires() const { return expiresAt_; }

    // --- monitoring: a new monitor gets the route's own state, a "domain" event per
    // node (with the group's "expire" for the remote IP) followed by the node's and its
    // group's own state, then the remote IP's, the sending address's and the root's
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    ExtWatcher const* watchers() const override { return this; }
    // Ip::Route: the route's catch-up (pauses, of one tag: the node-wide ones and the
    // tag's; its offline event), its figures of one second, its sending address and
    // pool, its nodes' monitors
    void catchup(Watcher* watcher, Tag const* tag) const override;
    Totals figures(Status::Counters& set, int64_t second, bool history, Tag const* tag) const override;
    Tavolen::JSON::Value sendingAddress() const override;
    int64_t pool() const override { return sender_->poolId(); }
    bool nodes(FanVisit const& visit) const override;
    // "from" and "mta" (the sending address), "to" and "ip" (the remote IP)
    void describe(Events::Message& event) const;

    Sender* sender() const { return sender_; }
    Ip* ip() const { return ip_; }
    std::vector<Node*> const& nodes() const { return nodes_; }
    Pipes const& pipes() const { return pipes_; }
    Counters const& counters() const { return counters_; }
    Security const& security() const { return security_; }
    Paused const& pauses() const { return paused_; }
    std::uint64_t strangeRun() const { return strange_; }

protected:
    // the slot set itself (for tests that put stand-in slots in it)
    Pipes& slots() { return pipes_; }

private:
    double now() const { return tree_->clock()->now(); }
    Paused build(Local::Pauses const* pauses) const;
    void count(Pipe* pipe, Tags const& tags);
    // gives a busy slot its next message ahead, so that its worker goes on without a
    // round trip through this loop: only while no node of the route paces its messages
    // or bytes, the route is neither paused nor offline, and nothing waits in the slot
    void lookahead(Pipe* pipe);
    // whether the slot's TLS facts for the host are insufficient for the demand
    bool insufficient(Tavolen::Dns::Hostname const& host, bool verified) const;
    // a TLS demand the slot's connection does not meet: a temporary failure of the
    // message (the internal code's description and why), retried after its delay
    // until its deadline
    void failTls(Email::Deliverable const& parcel, int code, std::string const& why, Tags const& tags);
    // why the facts learnt for the host do not meet a demand for verified TLS
    std::string shortfall(Tavolen::Dns::Hostname const& host) const;
    void online();
    // a new monitor's catch-up (of one tag when given)
    void connect(Watcher* watcher, Tag const* tag);
    // The route's fan-out: the root, the route, its pool's node for the remote IP, its
    // pool, its sending address, the remote IP, each linked pair node and its group (the
    // route's own monitors only when the tree gives no root). `watched` asks it first.
    class Fan;
    bool watched(bool tags) const;
    template <typename Send>
    void fanout(Send const& send) const;
    // "offline" with the error and the remote IP's groups that have member domains
    Events::Message offlineEvent(Tavolen::JSON::Value const& error) const;
    // offline under the settings of every node (false without nodes)
    bool offlineForAll() const;
    // the earliest end of the kept failure's offline time after now (0: none)
    double offlineEnd() const;
    // arms the resume timer for that time unless it is armed for an earlier one
    void wake(double at);
    // whether the connections opened within the last second leave room for one more
    bool rateAllows() const;
    // arms the expiry of waiting messages for a deadline unless armed for an earlier one
    void watchDeadline(double deadline);

    class Resumer : public Tavolen::Event::TimerHandler {
    public:
        explicit Resumer(MtaIp* route) : route_(route) {}
        void onExpired() override { route_->resume(); }

    private:
        MtaIp* route_;
    };
    class Expirer : public Tavolen::Event::TimerHandler {
    public:
        explicit Expirer(MtaIp* route) : route_(route) {}
        void onExpired() override { route_->expireWaiting(); }

    private:
        MtaIp* route_;
    };

protected:
    Tree* tree_;
    Sender* sender_;
    Ip* ip_;
    std::vector<Node*> nodes_;
    Pipes pipes_;
    Counters counters_;
    std::uint64_t strange_ = 0;
    double lastConnect_ = 0;
    double lastAttempt_ = 0;
    Paused paused_;
    Security security_;
    std::shared_ptr<Result::Failure const> failure_;
    // when the failure came, on the tree's clock
    double failedAt_ = 0;
    std::shared_ptr<Responses::Matches const> matches_;
    Tavolen::Event::IdleWatcher idle_;
    Resumer resumer_;
    Tavolen::Event::TimerWatcher timer_;
    double due_ = 0;
    Expirer expirer_;
    Tavolen::Event::TimerWatcher expiry_;
    double expiresAt_ = 0;
    // when the connections of the last second were opened (at most the bound's number)
    std::deque<double> opened_;
    // the bound was logged for this route
    mutable bool logged_ = false;
};

} // namespace Status
