#include "status/pools/pool.h"
#include <algorithm>
#include "local/errors.h"
#include "local/pool.h"
#include "capacity/capacities.h"
#include "events/counters.h"
#include "events/tree.h"
#include "status/core/blockevents.h"
#include "status/mtas/mta.h"
#include "status/pools/poolcounters.h"
#include "status/pools/poolwatchers.h"
#include "status/queue/queue.h"

namespace Status {

Capacity::Settings const& capacities(PoolTree const* tree) {
    static Capacity::Settings const none;
    auto const* settings = tree->capacity();
    return settings ? *settings : none;
}

Pool::Pool(PoolTree* tree, int64_t id, std::string name)
    : Watchable(tree->clock()), tree_(tree), id_(id), name_(std::move(name)),
      pauses_(tree->pauses(), Local::Source(static_cast<int32_t>(id))), parking_(tree->parking("from:" + name_)) {
    tree->errors().extract(static_cast<int32_t>(id_), &errors_);
}

Pool::Pool(PoolTree* tree) : Pool(tree, 0, "default") {}

Pool::Pool(PoolTree* tree, Local::Pool const& row) : Pool(tree, row.id(), row.name()) {
    addresses_.insert(row.ips().begin(), row.ips().end());
}

Pool::~Pool() {
    tagQueues_.clear();
    if (parking_) parking_->flush();
    parking_.reset();
}

void Pool::describe(Events::Message& event) const {
    Tavolen::JSON::Value id(static_cast<long long>(id_));
    event.set("from", id);
    event.set("pool", id);
}

// --- sending addresses

void Pool::add(Mta* mta) {
    mtas_.push_back(mta);
    update();
}

void Pool::remove(Mta* mta) {
    mtas_.erase(std::remove(mtas_.begin(), mtas_.end(), mta), mtas_.end());
    update();
    if (mtas() == 0) noip();
}

uint64_t Pool::mtas(std::function<void(Mta&)> const& function) const {
    uint64_t calls = 0;
    for (Mta* mta : mtas_) {
        if (!mta->available()) continue;
        function(*mta);
        ++calls;
    }
    return calls;
}

uint64_t Pool::mtas() const {
    return static_cast<uint64_t>(std::count_if(mtas_.begin(), mtas_.end(), [](Mta* mta) { return mta->available(); }));
}

void Pool::update() {
    for (auto& [group, node] : groups_.nodes()) node.update(this);
}

void Pool::noip() {
    PoolWatchers fan(tree_, this);
    if (fan.monitored(true)) fan.notify(Events::Issue(this, "noip"));
}

// --- configuration

void Pool::refresh(Local::Pool const& row) {
    addresses_.clear();
    addresses_.insert(row.ips().begin(), row.ips().end());
    if (!addresses_.empty() && mtas() == 0) noip();
}

void Pool::rename(std::string const& name, int64_t id) {
    bool renamed = name != name_;
    name_ = name;
    // a queue that holds messages keeps its broker name until it is given up
    if (renamed && (!parking_ || (parking_->size() == 0 && parking_->loaded() == 0))) {
        parking_.reset();
        parking_ = tree_->parking("from:" + name_);
    }
    if (id == id_) return;
    // the pauses, rules and capacity of the new id, for the pool and its nodes
    id_ = id;
    refresh(tree_->pauses());
    refresh(tree_->errors());
    for (auto& [group, node] : groups_.nodes()) {
        node.refresh(tree_->errors());
        if (auto const* capacity = tree_->capacity()) node.refresh(*capacity);
    }
}

void Pool::refresh(Local::Pauses const& pauses) {
    for (auto& [ip, node] : ips_.nodes()) node.refresh(pauses);
    for (auto& [group, node] : groups_.nodes()) node.refresh(pauses);
    Paused fresh(pauses, Local::Source(static_cast<int32_t>(id_)));
    if (!Ip::same(fresh, pauses_)) {
        PoolWatchers fan(tree_, this);
        if (fan.monitored(true)) PauseChanges(&pauses_, &fresh).sendto(this, static_cast<ExtWatcher const*>(&fan));
        pauses_ = std::move(fresh);
    }
    if (paused()) release(false);
    else if (parking_) parking_->flush();
    for (auto it = tagQueues_.begin(); it != tagQueues_.end();) {
        if (pauses_.paused(it->first)) ++it;
        else it = tagQueues_.erase(it);
    }
    // copies: a release may not change the set, but keep the walk independent of it
    std::vector<Tag> tags;
    for (auto const& [tag, pause] : pauses_.tagged()) tags.push_back(tag);
    for (auto const& tag : tags) release(tag);
}

void Pool::refresh(Local::Errors const& errors) {
    Errors fresh;
    errors.extract(static_cast<int32_t>(id_), &fresh);
    if (fresh == errors_) return;
    PoolWatchers fan(tree_, this);
    if (fan.monitored(true))
        Blocks::report(this, errors_, fresh, [&fan](Events::Message const& event) { fan.notify(event); },
                       [&fan](Tag const& tag, Events::Message const& event) { fan.notify(tag, event); });
    errors_ = std::move(fresh);
}

// --- parking

bool Pool::paused() const {
    if (stops()) return true;
    if (addresses_.empty()) return false;
    return mtas() == 0;
}

ParkingQueue* Pool::parking(Tags const& tags) {
    if (paused()) return parking_.get();
    if (pauses_.tagged().empty()) return nullptr;
    for (Tag const& tag : tags)
        if (pauses_.paused(tag)) return parking(tag);
    return nullptr;
}

ParkingQueue* Pool::parking(Tag const& tag) {
    auto found = tagQueues_.find(tag);
    if (found != tagQueues_.end()) return found->second.get();
    auto queue = tree_->parking("from:" + name_ + " tag:" + tag.text());
    ParkingQueue* result = queue.get();
    tagQueues_.emplace(tag, std::move(queue));
    return result;
}

uint64_t Pool::parked(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = parking_ ? parking_->size() : 0;
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->size());
        total += queue->size();
    }
    return total;
}

