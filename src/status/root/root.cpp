/*
 * Joins the parts of the delivery state tree and carries messages, configuration and monitoring
 * between them. A message enters through add() or onReceived(), passes the intake to its recipient
 * domain, and returns by proceed() once the domain's group is known. The constructor applies the
 * first configuration snapshot and install() each later one; the tables then call back into the
 * root, for instance into configure(). Pauses, errors and tag parkings are the root's own state:
 * refresh() tells watchers what changed in the first two, catchup() tells a new watcher what holds
 * now.
 */
#include "status/root/root.h"
#include <stdexcept>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "capacity/capacities.h"
#include "config/sections/sections.h"
#include "database/snapshot.h"
#include "local/dns.h"
#include "local/errors.h"
#include "local/externalmtas.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "local/names.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "local/suppression.h"
#include "events/counters.h"
#include "events/tree.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/tempqueue.h"
#include "responses/settings.h"
#include "result/error.h"
#include "rewrites/settings.h"
#include "status/core/blockevents.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtatree.h"
#include "status/queue/overflow.h"
#include "status/root/rootcounters.h"
#include "status/core/tag.h"

namespace Status {

namespace {

// A domain's parking place: a temporary queue on the broker, its messages coming back
// to the root.
class BrokerParking : public ParkingPlace {
public:
    BrokerParking(Rabbit::Connection* connection, Rabbit::Handler* handler, std::string name)
        : temporary_(connection, handler, std::move(name)) {}
    bool add(std::shared_ptr<Email::Message> const& message) override { return temporary_.add(message); }
    void flush() override { temporary_.flush(); }
    uint64_t size() const override { return temporary_.size(); }

private:
    Rabbit::Temporary temporary_;
};

// Without a broker nothing can be parked: messages keep waiting in memory.
class NoParking : public ParkingPlace {
public:
    bool add(std::shared_ptr<Email::Message> const&) override { return false; }
    void flush() override {}
    uint64_t size() const override { return 0; }
};

// What a result records when no sending address is known at all (none installed yet
// and no relay configured): the message still gets its result and is handed on. It
// greets as "localhost" should a report ever be made with it.
class UnknownMta : public MtaInfo {
public:
    UnknownMta() : MtaInfo(names(), Tavolen::Dns::Hostname("localhost", false), Tavolen::Dns::Error(0), false) {}

private:
    // Static because it runs before the MtaInfo base is constructed, when no member function of
    // the object may be called yet.
    static Tavolen::JSON::Value names() {
        Tavolen::JSON::Value list;
        list.append(Tavolen::JSON::Value("[unknown]"));
        return list;
    }
};

// Without a broker nothing is parked: a queue keeps what it holds in memory.
class NoOverflow : public Overflow {
public:
    bool park(std::shared_ptr<Email::Message> const&) override { return false; }
    uint64_t size() const override { return 0; }
    uint64_t loaded() const override { return 0; }
    bool used() const override { return false; }
    bool empty() const override { return true; }
    bool exists() const override { return false; }
    void qos(unsigned long) override {}
    void flush() override {}
    bool assign(Overflow&) override { return false; }
};

// Keeps the node of a sending address (or pool) for a domain's group once the domain
// has joined one; owned by the domain until then. It keeps the address (the pool id), not
// the node, so that nothing dangles when the address goes meanwhile.
class SenderEnforcer final : public Waiter {
public:
    // The registry is held by plain pointer, so it must outlive the domain in which this waiter is
    // queued.
    SenderEnforcer(SenderRegistry* senders, Tavolen::Dns::IpAddress const& local) : senders_(senders), local_(local) {}
    ~SenderEnforcer() = default;
    // Exactly one of onResolved() and onAbandoned() may be called, and only once, because each
    // deletes the object. With a null group there is nothing to keep, but the waiter still goes.
    void onResolved(Tavolen::Dns::Hostname const&, MemberGroup* group) override {
        if (group) senders_->enforce(local_, group);
        delete this;
    }
    void onAbandoned(Tavolen::Dns::Hostname const&) override { delete this; }

private:
    SenderRegistry* senders_;
    Tavolen::Dns::IpAddress local_;
};

// The same arrangement for a pool. It deletes itself in either callback, so it must be created
// with new and not touched after the call. Whether the registry really has a node afterwards is
// not looked at.
class PoolEnforcer final : public Waiter {
public:
    PoolEnforcer(PoolRegistry* pools, int32_t id) : pools_(pools), id_(id) {}
    ~PoolEnforcer() = default;
    void onResolved(Tavolen::Dns::Hostname const&, MemberGroup* group) override {
        if (group) pools_->enforce(id_, group);
        delete this;
    }
    void onAbandoned(Tavolen::Dns::Hostname const&) override { delete this; }

private:
    PoolRegistry* pools_;
    int32_t id_;
};

// a table changed: another object whose content hash differs (a missing table counts
// as changed when the other one is there)
template <typename T>
bool changed(std::shared_ptr<T const> const& before, std::shared_ptr<T const> const& after) {
    // The same object needs no hashing. Past the null test both tables exist, so one that was
    // loaded again with equal content has an equal hash and counts as unchanged, which spares the
    // tree a refresh.
    if (before == after) return false;
    if (!before || !after) return true;
    return before->hash() != after->hash();
}

// The pauses of a table (own, then every server's) that hold the mail of one recipient
// domain on which no group of the tree holds them yet, a domain this server has not
// seen mail for: the root tells of them, with the domain named.
template <typename Each>
void withoutGroup(Local::Pauses const* table, Status::Domains const& domains, Each&& each) {
    if (!table) return;
    auto visit = [&](Local::Pause const& pause, bool cluster) {
        // A pause limited to a source, or whose target does not name a domain, is not told here.
        if (!pause.source.empty() || !pause.target.namesDomain()) return;
        // Asks for the plain domain, not for a smarthost of the same name. find() makes no entry,
        // so asking starts no lookup. A domain that exists but has no group yet still counts as
        // being without one.
        Status::Domain const* domain = domains.find(pause.target.domain(), false);
        if (domain && domain->group()) return;
        each(pause, Local::Paused(pause.id, pause.target.domain(), cluster));
    };
    for (auto const& pause : table->own()) visit(pause, false);
    for (auto const& pause : table->cluster()) visit(pause, true);
}

template <typename Event>
Event ofDomain(Event event, Local::Paused const& pause) {
    event.set("domain", Events::name(pause.target));
    return event;
}

// Compares ids alone, over both lists. A pause whose id is in the old and the new table neither
// came nor went, so refresh() tells nothing about it.
bool holds(Local::Pauses const& table, uint64_t id) {
    for (auto const& pause : table.own())
        if (pause.id == id) return true;
    for (auto const& pause : table.cluster())
        if (pause.id == id) return true;
    return false;
}

} // namespace

// What the node queues reach of the root.
class RootQueues final : public QueueTree {
public:
    explicit RootQueues(Root* root) : root_(root) {}
    ~RootQueues() = default;
    Clock const* clock() const override { return &root_->clock(); }
    std::unique_ptr<Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        // The caller gets an object in both cases and needs no null test; without a broker its
        // park() just answers false.
        if (!root_->rabbit()) return std::make_unique<NoOverflow>();
        return std::make_unique<BrokerOverflow>(root_->rabbit(), handler, name);
    }
    Mta* mta(Tavolen::Dns::IpAddress const& address) override { return root_->find(address); }
    Ip* ip(Tavolen::Dns::IpAddress const& address) override { return root_->remote(address); }
    bool decide(Email::Deliverable const& message, Mta* from, Ip* to) override {
        // Without a decision object the answer is false, meaning that the message was not taken,
        // and the queue keeps it.
        auto* decision = root_->decision();
        return decision && decision->decide(message, from, to);
    }
    bool add(std::shared_ptr<Email::Message> const& message) override { return root_->add(message); }
    bool expire(Email::Deliverable const& message) override {
        // A result can only be recorded on a real message, so an entry without one is reported as
        // not handled.
        if (!message.message()) return false;
        // as at its arrival after the deadline: final
        root_->append(message.message(), Result::expired(root_->clock().wall(), message.message()->results().value()));
        return true;
    }

private:
    Root* root_;
};


