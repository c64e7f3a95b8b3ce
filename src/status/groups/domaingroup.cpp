#include "status/groups/domaingroup.h"
#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include "capacity/capacities.h"
#include "capacity/domainregistry.h"
#include "capacity/json.h"
#include "email/message/message.h"
#include "events/message.h"
#include "events/tree.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "responses/settings.h"
#include "result/error.h"
#include "events/counters.h"
#include "status/core/blockevents.h"
#include "status/groups/domaincounters.h"

namespace Status {

namespace {

using Tavolen::Dns::Hostname;
using Tavolen::JSON::Value;

bool named(Hostname const& name) { return !name.empty() && *name.ascii() != '\0'; }

// the events that a change of the group's pauses or blocks makes go to the group's own
// monitors and to those of the root
class Fan : public ExtWatcher {
public:
    Fan(ExtWatcher const* group, ExtWatcher const* root) : group_(group), root_(root) {}
    void notify(Events::Message const& event) const override {
        group_->notify(event);
        if (root_) root_->notify(event);
    }
    void notify(Tag const& tag, Events::Message const& event) const override {
        group_->notify(tag, event);
        if (root_) root_->notify(tag, event);
    }
    bool monitored(bool tags) const override {
        return group_->monitored(tags) || (root_ && root_->monitored(tags));
    }

private:
    ExtWatcher const* group_;
    ExtWatcher const* root_;
};

// the group as its fan-out meets it: its own monitors, its related nodes through the
// tree, whether it has member domains
class Related : public FanGroup {
public:
    Related(DomainGroup const* group, DomainGroup::Tree const* tree) : group_(group), tree_(tree) {}
    ExtWatcher const* watchers() const override { return group_; }
    bool fan(FanVisit const& visit) const override { return tree_->related(group_, visit); }
    bool members() const override { return !group_->members().empty(); }

private:
    DomainGroup const* group_;
    DomainGroup::Tree const* tree_;
};

// whether a capacity rule of any scope names the domain
class Naming : public Capacity::DomainRegistry {
public:
    explicit Naming(Hostname const& name) : name_(name) {}
    void configure(Hostname const& name) override {
        if (named(name) && name == name_) found = true;
    }
    bool found = false;

private:
    Hostname const& name_;
};

// a "maxattempts" string: its leading decimal digits (after blanks and a sign), held
// within 32 bits
int64_t leading(char const* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) return -value;
    return std::min<int64_t>(value, INT32_MAX);
}

// "blocked" and "unblocked" carry the rule's values; only "blocked" the cluster flag
Events::Message blockEvent(char const* kind, DomainGroup const* group, Tag const* tag, Error const& error) {
    return Blocks::event(kind, group, tag, error, std::string(kind) == "blocked");
}

} // namespace

DomainGroup::DomainGroup(Tree* tree, Hostname const& name, Identifier::ExpirableDomain const& identity, Owner* owner)
    : DomainGroup(tree, name, owner, identity, Tavolen::Dns::Error(0)) {}

DomainGroup::DomainGroup(Tree* tree, Hostname const& name, Tavolen::Dns::Error error)
    : DomainGroup(tree, name, nullptr, Identifier::ExpirableDomain(), error) {}

DomainGroup::DomainGroup(Tree* tree, Hostname const& name, Owner* owner, Identifier::ExpirableDomain identity,
                         Tavolen::Dns::Error error)
    : Watchable(tree->clock()),
      tree_(tree),
      owner_(owner),
      identity_(std::move(identity)),
      capacity_(nullptr),
      changed_(tree->clock()->now()),
      error_(error),
      names_{name},
      // the names are known by now: the main queue takes its name from them
      queue_(tree, this, this, 0),
      noips_(tree->clock()),
      notsecure_(tree->clock()),
      nobody_(tree->clock()),
      expired_(tree->clock()),
      timer_(this, 1.0, 0.0) {
    configure(name);
    patterns_ = tree_->patterns(this);
    initialize();
}

DomainGroup::~DomainGroup() {
    for (auto const& [weight, ip] : ips_) ip->remove(this);
    timer_.stop();
    for (auto& [tag, parking] : parkings_) parking->flush();
}