uint64_t Pool::inmemory(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = parking_ ? parking_->loaded() : 0;
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->loaded());
        total += queue->loaded();
    }
    return total;
}

uint64_t Pool::parked(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->size();
}

uint64_t Pool::inmemory(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->loaded();
}

void Pool::release(bool parking) {
    for (Mta* mta : std::vector<Mta*>(mtas_)) mta->release(parking);
    for (auto& [group, node] : groups_.nodes()) node.release(parking);
    if (!parking) return;
    tagQueues_.clear();
    if (parking_) parking_->flush();
}

void Pool::release(Tag const& tag) {
    for (Mta* mta : std::vector<Mta*>(mtas_)) mta->release(tag);
    for (auto& [group, node] : groups_.nodes()) node.release(tag);
}

// --- nodes

PoolIp* Pool::ip(Ip* ip) { return ips_.get(ip, tree_, this, ip); }

PoolIp* Pool::ip(Tavolen::Dns::IpAddress const& address) {
    Ip* remote = tree_->queues()->ip(address);
    return remote ? ip(remote) : nullptr;
}

PoolDomainGroup* Pool::domaingroup(PoolGroup* group) { return groups_.get(group, tree_, this, group); }

std::pair<uint64_t, uint64_t> Pool::cleanup(uint64_t maxgroups, uint64_t maxips) {
    uint64_t groups = groups_.cleanup(maxgroups);
    uint64_t ips = ips_.cleanup(maxips, [](PoolIp& node) { node.cleanup(); });
    return {groups, ips};
}

bool Pool::used() const {
    if (monitored(true)) return true;
    if (parking_ && (parking_->size() != 0 || parking_->loaded() != 0)) return true;
    for (auto const& [tag, queue] : tagQueues_)
        if (queue->size() != 0 || queue->loaded() != 0) return true;
    if (!pauses_.nodewide().empty() || !pauses_.tagged().empty()) return true;
    if (!ips_.empty() || !groups_.empty()) return true;
    return !addresses_.empty();
}

// --- monitoring: the state as it is now; the figures of each second are read anew

void Pool::issue(Watcher const* watcher) const {
    if (mtas() == 0 && (!addresses_.empty() || !mtas_.empty())) watcher->notify(Events::Issue(this, "noip"));
}

void Pool::catchup(Watcher* watcher, bool deep) const {
    pauses_.sendto(this, watcher);
    Blocks::sendto(this, errors_, watcher, nullptr);
    issue(watcher);
    if (!deep) return;
    for (auto const& [group, node] : groups_.nodes()) node.catchup(watcher, false);
    for (auto const& [ip, node] : ips_.nodes()) node.catchup(watcher);
}

void Pool::catchup(Watcher* watcher, Tag const& tag, bool deep) const {
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
    Blocks::sendto(this, errors_, watcher, &tag);
    issue(watcher);
    if (!deep) return;
    for (auto const& [group, node] : groups_.nodes()) node.catchup(watcher, tag, false);
    for (auto const& [ip, node] : ips_.nodes()) node.catchup(watcher, tag);
}

Capacity::Setting Pool::capacity() const {
    Capacity::Setting effective;
    if (auto const* settings = tree_->capacity()) {
        effective.assign(settings->global(), true);
        effective.assign(settings->get(static_cast<int32_t>(id_)), true);
    }
    return effective;
}

void Pool::onConnected(Watcher* watcher) {
    Events::guarded([&] {
        catchup(watcher, true);
        for (Mta* mta : std::vector<Mta*>(mtas_)) mta->catchup(watcher, false);
        tree_->catchup(watcher, nullptr);
        watcher->notify(Events::Capacity(this, capacities(tree_), capacity()));
    });
}

void Pool::onConnected(Watcher* watcher, Tag const& tag) {
    Events::guarded([&] {
        catchup(watcher, tag, true);
        for (Mta* mta : std::vector<Mta*>(mtas_)) mta->catchup(watcher, tag, false);
        tree_->catchup(watcher, &tag);
        watcher->notify(Events::Capacity(this, capacities(tree_), capacity()));
    });
}

void Pool::onOutdated(Watcher* watcher, int64_t second, bool history) {
    Events::guarded([&] {
        PoolCounters counters(*this, second, history);
        Events::Counters event(this);
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_mtas(counters);
        event.extract_domains(counters);
        watcher->notify(event);
    });
}

void Pool::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        PoolCounters counters(*this, second, history, tag);
        Events::Counters event(this, tag);
        event.data(counters.total);
        event.extract_mtas(counters);
        event.extract_domains(counters);
        watcher->notify(event);
    });
}

} // namespace Status
