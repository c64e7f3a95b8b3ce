#pragma once
// The root of the delivery state tree: built once on the main loop with the first
// snapshot, it owns the registries of the tree, the counted resolver and the counters of
// the whole tree; takes every outgoing message (`add`, and `proceed` once its domain
// group is known), installs each configuration snapshot table by table, and answers
// worker threads that ask for a local sending address (`info`).
//
// The registries that other parts of the tree build are made through `Registries` and
// met through the roles of registries.h.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include "capacity/domainregistry.h"
#include "database/atomicsharedpointer.h"
#include "email/message/message.h"
#include "local/tree.h"
#include "rabbit/common/interfaces.h"
#include "status/core/clock.h"
#include "status/root/counteddns.h"
#include "status/groups/groupnode.h"
#include "status/groups/ip.h"
#include "status/queue/queue.h"
#include "status/root/domains.h"
#include "status/core/errors.h"
#include "status/core/mtainfo.h"
#include "status/core/fanouts.h"
#include "status/root/intake.h"
#include "status/queue/overflow.h"
#include "status/core/paused.h"
#include "status/root/registries.h"
#include "status/core/runtimecounter.h"
#include "status/core/watchable.h"

namespace Config {
class Resolver;
}
namespace Database {
class Snapshot;
}
namespace Rabbit {
class Connection;
}