// The registries and the snapshot must not be null, as both are read here. The registries object
// is also kept by plain pointer for fan(), catch-ups and reports, so it must outlive the root. Its
// factory methods receive a root that is still under construction: they may store the pointer but
// must not count on members initialized later. An empty path in the settings reaches the resolver
// as a null pointer.
Root::Root(Tavolen::Event::Loop* loop, Rabbit::Connection* rabbit, Settings const& settings,
           std::shared_ptr<Database::Snapshot> const& snapshot, Email::Cluster* cluster, Registries* registries)
    : Watchable(&clock_), loop_(loop), clock_(loop), addresses_(std::make_shared<Addresses const>()),
      dns_(&clock_, loop, settings.resolver, settings.resolvconf.empty() ? nullptr : settings.resolvconf.c_str(),
           settings.hosts.empty() ? nullptr : settings.hosts.c_str()),
      snapshot_(snapshot), rabbit_(rabbit), factory_(registries->factory()),
      decision_(registries->decision()), queues_(std::make_unique<RootQueues>(this)), ips_(registries->ips(this)), groups_(registries->groups(this)),
      pools_(registries->pools(this)), senders_(registries->senders(this)), domains_(this, false), cluster_(cluster),
      settings_(settings), deliveries_(&clock_), intake_(this, &clock_), unknown_(std::make_shared<UnknownMta>()),
      registries_(registries) {
    // Set directly and not through refresh(): there is no earlier set to compare with, and no
    // queue to release or run again.
    if (snapshot_->pauses) pauses_ = Paused(*snapshot_->pauses);
    if (snapshot_->errors) snapshot_->errors->extract(&errors_);
    // the first snapshot: the groups take their definitions, then the activations
    if (snapshot_->iprangegroups) groups_->refresh(*snapshot_->iprangegroups);
    if (snapshot_->mxpatterngroups) groups_->refresh(*snapshot_->mxpatterngroups);
    activate(*snapshot_, true);
}

