#include "status/pools/pooldomaingroup.h"
#include <algorithm>
#include <vector>
#include "capacity/capacities.h"
#include "email/message/message.h"
#include "local/errors.h"
#include "events/counters.h"
#include "events/tree.h"
#include "status/core/blockevents.h"
#include "status/mtas/mta.h"
#include "status/pools/pool.h"
#include "status/pools/poolcounters.h"
#include "status/pools/poolwatchers.h"
#include "status/pools/pooltree.h"

namespace Status {

namespace {

std::string display(PoolGroup* group) { return group->queueGroup()->display(); }

bool used(ParkingQueue const& queue) { return queue.size() != 0 || queue.loaded() != 0; }

// the capacity values a node compares and stores: everything but the behaviour flags,
// which keep their defaults on this node
bool equal(Capacity::Setting const& a, Capacity::Setting const& b) {
    if (a.ids != b.ids || a.domain != b.domain || a.ip != b.ip || a.maxqueue != b.maxqueue) return false;
    auto const& x = a.connection;
    auto const& y = b.connection;
    for (auto const& field : Capacity::Connection::limits)
        if (x.*field.member != y.*field.member) return false;
    for (auto const& field : Capacity::Connection::times)
        if (x.*field.member != y.*field.member) return false;
    for (auto const& field : Capacity::Connection::timeouts)
        if (x.*field.member != y.*field.member) return false;
    return x.security == y.security;
}

void store(Capacity::Setting& to, Capacity::Setting const& from) {
    to.domain = from.domain;
    to.ip = from.ip;
    for (auto const& field : Capacity::Connection::limits) to.connection.*field.member = from.connection.*field.member;
    for (auto const& field : Capacity::Connection::times) to.connection.*field.member = from.connection.*field.member;
    for (auto const& field : Capacity::Connection::timeouts)
        to.connection.*field.member = from.connection.*field.member;
    to.connection.security = from.connection.security;
    to.maxqueue = from.maxqueue;
    to.ids = from.ids;
}

} // namespace

bool PoolDomainGroup::Parking::park(std::shared_ptr<Email::Message> const& message) {
    return queue_->overflow().park(message);
}

PoolDomainGroup::PoolDomainGroup(PoolTree* tree, Pool* pool, PoolGroup* group)
    : Watchable(tree->clock()), tree_(tree), pool_(pool), group_(group), pauses_(build(tree->pauses())),
      queue_(tree->queues(), this, pool->name(), group->queueGroup(), 0),
      parking_(&queue_, "from:" + pool->name() + " to:" + display(group)) {
    extract(tree->errors(), errors_);
    group_->add(this);
    if (auto const* settings = tree->capacity()) refresh(*settings);
    // the limit also holds when no rule changed the built-in capacity
    resize();
    queue_.paused(paused());
    // the pool's nodes of the group's remote IPs list it
    for (auto& [ip, node] : pool_->ips().nodes())
        if (group_->queueGroup()->serves(ip->address())) node.add(this);
}

PoolDomainGroup::~PoolDomainGroup() {
    group_->remove(this);
    for (auto& [ip, node] : pool_->ips().nodes()) node.remove(this);
    tagQueues_.clear();
}

Paused PoolDomainGroup::build(Local::Pauses const& pauses) const {
    return Paused(pauses, Local::Source(static_cast<int32_t>(pool_->id())), group_->names());
}

void PoolDomainGroup::extract(Local::Errors const& errors, Errors& into) const {
    for (auto const& name : group_->names()) errors.extract(static_cast<int32_t>(pool_->id()), name, &into);
}

void PoolDomainGroup::describe(Events::Message& event) const {
    pool_->describe(event);
    Tavolen::JSON::Value name(display(group_));
    event.set("to", name);
    event.set("domain", name);
}

// --- the queue

void PoolDomainGroup::add(Email::Deliverable const& message) {
    queue_.append(message);
    runqueue();
}

void PoolDomainGroup::runqueue() {
    if (!queue_.run()) group_->runqueue();
}

uint64_t PoolDomainGroup::limit(uint64_t n, Capacity::Setting const& setting) {
    int q = setting.maxqueue.get();
    int m = setting.domain.maxmessages.get();
    uint64_t maxqueue = q > 0 ? static_cast<uint64_t>(q) : 0;
    if (n == 0 || m <= 0) return maxqueue;
    return std::min(n * static_cast<uint64_t>(m), maxqueue);
}

void PoolDomainGroup::resize() { queue_.limit(limit(pool_->mtas(), capacity_)); }

void PoolDomainGroup::update(Pool const* pool) {
    if (pool == pool_) resize();
}

void PoolDomainGroup::onStopped(Queue*) {
    if (queue_.size() == 0) group_->runqueue();
}

void PoolDomainGroup::onOverflow(Queue*) {
    PoolDomainWatchers fan(tree_, this);
    if (fan.monitored(true)) fan.notify(Events::Overflown(this));
}

void PoolDomainGroup::onFlushed(Queue*) {
    PoolDomainWatchers fan(tree_, this);
    if (fan.monitored(true)) fan.notify(Events::Flushed(this));
}

// --- configuration

void PoolDomainGroup::refresh(Capacity::Settings const& settings) {
    int32_t id = static_cast<int32_t>(pool_->id());
    Capacity::Setting candidate;
    candidate.assign(settings.global(), true);
    if (auto const* own = settings.get(id)) {
        Capacity::Setting combined(*own, group_->capacity());
        candidate.assign(&combined, true);
    } else {
        candidate.assign(&group_->capacity(), true);
    }
    for (auto const& name : group_->names()) candidate.assign(settings.get(id, name), true);
    if (equal(candidate, capacity_)) return;
    store(capacity_, candidate);
    resize();
    // the form of the catch-up's, the sources as the settings' rows
    if (monitored(true)) Events::guarded([&] { notify(Events::Capacity(this, settings, capacity_)); });
    runqueue();
}

void PoolDomainGroup::refresh(Local::Pauses const& pauses) {
    Paused fresh = build(pauses);
    if (!Ip::same(fresh, pauses_)) {
        PoolDomainWatchers fan(tree_, this);
        if (fan.monitored(true)) PauseChanges(&pauses_, &fresh).sendto(this, static_cast<ExtWatcher const*>(&fan));
        pauses_ = std::move(fresh);
    }
    for (auto it = tagQueues_.begin(); it != tagQueues_.end();) {
        if (pauses_.paused(it->first)) ++it;
        else it = tagQueues_.erase(it);
    }
    std::vector<Tag> tags;
    for (auto const& [tag, pause] : pauses_.tagged()) tags.push_back(tag);
    for (auto const& tag : tags) release(tag);
    queue_.paused(paused());
    if (paused()) release(false);
    else runqueue();
}

void PoolDomainGroup::refresh(Local::Errors const& errors) {
    Errors fresh;
    extract(errors, fresh);
    if (fresh == errors_) return;
    PoolDomainWatchers fan(tree_, this);
    if (fan.monitored(true))
        Blocks::report(this, errors_, fresh, [&fan](Events::Message const& event) { fan.notify(event); },
                       [&fan](Tag const& tag, Events::Message const& event) { fan.notify(tag, event); });
    errors_ = std::move(fresh);
}

// --- parking

ParkingQueue* PoolDomainGroup::parking(Tags const& tags) {
    if (paused()) return &parking_;
    if (pauses_.tagged().empty()) return nullptr;
    for (Tag const& tag : tags)
        if (pauses_.paused(tag)) return parking(tag);
    return nullptr;
}

ParkingQueue* PoolDomainGroup::parking(Tag const& tag) {
    auto found = tagQueues_.find(tag);
    if (found != tagQueues_.end()) return found->second.get();
    auto queue = tree_->parking("from:" + pool_->name() + " to:" + display(group_) + " tag:" + tag.text());
    ParkingQueue* result = queue.get();
    tagQueues_.emplace(tag, std::move(queue));
    return result;
}

uint64_t PoolDomainGroup::parked(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = queue_.overflow().size();
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->size());
        total += queue->size();
    }
    return total;
}

