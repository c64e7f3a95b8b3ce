#pragma once
// A domain group: the node of the delivery tree for recipient domains that are
// delivered to in the same way (one DNS identity, one MX pattern group or one MX IP
// range group; or one domain whose lookup failed). Every message of its domains passes
// it: an expired or exhausted one fails here, the rest go through the root's second
// pass and are then parked (while a pause holds them) or queued, in the node of the
// sending address or pool they name, or in the group's own fractured queue.
//
// The group holds the settings of its domains (capacity, pauses, blocks, response
// patterns), links its remote IP nodes and the sending-address and pool nodes that pair
// with it, and is merged and split when DNS answers change.
//
// It reaches the rest of the tree through small interfaces nested here: the tree
// (`Tree`, the root implements it), a member domain (`Member`), the matcher that made
// it (`Owner`), a remote IP node (`RemoteIp`), a sending-address node (`MtaNode`), a
// pool node (`PoolNode`) and the response patterns (`ResponsePatterns`).
// Main loop only, apart from `spies` (atomic).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "capacity/keys.h"
#include "capacity/settings.h"
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"
#include "identifier/ips.h"
#include "status/core/counter.h"
#include "status/core/errors.h"
#include "status/core/fanouts.h"
#include "status/queue/fracturedqueue.h"
#include "status/queue/overflow.h"
#include "status/core/paused.h"
#include "status/core/tag.h"
#include "status/core/watchable.h"

namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class Pauses;
} // namespace Local
namespace Responses {
class Settings;
}
namespace Result {
class Untried;
}

namespace Status {

class DomainCounters;

class DomainGroup : public Watchable,
                    public FracturedQueue::Handler,
                    public Tavolen::Event::TimerHandler,
                    public QueueGroup {
public:
    // A member domain as the group sees it (the recipient domain node).
    class Member {
    public:
        virtual Tavolen::Dns::Hostname const& hostname() const = 0;
        virtual bool smarthost() const = 0;
        // a configuration rule names the domain
        virtual bool configured() const = 0;
        // leaves its group for this one (which removes its name from the old group, adds
        // the domain to this one and hands over the messages that waited in it)
        virtual void install(DomainGroup* group) = 0;

    protected:
        ~Member() = default;
    };

    // The matcher that made the group.
    class Owner {
    public:
        virtual ~Owner() = default;
        // whether the domain belongs in the group
        virtual bool belongs(DomainGroup* group, Member const* domain) const = 0;
        // the owner's part of a monitor's catch-up on the group
        virtual void catchup(Watcher* watcher, DomainGroup* group) const {
            (void)watcher;
            (void)group;
        }
    };

    // The node of one remote server IP.
    class RemoteIp {
    public:
        virtual Tavolen::Dns::IpAddress const& address() const = 0;
        // its own pauses
        virtual Paused const& paused() const = 0;
        // the node learns or forgets a group that uses it
        virtual void add(DomainGroup* group) = 0;
        virtual void remove(DomainGroup* group) = 0;
        // every route to the address lets go of what its connections hold for the group
        // (of one tag)
        virtual void release(DomainGroup* group) = 0;
        virtual void release(DomainGroup* group, Tag const& tag) = 0;
        // the node's own state in a monitor's catch-up on the group (of one tag when
        // given); nothing by default
        virtual void catchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }

    protected:
        ~RemoteIp() = default;
    };

    // What the sending-address and the pool nodes towards the group have in common.
    class Node {
    public:
        virtual void refresh(Capacity::Settings const& settings) = 0;
        virtual void refresh(Local::Pauses const& pauses) = 0;
        virtual void refresh(Local::Errors const& errors) = 0;
        // appends the message to the node's queue and runs it
        virtual void add(Email::Deliverable const& message) = 0;
        // puts the message at the front of the node's queue without running it
        virtual void prepend(Email::Deliverable const& message) = 0;
        // hands the node's state to the node of the same sending address (pool) for the
        // other group, made when missing
        virtual void transfer(DomainGroup* other) = 0;
        // the node's monitors
        virtual ExtWatcher const* watchers() const = 0;
        // the node's entries in the group's counters report (`DomainCounters`); nothing
        // by default
        virtual void report(DomainCounters& counters) const { (void)counters; }
        // the node's state in a monitor's catch-up on the group (of one tag when given);
        // nothing by default
        virtual void groupCatchup(Watcher* watcher, Tag const* tag) {
            (void)watcher;
            (void)tag;
        }