Root::~Root() {
    // Empties the tree while the members still exist. The watcher entry must go too, or the
    // connection would keep a pointer to a dead root. listening_ is only set by onMonitored() when
    // there is a connection, so rabbit_ needs no test here.
    release(true);
    if (listening_) rabbit_->watchers().remove(this);
}

bool Root::add(std::shared_ptr<Email::Message> const& message) { return intake_.add(message); }

void Root::proceed(MemberGroup const* group, std::shared_ptr<Email::Message> const& message) {
    // Lends the group's server names to rewrite(), which the intake calls further down. The
    // pointer refers into the group and is meant for this one call, so it is cleared afterwards.
    // Without a group the rules see an empty set.
    servers_ = group ? &group->servers() : nullptr;
    intake_.proceed(message);
    servers_ = nullptr;
}

bool Root::republish(std::shared_ptr<Email::Message> const& message) { return intake_.republish(message); }

void Root::onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) {
    // add() answers false only while the root is paused, before anything is counted or recorded,
    // so the message is sent back instead of being dropped.
    if (!add(message)) message->republish();
}

void Root::activate(Database::Snapshot const& snapshot, bool) {
    // Each cast selects the base class through which the table calls back with what its rules
    // name. install() repeats these activations itself because it has to put refreshes between
    // them.
    if (snapshot.capacities) snapshot.capacities->activate(static_cast<Capacity::DomainRegistry*>(this));
    if (snapshot.pauses) snapshot.pauses->activate(static_cast<Local::Tree*>(this));
    if (snapshot.errors) snapshot.errors->activate(static_cast<Local::Tree*>(this));
    if (snapshot.rewrites) snapshot.rewrites->activate(static_cast<Local::Tree*>(this));
    if (snapshot.responses) snapshot.responses->activate([this](Tavolen::Dns::Hostname const& name) { configure(name); });
}