void DomainGroup::configure(Hostname const& name) {
    if (auto const* pauses = tree_->pauses()) {
        Local::Domains domains;
        if (named(name)) domains.insert(name);
        pauses_ = Paused(*pauses, Local::Source(), domains);
    }
    if (auto const* errors = tree_->errors()) errors->extract(name, &errors_);
}

void DomainGroup::initialize() {
    for (auto const& entry : identity_.ips.entries) {
        RemoteIp* ip = tree_->remote(entry.ip);
        ip->add(this);
        ips_.emplace(entry.weight, ip);
    }
    if (auto const* capacities = tree_->capacities())
        refresh(*capacities);
    else
        limit();
    queue_.paused(paused(true));
    announceRules();
}

void DomainGroup::announceRules() {
    // the pauses and blocks, each of them, through the untagged fan-out (tagged ones with
    // their tag as a key); the tree's fan-out stays silent while the group has no member
    // domain, so the first member announces what could not be heard before
    if ((!pauses_.nodewide().empty() || !pauses_.tagged().empty() || !errors_.empty()) && !announced_ && watched()) {
        announced_ = true;
        fanout([this](ExtWatcher const& fan) {
            Events::guarded([&] {
                pauses_.sendto(this, &fan);
                Blocks::sendto(this, errors_, &fan, nullptr);
            });
        });
    }
}

// Messages

int64_t DomainGroup::maxattempts(Email::Message const& message, int64_t fallback) {
    Value value = message.document().get("maxattempts");
    switch (value.type()) {
    case fjson_type_null:
        // missing or null: the configured default
        return fallback;
    case fjson_type_boolean:
        return value.boolean() ? 1 : 0;
    case fjson_type_int:
        return value.numeric();
    case fjson_type_double: {
        double number = value.floating();
        if (!(number == number)) return 0;
        if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(number);
    }
    case fjson_type_string:
        return leading(value.c_str());
    default:
        // an object or an array: no limit
        return 0;
    }
}

void DomainGroup::add(Email::Deliverable const& message, bool beforeRoot) {
    Email::Message const& mail = *message;
    Result::Internal code;
    if (mail.taken() > mail.deadline()) {
        code = Result::EXPIRED;
    } else {
        // no attempt yet exceeds no limit: the document is read only after one
        uint64_t attempts = mail.results().value().size();
        int64_t limit = attempts == 0 ? 0 : maxattempts(mail, tree_->maxattempts());
        if (limit == 0 || attempts <= static_cast<uint64_t>(limit)) {
            proceed(message, beforeRoot);
            return;
        }
        code = Result::ATTEMPTS_EXHAUSTED;
    }
    expired_.increment(Tags::of(mail.document()));
    // neither can change on a later attempt: the failure is final
    if (code == Result::EXPIRED) tree_->fail(message, Result::expired(clock()->wall(), mail.results().value()));
    else tree_->fail(message, Result::Untried(Result::State::process, code, clock()->wall(), true));
}

void DomainGroup::proceed(Email::Deliverable const& message, bool beforeRoot) {
    if (beforeRoot) {
        tree_->proceed(this, message);
        return;
    }
    if (!ips_.empty()) {
        Email::Ips const& ips = message->ips();
        if (ips.size() == 1) {
            // the root let the message through only with an active sending address;
            // should it be gone, the group's queue keeps the message
            if (MtaNode* node = tree_->mtanode(ips[0], this)) {
                node->add(message);
                return;
            }
        } else if (ips.empty()) {
            if (char const* pool = message->pool()) {
                if (PoolNode* node = tree_->poolnode(pool, this)) {
                    node->add(message);
                    return;
                }
            }
        }
    }
    queue(message);
}

void DomainGroup::queue(Email::Deliverable const& message) {
    queue_.append(message);
    runqueue();
}