uint64_t PoolDomainGroup::inmemory(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = 0;
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->loaded());
        total += queue->loaded();
    }
    return total + queue_.inmemory([&function](Tag const& tag, unsigned long n) { function(tag, n); });
}

uint64_t PoolDomainGroup::parked(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->size();
}

uint64_t PoolDomainGroup::inmemory(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->loaded() + queue_.inmemory(tag);
}

// --- releases and hand-over

uint64_t PoolDomainGroup::mtadomaingroups(std::function<void(MtaNode&)> const& function) const {
    DomainGroup* key = group_->domaingroup();
    uint64_t calls = 0;
    pool_->mtas([&](Mta& mta) {
        MtaNode* node = static_cast<Mta const&>(mta).domaingroup(static_cast<DomainGroup const*>(key));
        if (!node) return;
        function(*node);
        ++calls;
    });
    return calls;
}

void PoolDomainGroup::release(bool parking) {
    mtadomaingroups([parking](MtaNode& node) { node.release(parking); });
    queue_.release(parking);
    if (parking) tagQueues_.clear();
}

void PoolDomainGroup::release(Tag const& tag) {
    mtadomaingroups([&tag](MtaNode& node) { node.release(tag); });
    queue_.release(tag);
}

void PoolDomainGroup::transfer(PoolDomainGroup* target) {
    if (!target || target == this) return;
    queue_.transfer(target->queue_);
    Watchable::transfer(target);
    release(false);
    if (target->tagQueues_.empty()) {
        target->tagQueues_ = std::move(tagQueues_);
        tagQueues_.clear();
        return;
    }
    for (auto it = tagQueues_.begin(); it != tagQueues_.end();) {
        if (target->tagQueues_.count(it->first)) {
            ++it;
            continue;
        }
        target->tagQueues_.emplace(it->first, std::move(it->second));
        it = tagQueues_.erase(it);
    }
    release(true);
}