void Root::install(std::shared_ptr<Database::Snapshot> const& snapshot) {
    if (!snapshot) return;
    // what the changes let go unattempted (new rewrite rules, pauses, groups, addresses)
    // is routed again in memory by its source, in the new tree
    Email::Reroute rerouted;
    // Both are references into the snapshots, not copies. before is usable only until snapshot_ is
    // replaced near the end, since that may destroy the old snapshot.
    Database::Snapshot const& before = *snapshot_;
    Database::Snapshot const& after = *snapshot;
    // Clears the mark on every domain before the activations. A domain that the new tables still
    // name gets it back through configure() or enforce(); one that they dropped stays unmarked.
    // For this reason unchanged tables are activated again too.
    domains_([](Domain& domain) { domain.configured(false); });

    // Pools come before the activations, because enforce() and poolIp() ignore a pool id that does
    // not exist yet: a rule for a pool new in this snapshot would be lost. The second test guards
    // the dereference, as changed() is also true when the table has gone.
    if (changed(before.pools, after.pools) && after.pools) pools_->refresh(*after.pools);

    if (after.pauses) {
        after.pauses->activate(static_cast<Local::Tree*>(this));
        // Has to run while snapshot_ is still the old one: refresh() reads the previous pauses
        // from there to find those that came or went.
        if (changed(before.pauses, after.pauses)) refresh(*after.pauses);
    }

    if (after.capacities) {
        after.capacities->activate(static_cast<Capacity::DomainRegistry*>(this));
        if (changed(before.capacities, after.capacities)) {
            groups_->refresh(*after.capacities);
            domains_.refresh(*after.capacities);
            // Runs after groups and domains have the new limits, so that waiting messages are
            // judged by them at once and not only at the next event.
            groups_->runqueues();
        }
    }

    if (changed(before.dns, after.dns) && after.dns) domains_.refresh(*after.dns);
    if (changed(before.names, after.names) && after.names) senders_->refresh(*after.names);

    if (after.errors) {
        after.errors->activate(static_cast<Local::Tree*>(this));
        if (changed(before.errors, after.errors)) refresh(*after.errors);
    }

    if (changed(before.externalmtas, after.externalmtas) && after.externalmtas)
        senders_->refresh(*after.externalmtas);
    if (changed(before.iprangegroups, after.iprangegroups) && after.iprangegroups)
        groups_->refresh(*after.iprangegroups);
    if (changed(before.mxpatterngroups, after.mxpatterngroups) && after.mxpatterngroups)
        groups_->refresh(*after.mxpatterngroups);

    if (after.responses) {
        after.responses->activate([this](Tavolen::Dns::Hostname const& name) { configure(name); });
        groups_->refresh(*after.responses);
    }

    if (after.rewrites) after.rewrites->activate(static_cast<Local::Tree*>(this));
    // Worked out here and kept in a flag, because before may no longer exist after the assignment
    // below. The release itself has to wait until then: rewrite() reads the rules from snapshot_,
    // so messages let go earlier would meet the old ones.
    bool rewritten = changed(before.rewrites, after.rewrites);

    // the old snapshot stays installed until here: every comparison was against it
    snapshot_ = snapshot;
    // every message the tree holds comes back through the new rules
    if (rewritten) release(true);
}