void DomainGroup::requeue(Email::Deliverable const& message, bool immediate) {
    if (tree_->stopped()) return;
    if (immediate) {
        if (!queue_.process(message)) queue_.prepend(message);
        return;
    }
    Tags tags = Tags::of(message->document());
    if (Overflow* parking = tree_->parking(tags)) {
        parking->park(message.message());
        return;
    }
    if (Overflow* parking = this->parking(tags)) {
        parking->park(message.message());
        return;
    }
    Email::Ips const& ips = message->ips();
    if (ips.size() == 1) {
        // no active sending address with the IP: the message is not queued again
        if (MtaNode* node = tree_->mtanode(ips[0], this)) node->prepend(message);
        return;
    }
    if (ips.empty()) {
        if (char const* pool = message->pool()) {
            // a pool that a newer configuration removed: not queued again; the message
            // goes back to its source and the root's second pass fails it then
            if (PoolNode* node = tree_->poolnode(pool, this)) node->prepend(message);
            return;
        }
    }
    queue_.prepend(message);
}

Overflow* DomainGroup::parking(Tags const& tags) {
    if (paused(true)) return &queue_.main().overflow();
    if (pauses_.tagged().empty()) return nullptr;
    for (Tag const& tag : tags)
        if (paused(tag, true)) return parking(tag);
    return nullptr;
}

Overflow* DomainGroup::parking(Tag const& tag) {
    auto found = parkings_.find(tag);
    if (found != parkings_.end()) return found->second.get();
    auto made = tree_->temporary("to:" + display() + " tag:" + tag.text());
    return parkings_.emplace(tag, std::move(made)).first->second.get();
}

unsigned long DomainGroup::parked(std::function<void(Tag const&, unsigned long)> const& function) const {
    unsigned long total = 0;
    for (auto const& [tag, parking] : parkings_) {
        unsigned long size = parking->size();
        if (function) function(tag, size);
        total += size;
    }
    return total + main().overflow().size();
}

unsigned long DomainGroup::parked(Tag const& tag) const {
    auto found = parkings_.find(tag);
    return found == parkings_.end() ? 0 : found->second->size();
}

void DomainGroup::release(bool drop) {
    queue_.release(drop);
    for (auto const& [weight, ip] : ips_) ip->release(this);
    if (drop) {
        auto parkings = std::move(parkings_);
        parkings_.clear();
        for (auto& [tag, parking] : parkings) parking->flush();
    }
}

void DomainGroup::release(Tag const& tag) {
    queue_.release(tag);
    for (auto const& [weight, ip] : ips_) ip->release(this, tag);
}

void DomainGroup::runqueue() { queue_.run(); }

void DomainGroup::onExpired() { queue_.run(); }

void DomainGroup::onOverflow(FracturedQueue*) {
    if (watched()) announce(Events::Message("overflown", this));
}

void DomainGroup::onFlushed(FracturedQueue*) {
    if (watched()) announce(Events::Message("flushed", this));
}

void DomainGroup::onStopped(FracturedQueue*) {
    if (queue_.inmemory() == 0) return;
    timer_.stop();
    timer_.set(1.0, 0.0);
    if (auto* loop = clock()->loop()) timer_.start(loop);
}

Queue const& DomainGroup::main() const {
    // the fractured queue hands its main queue out for changes only
    return const_cast<FracturedQueue&>(queue_).main();
}

// Links

void DomainGroup::add(MtaNode* node) {
    mtas_.push_back(node);
    limit();
}

void DomainGroup::remove(MtaNode* node) {
    mtas_.erase(std::remove(mtas_.begin(), mtas_.end(), node), mtas_.end());
    limit();
}

void DomainGroup::add(PoolNode* node) { pools_.push_back(node); }

void DomainGroup::remove(PoolNode* node) { pools_.erase(std::remove(pools_.begin(), pools_.end(), node), pools_.end()); }

uint64_t DomainGroup::limit(Capacity::Setting const& setting, std::size_t nodes) {
    int maxqueue = setting.maxqueue.get();
    int maxmessages = setting.domain.maxmessages.get();
    uint64_t limit = maxqueue > 0 ? static_cast<uint64_t>(maxqueue) : 0;
    if (maxmessages > 0 && nodes >= 1) limit = std::min<uint64_t>(limit, nodes * static_cast<uint64_t>(maxmessages));
    return limit;
}