    protected:
        ~Node() = default;
    };

    // The node of one sending address towards the group; links itself with add(MtaNode*)
    // when made and unlinks with remove(MtaNode*) when destroyed.
    class MtaNode : public Node {
    public:
        // the best (lowest) preference among the routes the node uses
        virtual int32_t priority() const = 0;

    protected:
        ~MtaNode() = default;
    };

    // The node of one pool towards the group; links and unlinks itself likewise.
    class PoolNode : public Node {
    protected:
        ~PoolNode() = default;
    };

    // The group's response patterns (read by delivery threads).
    class ResponsePatterns {
    public:
        virtual ~ResponsePatterns() = default;
        virtual void refresh(Responses::Settings const& settings) = 0;
    };

    // What the group needs of the tree; the root implements it. The queue part (clock,
    // overflow queues, route decision) is the node queues' own interface.
    class Tree : public QueueTree {
    public:
        // the parts of the installed snapshot (null: none installed)
        virtual Capacity::Settings const* capacities() const = 0;
        virtual Local::Pauses const* pauses() const = 0;
        virtual Local::Errors const* errors() const = 0;
        virtual Responses::Settings const* responses() const = 0;
        // the root's own pauses stop all traffic
        virtual bool stopped() const = 0;
        // the root's parking queue for a message with these tags, null when none
        virtual Overflow* parking(Tags const& tags) = 0;
        // a new temporary broker queue of that name, whose messages come back to the root
        virtual std::unique_ptr<Overflow> temporary(std::string const& name) = 0;
        // the root's second pass of a message, now that its group is known
        virtual void proceed(DomainGroup* group, Email::Deliverable const& message) = 0;
        // records an untried result with the message's sending-address information and
        // hands the message on (the message model decides between failure and retry)
        virtual void fail(Email::Deliverable const& message, Result::Untried const& result) = 0;
        // the node of a remote server IP, made when missing
        virtual RemoteIp* remote(Tavolen::Dns::IpAddress const& address) = 0;
        // the node of the active sending address with that IP for the group (made when
        // missing); null when no active sending address has the IP
        virtual MtaNode* mtanode(Tavolen::Dns::IpAddress const& address, DomainGroup* group) = 0;
        // the node of the pool of that name for the group (made when missing); null when
        // there is no such pool
        virtual PoolNode* poolnode(char const* pool, DomainGroup* group) = 0;
        // the group's response patterns, from the rules in force
        virtual std::unique_ptr<ResponsePatterns> patterns(DomainGroup* group) = 0;
        // the root's monitors (null: none); they see the group's pause and block changes
        // when the tree has no fan-out root
        virtual ExtWatcher const* watchers() const = 0;
        // the root of the fan-outs (null: the group sends to itself and the root's
        // monitors); with one the group's events go through `DomainWatchers`
        virtual FanRoot const* fanRoot() const { return nullptr; }
        // the group's related nodes after the group itself, in its fan-out order (every
        // sending address, every remote IP, each pair node followed by its routes);
        // true when the visit stopped
        virtual bool related(DomainGroup const* group, FanVisit const& visit) const {
            (void)group;
            (void)visit;
            return false;
        }
        // the configured default attempt limit (option max-attempts; 0: none)
        virtual int64_t maxattempts() const = 0;
        // the root's own state in a monitor's catch-up on a group (of one tag when
        // given); nothing by default
        virtual void rootCatchup(Watcher* watcher, Tag const* tag) const {
            (void)watcher;
            (void)tag;
        }

    protected:
        ~Tree() = default;
    };

    using Names = std::set<Tavolen::Dns::Hostname, Capacity::NameLess>;