void Root::refresh(Local::Pauses const& table) {
    // The registries take the pauses first, so that the releases and queue runs at the end of this
    // method already work under the new rules.
    ips_->refresh(table);
    groups_->refresh(table);
    senders_->refresh(table);
    pools_->refresh(table);
    // the root's own pauses: an equal set (a pause replaced by another) keeps the entries
    // it has and tells nobody
    Paused fresh(table);
    if (fresh != pauses_) {
        RootWatchers fan(this);
        // Told before the move below, which overwrites the old set that the comparison needs.
        if (fan.monitored(true)) PauseChanges(&pauses_, &fresh).sendto(this, &fan);
        pauses_ = std::move(fresh);
    }
    // the pauses of domains without a group yet that came or went (one that a group
    // holds by now is that group's to tell)
    if (RootWatchers fan(this); fan.monitored(true)) {
        // During an install this is still the previous table. When it is null, every pause of the
        // new table counts as new, and the second walk, over the old one, visits nothing.
        Local::Pauses const* before = snapshot_ ? snapshot_->pauses.get() : nullptr;
        auto tell = [&fan](std::string const& tag, auto const& event) {
            // An event of a pause without a tag goes to the watchers as a whole; one with a tag is
            // sent under that tag.
            if (tag.empty()) fan.notify(event);
            else fan.notify(Tag(tag), event);
        };
        withoutGroup(&table, domains_, [&](Local::Pause const& pause, Local::Paused const& record) {
            if (!before || !holds(*before, pause.id))
                tell(pause.tag, pause.tag.empty() ? ofDomain(Events::Paused(record), record)
                                                  : ofDomain(Events::Paused(Tag(pause.tag), record), record));
        });
        withoutGroup(before, domains_, [&](Local::Pause const& pause, Local::Paused const& record) {
            if (holds(table, pause.id)) return;
            tell(pause.tag, pause.tag.empty() ? ofDomain(Events::Resumed(record), record)
                                              : ofDomain(Events::Resumed(Tag(pause.tag), record), record));
        });
    }
    // a tag no longer paused here lets its parked messages flow again
    for (auto it = parkings_.begin(); it != parkings_.end();) {
        // Tested against the new set, as pauses_ is already up to date here. If tags a and b had
        // parkings and only b is still paused, the queue of a is destroyed and that of b stays.
        // Erasing yields the next iterator, so the loop steps by either branch but never by both.
        if (pauses_.tagged().count(it->first) == 0)
            it = parkings_.erase(it);
        else
            ++it;
    }
    // what a paused tag holds goes to its parking; with everything stopped all of it,
    // else the queues run again under the new pauses
    for (auto const& entry : pauses_.tagged()) release(entry.first);
    // The argument is false on purpose: release(true) would also clear the parkings that the
    // paused tags have just been released into.
    if (pauses_.stops())
        release(false);
    else
        groups_->runqueues();
}

void Root::refresh(Local::Errors const& table) {
    Errors fresh;
    table.extract(&fresh);
    if (fresh != errors_) {
        RootWatchers fan(this);
        if (fan.monitored(true))
            Blocks::report(
                this, errors_, fresh, [&fan](Events::Message const& event) { fan.notify(event); },
                [&fan](Tag const& tag, Events::Message const& event) { fan.notify(tag, event); });
        // Replaced only when the sets differ, and only after the report, which reads both. An
        // equal set leaves the entries and their counters as they are.
        errors_ = std::move(fresh);
    }
    pools_->refresh(table);
    senders_->refresh(table);
    groups_->refresh(table);
}

void Root::save(MtaSaver* saver) {
    for (Error const& error : errors_.owned()) {
        // Moves the hits since the last save into the running total. With 10 occurrences and 3
        // hits the entry ends at 13 and 0, and the saver receives the 3. Without a saver the
        // counters still roll over, so those hits are not handed to a later one.
        uint64_t hits = error.hits;
        const_cast<Error&>(error).occurrences += hits;
        error.hits = 0;
        if (saver) saver->error(error.id, hits);
    }
}

Overflow* Root::parking(Tag const& tag) {
    // Made on first use and owned by parkings_. The pointer is good until refresh() finds the tag
    // no longer paused or release(true) clears the map, so callers should not store it.
    auto found = parkings_.find(tag);
    if (found != parkings_.end()) return found->second.get();
    auto made = queues_->overflow(this, std::string(" tag:") + tag.text());
    return parkings_.emplace(tag, std::move(made)).first->second.get();
}

Overflow* Root::parking(Tags const& tags) {
    // The first paused tag in the order of the message's tags decides. With tags a, b and c, of
    // which b and c are paused, the parking of b is used. Null means that no tag of the message is
    // paused.
    for (Tag const& tag : tags)
        if (pauses_.tagged().count(tag) != 0) return parking(tag);
    return nullptr;
}

uint64_t Root::parked(Tag const& tag) const {
    // Only looks: asking for the size makes no parking, and a tag without one counts as 0.
    auto found = parkings_.find(tag);
    return found == parkings_.end() ? 0 : found->second->size();
}