void DomainGroup::limit() { queue_.limit(limit(capacity_, mtas_.size())); }

// Membership and identity

void DomainGroup::add(Member* domain) {
    members_.push_back(domain);
    changed_ = clock()->now();
    add(domain->hostname(), domain->smarthost());
    // a group made for a paused or blocked domain took its rules before it had a member
    if (members_.size() == 1) announceRules();
}

void DomainGroup::add(Hostname const& name, bool smarthost) {
    if (!names_.insert(name).second) return;
    refresh(name);
    bool nodes = std::any_of(mtas_.begin(), mtas_.end(),
                             [](MtaNode const* node) { return node->watchers()->monitored(true); });
    if (!monitored(true) && !nodes) return;
    broadcast(Events::Alias(this, name, smarthost));
}

void DomainGroup::remove(Member* domain, bool keepName) {
    // a domain that leaves for another group (a new lookup's answer) has what this group
    // held of it routed again in memory, to its new group
    Email::Reroute rerouted;
    Hostname name = domain->hostname();
    auto found = std::find(members_.begin(), members_.end(), domain);
    if (found != members_.end()) members_.erase(found);
    if (members_.empty()) release(true);
    if (!keepName || ips_.empty()) remove(name);
    refresh(name);
}

void DomainGroup::remove(Hostname const& name) {
    names_.erase(name);
    broadcast(Events::Unalias(this, name));
}

std::size_t DomainGroup::domains(std::function<void(Member const*)> const& function) const {
    for (Member const* member : members_) function(member);
    return members_.size();
}

bool DomainGroup::update(Identifier::ExpirableDomain const& identity) {
    double now = clock()->now();
    if (!identity_.ips.update(identity.ips, now)) return false;
    return identity_.ips.expire() >= now;
}

void DomainGroup::split(DomainGroup* other) {
    if (!other->owner_) return;
    Email::Reroute rerouted;
    auto first = std::partition(members_.begin(), members_.end(),
                                [&](Member* member) { return !other->owner_->belongs(other, member); });
    if (first == members_.end()) return;
    if (first == members_.begin()) transfer(other);
    std::vector<Member*> claimed(first, members_.end());
    members_.erase(first, members_.end());
    for (Member* member : claimed) member->install(other);
}

void DomainGroup::transfer(DomainGroup* other) {
    queue_.transfer(other->queue_);
    Watchable::transfer(other);
    // each node unlinks itself from this group when it hands over
    for (MtaNode* node : std::vector<MtaNode*>(mtas_)) node->transfer(other);
    for (PoolNode* node : std::vector<PoolNode*>(pools_)) node->transfer(other);
    if (other->parkings_.empty()) {
        other->parkings_ = std::move(parkings_);
        parkings_.clear();
        return;
    }
    for (auto it = parkings_.begin(); it != parkings_.end();) {
        if (other->parkings_.count(it->first) == 0) {
            other->parkings_.emplace(it->first, std::move(it->second));
            it = parkings_.erase(it);
        } else {
            ++it;
        }
    }
    release(true);
}

// Queries

Hostname const& DomainGroup::name() const {
    for (Member const* member : members_)
        if (named(member->hostname()) && member->configured()) return member->hostname();
    for (Member const* member : members_)
        if (named(member->hostname())) return member->hostname();
    for (Hostname const& name : names_)
        if (named(name)) return name;
    static Hostname const none;
    return none;
}

bool DomainGroup::smarthost(Hostname const& name) const {
    if (!named(name)) return false;
    for (Member const* member : members_)
        if (named(member->hostname()) && member->hostname() == name) return member->smarthost();
    return false;
}

bool DomainGroup::supports(unsigned long version) const {
    for (auto const& [weight, ip] : ips_)
        if (static_cast<unsigned long>(ip->address().version()) == version) return true;
    return false;
}

double DomainGroup::expire(RemoteIp const* ip) const {
    if (!ip) return 0;
    auto const* entry = identity_.ips.ip(ip->address());
    return entry ? entry->expires : 0;
}