namespace Status {

class MtaSaver;
class RootQueues;

class Root : public Rabbit::Handler,
             public MtaData,
             public Intake::Tree,
             public DomainContext,
             public Local::Tree,
             public Capacity::DomainRegistry,
             public Email::Senders,
             public GroupsTree,
             public Ip::Tree,
             public Watchable,
             public Rabbit::Watcher,
             public FanRoot {
public:
    // What the root's resolver reads: the resolver section of the configuration (null:
    // the resolver's own defaults) and the resolver configuration and hosts files.
    struct Settings {
        Config::Resolver const* resolver = nullptr;
        std::string resolvconf = "/etc/resolv.conf";
        std::string hosts = "/etc/hosts";
        // the address every message goes to instead of its recipient's servers (none: unset)
        std::optional<Tavolen::Dns::IpAddress> sink;
    };

    // The active sending addresses by IP, as the sending-address registry publishes them.
    using Addresses = std::map<Tavolen::Dns::IpAddress, std::shared_ptr<MtaInfo>>;

    // Builds the tree and activates the first snapshot (which must not be null). The
    // broker side and the cluster may be null (no parking, no forwarding). Throws what
    // the resolver throws for an unreadable hosts file.
    Root(Tavolen::Event::Loop* loop, Rabbit::Connection* rabbit, Settings const& settings,
         std::shared_ptr<Database::Snapshot> const& snapshot, Email::Cluster* cluster, Registries* registries);
    Root(Root const&) = delete;
    Root& operator=(Root const&) = delete;
    // lets go of every message the tree holds, then the members in reverse order
    virtual ~Root();

    // the intake road: false only when all traffic is paused
    bool add(std::shared_ptr<Email::Message> const& message);
    // the second stop, called by a domain group once the domain's group is known
    void proceed(MemberGroup const* group, std::shared_ptr<Email::Message> const& message);
    // the result of a rewrite rule that failed or delayed the message
    bool republish(std::shared_ptr<Email::Message> const& message);
    // a parked message comes back; a refused one goes back through the delay queues
    void onReceived(Rabbit::Connection* connection, std::shared_ptr<Email::Message> const& message) override;

    // a new snapshot, table by table (unchanged tables skipped); the local addresses
    void install(std::shared_ptr<Database::Snapshot> const& snapshot);
    void install(LocalIps const& ips);
    // makes the tree let go of the messages it holds: groups, pools, sending addresses,
    // domains; all of them or those of a tag
    void release(bool all);
    void release(Tag const& tag);

    // any thread: the active sending address of that IP
    std::shared_ptr<MtaInfo> info(Tavolen::Dns::IpAddress const& address) const override;
    // main loop: the information of the sending address a message is accounted to (the
    // placeholder "[unknown]" while there is none)
    std::shared_ptr<MtaInfo> info(Email::Message const& message) const;
    // main loop: the sending-address registry publishes its active addresses
    void publish(std::shared_ptr<Addresses const> addresses) { addresses_.store(std::move(addresses)); }

    // Intake::Tree
    bool paused() const override { return pauses_.stops(); }
    Local::Suppressions const* suppressions() const override;
    void domain(Target const& target, std::shared_ptr<Email::Message> const& message, bool proceed) override;
    void norecipient(Email::Message const& message) override;
    void append(std::shared_ptr<Email::Message> const& message, Result::Untried const& result) override;
    bool rewrite(std::shared_ptr<Email::Message> const& message) override;
    bool active(Tavolen::Dns::IpAddress const& address) const override;
    bool pool(char const* name) const override;
    bool retryBindErrors(Target const& target) override;
    bool discard(std::shared_ptr<Email::Message> const& message) override;
    bool undecided(Email::Message const& message) const override;

    // DomainContext
    // (also the clock of GroupsTree and Ip::Tree)
    Clock const* clock() const override { return &clock_; }
    GroupFinder* groups() override { return groups_.get(); }
    Capacity::Settings const* capacities() const override;
    Local::DNS const* overrides() const override;
    double minTtl() const override;
    std::unique_ptr<ParkingPlace> parking(std::string const& name) override;
    PendingLookup* lookup(char const* name, bool direct, bool tlsa, DomainJob::Handler* handler) override;
    bool expire(std::shared_ptr<Email::Message> const& message) override;
    Tavolen::Dns::IpAddress const* sink() const override { return settings_.sink ? &*settings_.sink : nullptr; }

    // Local::Tree and Capacity::DomainRegistry: activations of a snapshot
    void configure(Tavolen::Dns::Hostname const& domain) override;
    void enforce(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) override;
    void enforce(int32_t pool, Tavolen::Dns::Hostname const& domain) override;
    void ip(Tavolen::Dns::IpAddress const& remote) override;
    bool pool(int32_t id) override;
    bool mta(Tavolen::Dns::IpAddress const& local) override;
    void poolIp(int32_t id, Tavolen::Dns::IpAddress const& remote) override;
    void mtaIp(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) override;

    // Email::Senders
    Mta* find(DNS::Ip const& address) const override;
    Mta* fallback() const override;

    // GroupsTree: the groups come from the registries' group factory
    std::unique_ptr<GroupNode> group(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain,
                                     GroupOwner* owner) override;
    std::unique_ptr<GroupNode> group(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) override;

    // Ip::Tree
    std::shared_ptr<Local::Pauses const> pauses() const override;
    void reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) override;
    FanRoot const* fanRoot() const override { return this; }
    ExtWatcher const* senders() const override { return senders_ ? senders_->watchers() : nullptr; }
    void catchup(Status::Watcher* watcher, Tag const* tag) const override {
        if (tag)
            catchup(watcher, *tag);
        else
            catchup(watcher);
    }

    // what the node queues need of the tree (a side of its own: its `mta` and `ip`
    // differ from the activations' calls of those names)
    QueueTree* queues();
    // the remote-IP node of the address (made when missing; null when the registry keeps none)
    Ip* remote(Tavolen::Dns::IpAddress const& address) { return ips_->get(address); }
    RouteDecision* decision() const { return decision_; }
    // the root's own pauses (all traffic, or tags)
    Paused const& own() const { return pauses_; }
    // runs the queues of every domain group again
    void runqueues() { groups_->runqueues(); }