uint64_t Root::parked(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t sum = 0;
    for (auto const& [tag, queue] : parkings_) {
        uint64_t size = queue->size();
        function(tag, size);
        sum += size;
    }
    return sum;
}

void Root::onMonitored(bool monitored) {
    // Keeps the registration with the broker connection in step with being monitored. The
    // comparison with listening_ prevents adding the root twice or removing it when it was not
    // added.
    if (!rabbit_ || monitored == listening_) return;
    if (monitored)
        rabbit_->watchers().add(this);
    else
        rabbit_->watchers().remove(this);
    listening_ = monitored;
}

void Root::send(Events::Message const& event) { Watchable::notify(event); }

void Root::catchup(Status::Watcher* watcher) const {
    // A new watcher gets the present state as if it had just happened: pauses of the whole node,
    // pauses of tags, pauses of domains without a group, then the errors. Nothing is compared with
    // an earlier state, unlike in refresh().
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Events::Paused(pause));
    for (auto const& [tag, pause] : pauses_.tagged()) watcher->notify(Events::Paused(tag, pause));
    withoutGroup(snapshot_ ? snapshot_->pauses.get() : nullptr, domains_,
                 [watcher](Local::Pause const& pause, Local::Paused const& record) {
                     if (pause.tag.empty()) watcher->notify(ofDomain(Events::Paused(record), record));
                     else watcher->notify(ofDomain(Events::Paused(Tag(pause.tag), record), record));
                 });
    Blocks::sendto(this, errors_, watcher, nullptr);
}

void Root::catchup(Status::Watcher* watcher, Tag const& tag) const {
    // Pauses without a tag stop this tag's mail as well, so a monitor of one tag hears of them
    // too.
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Events::Paused(pause));
    // One tag can have several pauses, hence a range and not a single find.
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Events::Paused(it->first, it->second));
    withoutGroup(snapshot_ ? snapshot_->pauses.get() : nullptr, domains_,
                 [watcher, &tag](Local::Pause const& pause, Local::Paused const& record) {
                     if (pause.tag.empty()) watcher->notify(ofDomain(Events::Paused(record), record));
                     else if (Tag(pause.tag) == tag) watcher->notify(ofDomain(Events::Paused(tag, record), record));
                 });
    Blocks::sendto(this, errors_, watcher, &tag);
}

void Root::onConnected(Status::Watcher* watcher) {
    // The root's own state comes first, then that of the nodes below it. The null tag asks the
    // registries for the whole tree.
    catchup(watcher);
    registries_->catchup(watcher, nullptr);
}

void Root::onConnected(Status::Watcher* watcher, Tag const& tag) {
    catchup(watcher, tag);
    registries_->catchup(watcher, &tag);
}

void Root::onOutdated(Status::Watcher* watcher, int64_t second, bool history) {
    Events::guarded([&] {
        // One pass over the tree fills the counters, and the event then takes its totals and its
        // parts by tag, pool, address and domain from that same pass, so the figures belong
        // together.
        RootCounters counters(this, second, history);
        Events::Counters event;
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_pools(counters);
        event.extract_mtas(counters);
        event.extract_domains(counters);
        watcher->notify(event);
    });
    // The number of lookups in flight is a value of this moment and not of the second asked for.
    // For history the event therefore gets a null pointer, and the runtime figures are left out as
    // well.
    uint64_t active = dns_.inflight();
    watcher->notify(Events::Dns(dns_.started()(second), dns_.completed()(second), history ? nullptr : &active));
    if (!history) watcher->notify(Events::Runtime(deliveries_, consumed()));
}

void Root::onOutdated(Status::Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        // Counts for the one tag only. The event has no breakdown by tag, and no DNS or runtime
        // events follow, because those figures are not kept per tag.
        RootCounters counters(this, second, history, tag);
        Events::Counters event(tag);
        event.data(counters.total);
        event.extract_pools(counters);
        event.extract_mtas(counters);
        event.extract_domains(counters);
        watcher->notify(event);
    });
}

bool Root::fan(FanVisit const& visit) const { return registries_->fan(visit); }