bool DomainGroup::used() const {
    if (spies_.load() > 0) return true;
    if (!members_.empty()) return true;
    // the whole queue counts (sub-queues too), so that no queued message is let go
    if (queue_.inmemory() != 0) return true;
    if (main().overflow().used()) return true;
    for (auto const& [ips, part] : queue_.subqueues())
        if (part->overflow().used()) return true;
    if (!mtas_.empty() || !pools_.empty()) return true;
    if (monitored(true)) return true;
    if (!pauses_.nodewide().empty() || !pauses_.tagged().empty()) return true;
    if (!errors_.empty()) return true;
    for (auto const& [tag, parking] : parkings_)
        if (parking->used()) return true;
    return names_.size() > 1 && changed_ + 300 > clock()->now();
}

void DomainGroup::cleanup() {
    for (TaggedCounter* counter : {&noips_, &notsecure_, &nobody_, &expired_}) counter->cleanup();
    queue_.cleanup();
}

// Settings

void DomainGroup::refresh(Capacity::Settings const& settings) {
    Capacity::Setting fresh(settings.global());
    Capacity::Stored const* best = nullptr;
    for (Hostname const& name : names_) {
        if (!named(name)) continue;
        Capacity::Stored const* rule = settings.get(name);
        if (rule && (!best || rule->preferred(*best))) best = rule;
    }
    if (best) {
        fresh.domain.assign(best->domain);
        fresh.ip.assign(best->ip);
        fresh.connection.assign(best->connection);
        if (best->maxqueue.get() >= 0) fresh.maxqueue = best->maxqueue.get();
        for (uint32_t id : best->ids)
            if (fresh.ids.empty() || fresh.ids.back() != id) fresh.ids.push_back(id);
    }
    bool changed = fresh.ids != capacity_.ids || fresh.domain != capacity_.domain || fresh.ip != capacity_.ip ||
                   fresh.connection != capacity_.connection || fresh.maxqueue != capacity_.maxqueue;
    if (changed && monitored(true)) {
        notify(Events::Capacity(this, settings, fresh));
    }
    // one store per number: delivery threads read the setting while it changes
    capacity_.domain = fresh.domain;
    capacity_.ip = fresh.ip;
    capacity_.connection.reset(fresh.connection);
    capacity_.maxqueue = fresh.maxqueue.get();
    capacity_.ids = fresh.ids;
    limit();
    retryBindErrors_ = fresh.connection.flags.on(Capacity::Flags::RETRY_BIND_ERRORS);
    for (MtaNode* node : std::vector<MtaNode*>(mtas_)) node->refresh(settings);
    for (PoolNode* node : std::vector<PoolNode*>(pools_)) node->refresh(settings);
}

void DomainGroup::refresh(Local::Pauses const& pauses) {
    Local::Domains domains;
    for (Hostname const& name : names_)
        if (named(name)) domains.insert(name);
    Paused fresh(pauses, Local::Source(), domains);
    if (fresh != pauses_) {
        if (watched()) fanout([this, &fresh](ExtWatcher const& fan) { PauseChanges(&pauses_, &fresh).sendto(this, &fan); });
        pauses_ = std::move(fresh);
    }
    for (auto it = parkings_.begin(); it != parkings_.end();) {
        if (paused(it->first, true)) {
            ++it;
            continue;
        }
        // the pause ended: the parked messages come back
        std::unique_ptr<Overflow> parking = std::move(it->second);
        it = parkings_.erase(it);
        parking->flush();
    }
    std::vector<Tag> tags;
    for (auto const& [tag, pause] : pauses_.tagged())
        if (tags.empty() || tags.back() != tag) tags.push_back(tag);
    for (Tag const& tag : tags) release(tag);
    for (MtaNode* node : std::vector<MtaNode*>(mtas_)) node->refresh(pauses);
    for (PoolNode* node : std::vector<PoolNode*>(pools_)) node->refresh(pauses);
    bool stop = paused(true);
    queue_.paused(stop);
    if (stop) release(false);
}