    // the group a matcher makes for a domain name and an identity
    DomainGroup(Tree* tree, Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& identity,
                Owner* owner);
    // the group of a domain whose lookup failed
    DomainGroup(Tree* tree, Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error);
    DomainGroup(DomainGroup const&) = delete;
    DomainGroup& operator=(DomainGroup const&) = delete;
    // the remote IP nodes forget the group; the parking queues hand their messages back
    ~DomainGroup() override;

    // Messages. beforeRoot: the message has yet to pass the root's second pass.
    void add(Email::Deliverable const& message, bool beforeRoot);
    void proceed(Email::Deliverable const& message, bool beforeRoot);
    // a message a connection slot or route let go of; immediate: the slot is destroyed
    void requeue(Email::Deliverable const& message, bool immediate);
    // where a message with these tags waits because of a pause on the group (null: none)
    Overflow* parking(Tags const& tags);
    // the parking queue of one tag, made on first use
    Overflow* parking(Tag const& tag);
    // the messages in the tag parking queues (per tag through the function) plus those in
    // the main queue's overflow queue
    unsigned long parked(std::function<void(Tag const&, unsigned long)> const& function) const;
    unsigned long parked(Tag const& tag) const;
    // lets go of what the group, its queue and its routes' connections hold (drop: also
    // the tag parking queues)
    void release(bool drop);
    void release(Tag const& tag);
    void runqueue();
    void onExpired() override;

    // FracturedQueue::Handler
    void onOverflow(FracturedQueue* queue) override;
    void onFlushed(FracturedQueue* queue) override;
    void onStopped(FracturedQueue* queue) override;

    // Links.
    void add(MtaNode* node);
    void remove(MtaNode* node);
    void add(PoolNode* node);
    void remove(PoolNode* node);

    // Membership and identity.
    void add(Member* domain);
    void remove(Member* domain, bool keepName);
    void add(Tavolen::Dns::Hostname const& name, bool smarthost);
    void remove(Tavolen::Dns::Hostname const& name);
    std::size_t domains(std::function<void(Member const*)> const& function) const;
    // merges a fresh answer that brings no new address; false when it does, or when the
    // merged addresses have expired
    bool update(Identifier::ExpirableDomain const& identity);
    // moves the members that the other group's owner claims
    void split(DomainGroup* other);
    // hands queue, monitors, nodes and parking queues to the other group
    void transfer(DomainGroup* other);

    // Queries.
    Tavolen::Dns::Hostname const& name() const;
    bool smarthost(Tavolen::Dns::Hostname const& name) const;
    bool supports(unsigned long version) const;
    // whether the name is one of the group's names (caseless)
    bool holds(Tavolen::Dns::Hostname const& name) const { return names_.count(name) != 0; }
    double expire(RemoteIp const* ip) const;
    bool used() const;
    // ages the counters (forgetting silent tags) and drops idle sub-queues
    void cleanup();