void Root::install(LocalIps const& ips) {
    Email::Reroute rerouted;
    senders_->refresh(ips);
}

void Root::release(bool all) {
    // Only a full release gives up the parkings. They go first, so the queues released after this
    // cannot add to the old ones.
    if (all) parkings_.clear();
    groups_->release(all);
    pools_->release(all);
    senders_->release(all);
    domains_.release(all);
}

void Root::release(Tag const& tag) {
    // The parking of the tag is left alone here: refresh() calls this for each paused tag just so
    // that its messages move there.
    groups_->release(tag);
    pools_->release(tag);
    senders_->release(tag);
    domains_.release(tag);
}

std::shared_ptr<MtaInfo> Root::info(Tavolen::Dns::IpAddress const& address) const {
    // Takes its own reference to the current map, which is const. A map put in its place meanwhile
    // does not disturb this search, and the old one lives until the reference is dropped.
    auto addresses = addresses_.load();
    if (!addresses) return nullptr;
    auto found = addresses->find(address);
    return found == addresses->end() ? nullptr : found->second;
}

// A plain pointer into the installed snapshot, valid until the next install() replaces it. The
// same holds for capacities() and overrides().
Local::Suppressions const* Root::suppressions() const { return snapshot_->suppressions.get(); }

void Root::domain(Target const& target, std::shared_ptr<Email::Message> const& message, bool proceed) {
    // The first message for a name makes the domain and starts its lookup; later ones join the
    // same node. The smarthost flag is part of the key, so a host used in both roles has two
    // nodes.
    domains_.get(target.name, target.smarthost).add(message, proceed);
}

void Root::norecipient(Email::Message const& message) {
    // When no sending address can be found for the message, nothing is counted.
    if (Mta* mta = message.mta(this)) senders_->norecipient(mta, Tags::of(message.document()));
}

std::shared_ptr<MtaInfo> Root::info(Email::Message const& message) const {
    // Does not return null: when there is no sending address, or the registry has no information
    // on it, the placeholder made in the constructor is used. append() relies on this, as it
    // passes the result straight on.
    std::shared_ptr<MtaInfo> info;
    if (Mta* mta = message.mta(this)) info = senders_->info(mta);
    return info ? info : unknown_;
}

void Root::append(std::shared_ptr<Email::Message> const& message, Result::Untried const& result) {
    message->append(info(*message), result);
}

bool Root::rewrite(std::shared_ptr<Email::Message> const& message) {
    if (!snapshot_->rewrites) return false;
    static std::set<Tavolen::Dns::Hostname> const none;
    // servers_ is only set during proceed(). A call at another time, or for a domain without a
    // group, matches against the empty set. That set is static so that the reference has something
    // lasting to refer to.
    return snapshot_->rewrites->complex(message, servers_ ? *servers_ : none) != 0;
}

bool Root::active(Tavolen::Dns::IpAddress const& address) const { return senders_->active(address); }

bool Root::pool(char const* name) const { return pools_->exists(name); }

bool Root::retryBindErrors(Target const& target) {
    // Uses get() and not find(), so a target that is not in the registry is made, with its lookup,
    // just to read its setting.
    return domains_.get(target.name, target.smarthost).retrybind();
}

bool Root::discard(std::shared_ptr<Email::Message> const& message) { return message->discard(cluster_); }

bool Root::undecided(Email::Message const& message) const {
    if (!cluster_) return false;
    // One address whose owner is still open is enough to keep the failure temporary. Without a
    // cluster, or for a message without source IPs, the answer is false.
    for (auto const& address : message.ips().ascending())
        if (cluster_->undecided(address)) return true;
    return false;
}

Capacity::Settings const* Root::capacities() const { return snapshot_->capacities.get(); }

Local::DNS const* Root::overrides() const { return snapshot_->dns.get(); }

// The 0 for a missing resolver configuration is a value that Resolution::ttl() replaces by its own
// minimum of 60 seconds.
double Root::minTtl() const { return settings_.resolver ? double(settings_.resolver->minTtl()) : 0.0; }