    Clock& clock() { return clock_; }
    Tavolen::Event::Loop* loop() const { return loop_; }
    CountedDns& dns() { return dns_; }
    Domains& domains() { return domains_; }
    std::shared_ptr<Database::Snapshot> const& snapshot() const { return snapshot_; }
    RuntimeCounter& deliveries() { return deliveries_; }
    RuntimeCounter const& consumed() const { return intake_.consumed(); }
    Intake const& intake() const { return intake_; }
    // the end of a cleanup pass: the root's per-tag counters drop their silent tags
    void tidy() { intake_.tidy(); }
    // the live monitors subscribed anywhere in the tree (the web monitors count
    // themselves in and out)
    std::atomic<uint64_t>& monitors() { return monitors_; }
    Rabbit::Connection* rabbit() const { return rabbit_; }

    // The root's own rules: the blocks of all traffic or of tags, with their hits since
    // the last save.
    Errors const& blocks() const { return errors_; }
    // the hits of every root-level block go to its occurrences and to the saver
    void save(MtaSaver* saver);

    // The parking queues of tags paused at root level (" tag:" + tag on the broker; none
    // without a broker). A tag's queue lives from its first use until the tag stops being
    // paused at root level, `release(true)`, or the root's end; destroying it lets its
    // messages flow again.
    Overflow* parking(Tag const& tag);
    // the queue of the first of the message's tags that is paused at root level; null
    // when none is
    Overflow* parking(Tags const& tags);
    using DomainContext::parking;
    uint64_t parked(Tag const& tag) const;
    uint64_t parked(std::function<void(Tag const&, uint64_t)> const& function) const;
    std::map<Tag, std::unique_ptr<Overflow>> const& parkings() const { return parkings_; }

    // Live monitoring. The root names nothing in its events.
    void describe(Events::Message& event) const { (void)event; }
    // the broker's events go to the root's own monitors while the root is watched
    void onMonitored(bool monitored) override;
    void send(Events::Message const& event) override;
    // a new monitor of the whole tree (of one tag): the root's rules, then every node's
    // catch-up
    void onConnected(Status::Watcher* watcher) override;
    void onConnected(Status::Watcher* watcher, Tag const& tag) override;
    // the root's own pauses and blocks, to one monitor (those without tag and of that tag)
    void catchup(Status::Watcher* watcher) const;
    void catchup(Status::Watcher* watcher, Tag const& tag) const;
    // each second: "counters" of the whole tree, "dns" and (live only) "runtime"; a
    // monitor of one tag gets the counters of that tag only
    void onOutdated(Status::Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Status::Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    // FanRoot
    uint64_t monitors() const override { return monitors_.load(std::memory_order_relaxed); }
    ExtWatcher const* watchers() const override { return this; }
    bool fan(FanVisit const& visit) const override;
    Registries* registries() const { return registries_; }

private:
    // the snapshot's activations: capacity, pauses, error rules, rewrite and response rules
    void activate(Database::Snapshot const& snapshot, bool first);
    // a new pause or error table (its rows are activated already)
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);

    Tavolen::Event::Loop* loop_;
    Clock clock_;
    std::atomic<uint64_t> monitors_{0};
    // before the registries: the sending addresses publish while they are made
    AtomicSharedPointer<Addresses const> addresses_;
    CountedDns dns_;
    std::shared_ptr<Database::Snapshot> snapshot_;
    Paused pauses_;
    Rabbit::Connection* rabbit_;
    GroupFactory* factory_;
    RouteDecision* decision_;
    std::unique_ptr<RootQueues> queues_;
    std::unique_ptr<IpRegistry> ips_;
    std::unique_ptr<GroupRegistry> groups_;
    std::unique_ptr<PoolRegistry> pools_;
    std::unique_ptr<SenderRegistry> senders_;
    Domains domains_;
    Email::Cluster* cluster_;
    Settings settings_;
    RuntimeCounter deliveries_;
    Intake intake_;
    // the results of messages when no sending address is known at all
    std::shared_ptr<MtaInfo> unknown_;
    Registries* registries_;
    Errors errors_;
    std::map<Tag, std::unique_ptr<Overflow>> parkings_;
    // on the broker connection's watcher list
    bool listening_ = false;
    // the mail servers of the group a message passes `proceed` for
    std::set<Tavolen::Dns::Hostname> const* servers_ = nullptr;
};

} // namespace Status