bool PoolDomainGroup::used() const {
    if (queue_.size() != 0) return true;
    if (queue_.overflow().used()) return true;
    for (auto const& [tag, queue] : tagQueues_)
        if (Status::used(*queue)) return true;
    if (monitored(true)) return true;
    if (!pauses_.nodewide().empty() || !pauses_.tagged().empty()) return true;
    if (!errors_.empty()) return true;
    return group_->hasDomains() && tree_->clock()->now() - group_->joined() <= 60.0;
}

// --- monitoring: the state as it is now; the figures of each second are read anew

void PoolDomainGroup::catchup(Watcher* watcher, bool) const {
    pauses_.sendto(this, watcher);
    Blocks::sendto(this, errors_, watcher, nullptr);
}

void PoolDomainGroup::catchup(Watcher* watcher, Tag const& tag, bool) const {
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
    Blocks::sendto(this, errors_, watcher, &tag);
}

void PoolDomainGroup::onConnected(Watcher* watcher) {
    Events::guarded([&] {
        catchup(watcher, true);
        group_->catchup(watcher, true);
        pool_->mtas([watcher](Mta& mta) { mta.catchup(watcher, false); });
        tree_->catchup(watcher, nullptr);
        watcher->notify(Events::Capacity(this, capacities(tree_), capacity_));
    });
}

void PoolDomainGroup::onConnected(Watcher* watcher, Tag const& tag) {
    Events::guarded([&] {
        catchup(watcher, tag, true);
        group_->catchup(watcher, tag, true);
        pool_->mtas([watcher, &tag](Mta& mta) { mta.catchup(watcher, tag, false); });
        tree_->catchup(watcher, &tag);
        watcher->notify(Events::Capacity(this, capacities(tree_), capacity_));
    });
}

void PoolDomainGroup::onOutdated(Watcher* watcher, int64_t second, bool history) {
    Events::guarded([&] {
        PoolDomainCounters counters(*this, second, history);
        Events::Counters event(this);
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_ips(counters);
        event.extract_mtas(counters);
        watcher->notify(event);
    });
}

void PoolDomainGroup::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        PoolDomainCounters counters(*this, second, history, tag);
        Events::Counters event(this, tag);
        event.data(counters.total);
        event.extract_ips(counters);
        event.extract_mtas(counters);
        watcher->notify(event);
    });
}

} // namespace Status