std::unique_ptr<ParkingPlace> Root::parking(std::string const& name) {
    if (!rabbit_) return std::make_unique<NoParking>();
    // The root is the handler of the temporary queue, so parked messages come back to it and start
    // again at the intake.
    return std::make_unique<BrokerParking>(rabbit_, this, name);
}

PendingLookup* Root::lookup(char const* name, bool direct, bool tlsa, DomainJob::Handler* handler) {
    // The root keeps no pointer to the job it creates; the caller gets the only one returned here.
    return new DomainJob(loop_, &dns_, name, direct, tlsa, handler);
}

bool Root::expire(std::shared_ptr<Email::Message> const& message) {
    if (!message) return false;
    // The time is wall time, since results carry dates. The number of results so far goes into the
    // new one.
    append(message, Result::expired(clock_.wall(), message->results().value()));
    return true;
}

void Root::configure(Tavolen::Dns::Hostname const& domain) {
    // An empty name would otherwise make a domain entry that stands for nothing. get() makes a
    // missing domain, and the mark records that the configuration names it until the next
    // install() clears all marks.
    if (domain.empty()) return;
    domains_.get(domain, false).configured(true);
}

// A rule that names a sending address (a pool) and a domain keeps the domain and the
// node of the address (pool) for the domain's group; an enforcer waits in the domain
// until it has joined a group.
void Root::enforce(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) {
    // Tested before get(), so that a rule for an address that is not active leaves no domain
    // behind and starts no lookup.
    if (domain.empty() || !senders_->active(local)) return;
    Domain& target = domains_.get(domain, false);
    target.configured(true);
    // A domain that has its group is served at once. Otherwise the enforcer passes to the domain,
    // which must end it through one of its two callbacks.
    if (MemberGroup* group = target.group())
        senders_->enforce(local, group);
    else
        target.wait(new SenderEnforcer(senders_.get(), local));
}

void Root::enforce(int32_t pool, Tavolen::Dns::Hostname const& domain) {
    // The same order as for an address: the pool is checked first, so an unknown id makes no
    // domain.
    if (domain.empty() || !pools_->exists(pool)) return;
    Domain& target = domains_.get(domain, false);
    target.configured(true);
    if (MemberGroup* group = target.group())
        pools_->enforce(pool, group);
    else
        target.wait(new PoolEnforcer(pools_.get(), pool));
}

// Called for its side effect: get() makes the node when it is missing, and the returned pointer is
// not needed.
void Root::ip(Tavolen::Dns::IpAddress const& remote) { ips_->get(remote); }

bool Root::pool(int32_t id) { return pools_->exists(id); }

bool Root::mta(Tavolen::Dns::IpAddress const& local) { return senders_->active(local); }

void Root::poolIp(int32_t id, Tavolen::Dns::IpAddress const& remote) {
    // node() is specified for existing pools only, so the test has to come first. mtaIp() does the
    // same for active addresses.
    if (pools_->exists(id)) pools_->node(id, remote);
}

void Root::mtaIp(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::IpAddress const& remote) {
    if (senders_->active(local)) senders_->node(local, remote);
}

Mta* Root::find(DNS::Ip const& address) const { return senders_->find(address); }

Mta* Root::fallback() const { return senders_->fallback(); }

std::unique_ptr<GroupNode> Root::group(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain,
                                       GroupOwner* owner) {
    // Reaching this without a factory is an error in the setup of the program, not a failed
    // lookup, so it throws instead of returning a null group.
    if (!factory_) throw std::logic_error("no domain group factory");
    return factory_->group(this, name, domain, owner);
}

std::unique_ptr<GroupNode> Root::group(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) {
    if (!factory_) throw std::logic_error("no domain group factory");
    return factory_->group(this, name, error);
}

QueueTree* Root::queues() { return queues_.get(); }

// Returns shared ownership, so the caller can go on using this table after an install() has
// replaced the snapshot.
std::shared_ptr<Local::Pauses const> Root::pauses() const { return snapshot_->pauses; }

void Root::reverse(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Handler* handler) {
    dns_.hostname(address, handler);
}

} // namespace Status