    // Settings.
    void refresh(Capacity::Settings const& settings);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);
    void refresh(Responses::Settings const& settings);
    // paused as a whole; ipcheck: also when every remote IP at the best preference is
    bool paused(bool ipcheck) const;
    bool paused(Tag const& tag, bool ipcheck) const;

    // Monitoring. A new monitor gets, in this order: an "ip" event and the IP's own state
    // per remote IP (weight order; "issue" "noip" without any), the owner's part, the
    // "capacity" event, the group's own state with its names, the root's state, then
    // that of every sending-address node and every pool node. Then each second its
    // "counters" (`DomainCounters`). An event that cannot be built is skipped; the
    // monitor stays subscribed.
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    // The group's own state: nothing without member domains; else with `names` an
    // "alias" event per name, then its pauses and blocks ("paused", "blocked";
    // node-wide, then per tag; for one tag the node-wide ones and that tag's) and
    // "overflown" while its queue holds messages on the broker. Throws
    // std::runtime_error for an event that cannot be built.
    void catchup(Watcher* watcher, bool names) const;
    void catchup(Watcher* watcher, Tag const& tag, bool names) const;
    // "to" and "domain": the display name
    void describe(Events::Message& event) const;

    // QueueGroup
    std::string display() const override;
    bool serves(Tavolen::Dns::IpAddress const& address) const override;

    // the queue limit for a setting and a number of sending-address nodes
    static uint64_t limit(Capacity::Setting const& setting, std::size_t nodes);
    // the attempt limit of a message (0: none); the fallback for a missing or null
    // "maxattempts"
    static int64_t maxattempts(Email::Message const& message, int64_t fallback);

    Owner* owner() const { return owner_; }
    Identifier::ExpirableDomain const& identity() const { return identity_; }
    Capacity::Setting const& capacity() const { return capacity_; }
    double changed() const { return changed_; }
    Tavolen::Dns::Error error() const { return error_; }
    std::multimap<int32_t, RemoteIp*> const& ips() const { return ips_; }
    std::vector<Member*> const& members() const { return members_; }
    Names const& names() const { return names_; }
    FracturedQueue& queue() { return queue_; }
    FracturedQueue const& queue() const { return queue_; }
    bool retryBindErrors() const { return retryBindErrors_; }
    std::map<Tag, std::unique_ptr<Overflow>> const& parkings() const { return parkings_; }
    std::vector<PoolNode*> const& pools() const { return pools_; }
    std::vector<MtaNode*> const& mtas() const { return mtas_; }
    Paused const& pauses() const { return pauses_; }
    Errors const& blocks() const { return errors_; }
    TaggedCounter& noips() { return noips_; }
    TaggedCounter& notsecure() { return notsecure_; }
    TaggedCounter const& nobody() const { return nobody_; }
    TaggedCounter const& expired() const { return expired_; }
    std::atomic<uint64_t>& spies() { return spies_; }
    Tavolen::Event::TimerWatcher const& timer() const { return timer_; }

private:
    DomainGroup(Tree* tree, Tavolen::Dns::Hostname const& name, Owner* owner, Identifier::ExpirableDomain identity,
                Tavolen::Dns::Error error);
    void initialize();
    // the group's first pauses and blocks to its monitors, once: at its start, or with its
    // first member when nobody could hear them before
    void announceRules();
    void connect(Watcher* watcher, Tag const* tag);
    void catchup(Watcher* watcher, Tag const* tag, bool names) const;
    // the first pauses and blocks for one name, without events
    void configure(Tavolen::Dns::Hostname const& name);
    // the settings of the current snapshot that name the domain
    void refresh(Tavolen::Dns::Hostname const& name);
    void limit();
    Queue const& main() const;
    void queue(Email::Deliverable const& message);
    // the best preference over the sending-address nodes; 2147483647 without any
    int32_t priority() const;
    // the remote IP nodes at the best preference (none: false), each answering true
    bool remotes(std::function<bool(RemoteIp const*)> const& paused) const;
    // the group's own monitors and those of the root
    bool watched() const;
    // hands the group's fan-out to the function: `DomainWatchers` on a tree with a fan-out
    // root, else the group's own monitors and the root's
    void fanout(std::function<void(ExtWatcher const& fan)> const& use) const;
    void announce(Events::Message const& event) const;
    void announce(Tag const& tag, Events::Message const& event) const;
    // an event to the group's monitors and every sending-address and pool node
    void broadcast(Events::Message const& event) const;

    Tree* tree_;
    Owner* owner_;
    Identifier::ExpirableDomain identity_;
    Capacity::Setting capacity_;
    double changed_;
    Tavolen::Dns::Error error_;
    std::multimap<int32_t, RemoteIp*> ips_;
    std::vector<Member*> members_;
    Names names_;
    FracturedQueue queue_;
    bool retryBindErrors_ = false;
    // whether the first pauses and blocks have been announced (announceRules)
    bool announced_ = false;
    std::map<Tag, std::unique_ptr<Overflow>> parkings_;
    std::vector<PoolNode*> pools_;
    std::vector<MtaNode*> mtas_;
    std::unique_ptr<ResponsePatterns> patterns_;
    Paused pauses_;
    Errors errors_;
    TaggedCounter noips_;
    TaggedCounter notsecure_;
    TaggedCounter nobody_;
    TaggedCounter expired_;
    std::atomic<uint64_t> spies_{0};
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace Status