void DomainGroup::refresh(Local::Errors const& errors) {
    Errors fresh;
    for (Hostname const& name : names_) errors.extract(name, &fresh);
    if (fresh != errors_) {
        if (watched()) fanout([this, &fresh](ExtWatcher const& fan) {
            for (Error const* error : errors_.nodewide())
                if (!fresh.contains(*error)) fan.notify(blockEvent("unblocked", this, nullptr, *error));
            for (Error const* error : fresh.nodewide())
                if (!errors_.contains(*error)) fan.notify(blockEvent("blocked", this, nullptr, *error));
            for (auto const& [tag, error] : errors_.tagged())
                if (!fresh.contains(tag, *error)) fan.notify(tag, blockEvent("unblocked", this, &tag, *error));
            for (auto const& [tag, error] : fresh.tagged())
                if (!errors_.contains(tag, *error)) fan.notify(tag, blockEvent("blocked", this, &tag, *error));
        });
        errors_ = std::move(fresh);
    }
    for (MtaNode* node : std::vector<MtaNode*>(mtas_)) node->refresh(errors);
    for (PoolNode* node : std::vector<PoolNode*>(pools_)) node->refresh(errors);
    onExpired();
}

void DomainGroup::refresh(Responses::Settings const& settings) {
    if (patterns_) patterns_->refresh(settings);
}

void DomainGroup::refresh(Hostname const& name) {
    if (!named(name)) return;
    if (auto const* capacities = tree_->capacities()) {
        Naming naming(name);
        capacities->activate(&naming);
        if (capacities->get(name) || naming.found) refresh(*capacities);
    }
    if (auto const* pauses = tree_->pauses()) {
        auto names = [&](Local::Pause const& pause) {
            return pause.target.namesDomain() && pause.target.domain() == name;
        };
        if (std::any_of(pauses->own().begin(), pauses->own().end(), names) ||
            std::any_of(pauses->cluster().begin(), pauses->cluster().end(), names))
            refresh(*pauses);
    }
    if (auto const* errors = tree_->errors())
        if (errors->contains(name)) refresh(*errors);
    if (auto const* responses = tree_->responses()) {
        bool bound = false;
        responses->activate([&](Hostname const& domain) {
            if (named(domain) && domain == name) bound = true;
        });
        if (bound) refresh(*responses);
    }
}

int32_t DomainGroup::priority() const {
    int32_t best = INT32_MAX;
    for (MtaNode const* node : mtas_) best = std::min(best, node->priority());
    return best;
}

bool DomainGroup::remotes(std::function<bool(RemoteIp const*)> const& paused) const {
    auto range = ips_.equal_range(priority());
    if (range.first == range.second) return false;
    for (auto it = range.first; it != range.second; ++it)
        if (!paused(it->second)) return false;
    return true;
}

bool DomainGroup::paused(bool ipcheck) const {
    if (pauses_.stops()) return true;
    if (!ipcheck) return false;
    return remotes([](RemoteIp const* ip) { return ip->paused().stops(); });
}

bool DomainGroup::paused(Tag const& tag, bool ipcheck) const {
    if (pauses_.paused(tag)) return true;
    if (!ipcheck) return false;
    return remotes([&tag](RemoteIp const* ip) { return ip->paused().paused(tag); });
}

// Monitoring

void DomainGroup::fanout(std::function<void(ExtWatcher const& fan)> const& use) const {
    if (FanRoot const* root = tree_->fanRoot()) {
        Related related(this, tree_);
        use(DomainWatchers(root, &related));
    } else {
        use(Fan(this, tree_->watchers()));
    }
}

bool DomainGroup::watched() const {
    bool watched = false;
    fanout([&watched](ExtWatcher const& fan) { watched = fan.monitored(true); });
    return watched;
}

void DomainGroup::announce(Events::Message const& event) const {
    fanout([&event](ExtWatcher const& fan) { fan.notify(event); });
}

void DomainGroup::announce(Tag const& tag, Events::Message const& event) const {
    fanout([&tag, &event](ExtWatcher const& fan) { fan.notify(tag, event); });
}

void DomainGroup::broadcast(Events::Message const& event) const {
    notify(event);
    for (MtaNode const* node : mtas_) node->watchers()->notify(event);
    for (PoolNode const* node : pools_) node->watchers()->notify(event);
}

void DomainGroup::connect(Watcher* watcher, Tag const* tag) {
    // each part on its own: one that cannot be built is skipped, the rest is sent
    for (auto const& [weight, ip] : ips_) {
        Events::guarded([&] {
            auto const* entry = identity_.ips.ip(ip->address());
            DNS::Printable text(ip->address());
            watcher->notify(Events::Ip(text.data(), entry ? entry->expires : 0.0,
                                       entry ? int64_t(entry->weight) : int64_t(weight),
                                       entry ? int64_t(entry->ttl) : int64_t(0)));
        });
        Events::guarded([&] { ip->catchup(watcher, tag); });
    }
    if (ips_.empty()) watcher->notify(Events::Issue(this, "noip"));
    if (owner_) Events::guarded([&] { owner_->catchup(watcher, this); });
    Events::guarded([&] {
        static Capacity::Settings const none{};
        Capacity::Settings const* settings = tree_->capacities();
        watcher->notify(Events::Capacity(this, settings ? *settings : none, capacity_));
    });
    Events::guarded([&] { catchup(watcher, tag, true); });
    Events::guarded([&] { tree_->rootCatchup(watcher, tag); });
    for (MtaNode* node : std::vector<MtaNode*>(mtas_)) Events::guarded([&] { node->groupCatchup(watcher, tag); });
    for (PoolNode* node : std::vector<PoolNode*>(pools_)) Events::guarded([&] { node->groupCatchup(watcher, tag); });
}

void DomainGroup::onConnected(Watcher* watcher) { connect(watcher, nullptr); }

void DomainGroup::onConnected(Watcher* watcher, Tag const& tag) { connect(watcher, &tag); }

void DomainGroup::catchup(Watcher* watcher, bool names) const { catchup(watcher, nullptr, names); }

void DomainGroup::catchup(Watcher* watcher, Tag const& tag, bool names) const { catchup(watcher, &tag, names); }

void DomainGroup::catchup(Watcher* watcher, Tag const* tag, bool names) const {
    // a group without member domains tells nothing of itself
    if (members_.empty()) return;
    if (names)
        for (Hostname const& name : names_) watcher->notify(Events::Alias(this, name, smarthost(name)));
    if (tag) {
        for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
        auto range = pauses_.tagged().equal_range(*tag);
        for (auto it = range.first; it != range.second; ++it)
            watcher->notify(Detail::paused(this, &it->first, it->second));
    } else {
        pauses_.sendto(this, watcher);
    }
    Blocks::sendto(this, errors_, watcher, tag);
    if (queue_.inrabbit() > 0) watcher->notify(Events::Overflown(this));
}

void DomainGroup::onOutdated(Watcher* watcher, int64_t second, bool history) {
    // a report that cannot be built (an address the system cannot print) is skipped
    Events::guarded([&] {
        DomainCounters counters(this, second, history);
        Events::Counters event(this);
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_pools(counters);
        event.extract_mtas(counters);
        event.extract_ips(counters);
        watcher->notify(event);
    });
}

void DomainGroup::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        DomainCounters counters(this, second, history, tag);
        Events::Counters event(this, tag);
        event.data(counters.total);
        event.extract_pools(counters);
        event.extract_mtas(counters);
        event.extract_ips(counters);
        watcher->notify(event);
    });
}

void DomainGroup::describe(Events::Message& event) const {
    // a group without a name is named by JSON null
    Value text = Events::name(name());
    event.set("to", text);
    event.set("domain", text);
}

std::string DomainGroup::display() const {
    Hostname const& name = this->name();
    return named(name) && name.unicode() ? std::string(name.unicode()) : std::string();
}

bool DomainGroup::serves(Tavolen::Dns::IpAddress const& address) const {
    for (auto const& [weight, ip] : ips_)
        if (ip->address() == address) return true;
    return false;
}

} // namespace Status
