#include "status/mtas/mta.h"
#include <algorithm>
#include <strings.h>
#include "network/localips/localips.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/random.h"
#include "capacity/capacities.h"
#include "email/message/message.h"
#include "events/counters.h"
#include "events/message.h"
#include "events/tree.h"
#include "local/errors.h"
#include "local/externalmtas.h"
#include "local/names.h"
#include "local/pauses.h"
#include "status/core/blockevents.h"
#include "status/mtas/externalmtainfo.h"
#include "status/mtas/mtacounters.h"

namespace Status {

namespace {

std::string printable(Tavolen::Dns::IpAddress const& address) {
    DNS::Printable text(address);
    return std::string(text.data(), text.size());
}

bool temporary(MtaInfo const& info) { return info.error() == Tavolen::Dns::Temporary; }

// a message's "pool": a string as it is, any other value as its JSON text; null for
// none
std::optional<std::string> poolOf(Tavolen::JSON::Value const& document) {
    if (!document.contains("pool")) return std::nullopt;
    Tavolen::JSON::Value pool = document.get("pool");
    if (pool.type() == fjson_type_null) return std::nullopt;
    if (pool.type() == fjson_type_string) return std::string(pool.c_str());
    return std::string(fjson_object_to_json_string_ext(pool.object(), FJSON_TO_STRING_PLAIN));
}

} // namespace

char const* lookupState(int error) {
    switch (error) {
    case 0: return "ok";
    case 1: return "servfail";
    case 2: return "nxdomain";
    case 3: return "nodata";
    case 4: return "system";
    default: return "unknown";
    }
}

Mta::Mta(MtaTree* tree, Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
         std::shared_ptr<Local::ExternalMta> const& external)
    : Watchable(tree->clock()), tree_(tree), pool_(tree->pool(address)), address_(address), text_(printable(address)),
      external_(external), info_(info), pauses_(tree->pauses(), Local::Source(address)),
      routeCursor_(routes_.end()), nodeCursor_(nodes_.end()), parking_(tree->parking("from:" + text_)),
      timer_(this, 0.0, 0.0), counter_(tree->clock()) {
    tree->errors().extract(address_, &errors_);
    bool failed = temporary(*info);
    arm(failed ? 60.0 : double(Tavolen::Toolbox::Random::rand() % 3600), 0.0);
    if (pool_) pool_->add(this);
    if (failed)
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
            << "Temporary failure to find hostname for MTA with IP " << text_ << ", retrying later";
}

Mta::~Mta() {
    if (pool_) pool_->remove(this);
    // a lookup still running reports to nobody
    if (looking_) tree_->cancel(this);
}

void Mta::describe(Events::Message& event) const {
    Tavolen::JSON::Value address(text_);
    event.set("from", address);
    event.set("mta", address);
}

bool Mta::fan(FanVisit const& visit) const {
    if (visit(this)) return true;
    for (auto const& [group, node] : nodes_)
        if (ExtWatcher const* watchers = node->watchers(); watchers && visit(watchers)) return true;
    for (auto const& [address, route] : routes_)
        if (ExtWatcher const* watchers = route->watchers(); watchers && visit(watchers)) return true;
    return false;
}

namespace {

// The monitors of every entry of a map of nodes (its `watchers()`), as one list.
template <typename Map>
class MapWatchers : public ExtWatcher {
public:
    explicit MapWatchers(Map const* map) : map_(map) {}
    void notify(Events::Message const& event) const override {
        for (auto const& [key, node] : *map_)
            if (ExtWatcher const* watchers = node->watchers()) watchers->notify(event);
    }
    void notify(Tag const& tag, Events::Message const& event) const override {
        for (auto const& [key, node] : *map_)
            if (ExtWatcher const* watchers = node->watchers()) watchers->notify(tag, event);
    }
    bool monitored(bool tags) const override {
        for (auto const& [key, node] : *map_)
            if (ExtWatcher const* watchers = node->watchers(); watchers && watchers->monitored(tags)) return true;
        return false;
    }

private:
    Map const* map_;
};

} // namespace

bool Mta::withFan(std::function<void(ExtWatcher const& fan)> const& use) const {
    FanRoot const* root = tree_->fanRoot();
    if (!root) return false;
    MapWatchers nodes(&nodes_);
    MapWatchers routes(&routes_);
    MtaWatchers fan(root);
    fan.add(pool_ ? pool_->watchers() : nullptr);
    fan.add(this);
    fan.add(pool_ ? pool_->groupWatchers() : nullptr);
    fan.add(&nodes);
    fan.add(pool_ ? pool_->ipWatchers() : nullptr);
    fan.add(&routes);
    use(fan);
    return true;
}

void Mta::fanout(Events::Message const& event) const {
    if (withFan([&event](ExtWatcher const& fan) { fan.notify(event); })) return;
    if (auto const* root = tree_->watchers()) root->notify(event);
    notify(event);
}

void Mta::fanout(Tag const& tag, Events::Message const& event) const {
    if (withFan([&](ExtWatcher const& fan) { fan.notify(tag, event); })) return;
    if (auto const* root = tree_->watchers()) root->notify(tag, event);
    notify(tag, event);
}

bool Mta::monitoredAnywhere() const {
    if (!tree_->watched()) return false;
    bool answer = false;
    if (withFan([&answer](ExtWatcher const& fan) { answer = fan.monitored(true); })) return answer;
    auto const* root = tree_->watchers();
    return (root && root->monitored(true)) || monitored(true);
}

// --- host name

std::shared_ptr<MtaInfo> Mta::make(Tavolen::Dns::Hostname const& name, bool configured) const {
    // a bracketed address stays what it is, through the literal form
    bool bracketed = !name.empty() && name.ascii()[0] == '[';
    if (external_) {
        if (bracketed) return std::make_shared<ExternalMtaInfo>(address_, name.ascii(), configured, *external_);
        return std::make_shared<ExternalMtaInfo>(address_, name, configured, *external_);
    }
    if (bracketed) return std::make_shared<MtaInfo>(address_, name.ascii(), configured);
    return std::make_shared<MtaInfo>(address_, name, configured);
}

std::shared_ptr<MtaInfo> Mta::make(Tavolen::Dns::Error error) const {
    if (external_) return std::make_shared<ExternalMtaInfo>(address_, error, *external_);
    return std::make_shared<MtaInfo>(address_, error);
}

void Mta::arm(double delay, double interval) {
    delay_ = delay;
    interval_ = interval;
    timer_.stop();
    timer_.set(delay, interval);
    if (auto* loop = clock()->loop()) timer_.start(loop);
}

void Mta::lookup() {
    if (looking_) return;
    looking_ = true;
    tree_->reverse(address_, this);
}

void Mta::onExpired() {
    if (info()->configured()) return;
    lookup();
}

void Mta::onResolved(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Hostname&& hostname) {
    looking_ = false;
    install(make(hostname, false));
    arm(3600.0, 3600.0);
}

void Mta::onError(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Error error, char const*) {
    looking_ = false;
    install(make(error));
    arm(60.0, 60.0);
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "Failure to find hostname for MTA with IP " << text_ << ", retrying later";
    fanout(Events::Issue(this, "reverse-lookup"));
}

void Mta::install(std::shared_ptr<MtaInfo> const& fresh) {
    std::shared_ptr<MtaInfo> old = info_.load();
    if (!temporary(*old) && temporary(*fresh)) return;
    bool renamed = strcasecmp(old->hostname().ascii(), fresh->hostname().ascii()) != 0;
    if (temporary(*old) && !temporary(*fresh) && !paused()) flushParking();
    info_.store(fresh);
    if (installed_) installed_();
    if (!renamed) return;
    fanout(Events::Mta(this, fresh->hostname(), pool_ ? pool_->id() : 0, lookupState(fresh->error())));
}

void Mta::refresh(Local::Names const& names) {
    if (auto const* name = names.find(address_)) {
        std::shared_ptr<MtaInfo> info;
        if (external_) info = std::make_shared<ExternalMtaInfo>(address_, name->value().c_str(), true, *external_);
        else info = std::make_shared<MtaInfo>(address_, name->value().c_str(), true);
        install(info);
        return;
    }
    // the configured name went: look it up at once
    if (info()->configured()) lookup();
}

// --- availability and pool

void Mta::refresh(Local::ExternalMtas const& mtas) {
    if (!external_) return;
    std::shared_ptr<Local::ExternalMta> entry = mtas.get(address_);
    if (!entry) return available(false);
    available(true);
    external_ = entry;
    std::shared_ptr<MtaInfo> current = info();
    install(make(current->hostname(), current->configured()));
}

void Mta::refresh(LocalIps const& ips) {
    if (external_) return;
    available(ips.addresses().count(address_) != 0);
}

void Mta::available(bool available) {
    if (available == available_) return;
    if (!available) release(true);
    else assign(tree_->pool(address_));
    available_ = available;
}

void Mta::assign(MtaPool* pool) {
    if (pool == pool_) return;
    if (pool_) pool_->remove(this);
    pool_ = pool;
    if (pool_) pool_->add(this);
    refresh(tree_->pauses());
    refresh(tree_->errors());
    if (auto const* capacity = tree_->capacity())
        for (auto& [group, node] : nodes_) node->refresh(*capacity);
}

// --- pauses and blocks

void Mta::refresh(Local::Pauses const& pauses) {
    for (auto& [remote, route] : routes_) route->refresh(pauses);
    for (auto& [group, node] : nodes_) node->refresh(pauses);
    Paused fresh(pauses, Local::Source(address_));
    if (fresh != pauses_) {
        if (monitoredAnywhere()) {
            PauseChanges changes(&pauses_, &fresh);
            if (!withFan([&](ExtWatcher const& fan) { changes.sendto(this, &fan); })) {
                if (auto const* root = tree_->watchers()) changes.sendto(this, root);
                changes.sendto(this, static_cast<ExtWatcher const*>(this));
            }
        }
        pauses_ = std::move(fresh);
    }
    if (paused()) release(false);
    else flushParking();
    for (auto it = tagQueues_.begin(); it != tagQueues_.end();) {
        if (pauses_.paused(it->first)) ++it;
        else it = tagQueues_.erase(it);
    }
    Tag const* last = nullptr;
    for (auto const& [tag, pause] : pauses_.tagged()) {
        if (last && *last == tag) continue;
        last = &tag;
        release(tag);
    }
}

void Mta::refresh(Local::Errors const& errors) {
    for (auto& [group, node] : nodes_) node->refresh(errors);
    Errors fresh;
    errors.extract(address_, &fresh);
    if (fresh == errors_) return;
    errors_ = std::move(fresh);
}

// --- the delivery engine

bool Mta::usable(Email::Message const& message, bool choice) const {
    if (choice) {
        if (!message.ips().empty()) {
            if (!message.ips().contains(address_)) return false;
        } else if (auto pool = poolOf(message.document())) {
            if (!pool_ || *pool != pool_->name()) return false;
        }
    }
    return info()->usable(message);
}

ParkingQueue* Mta::parking(Tags const& tags) {
    if (paused() || temporary(*info())) return parking_.get();
    if (pauses_.tagged().empty()) return nullptr;
    for (Tag const& tag : tags)
        if (pauses_.paused(tag)) return parking(tag);
    return nullptr;
}

ParkingQueue* Mta::parking(Tag const& tag) {
    auto found = tagQueues_.find(tag);
    if (found != tagQueues_.end()) return found->second.get();
    auto queue = tree_->parking("from:" + text_ + " tag:" + tag.text());
    ParkingQueue* result = queue.get();
    tagQueues_.emplace(tag, std::move(queue));
    return result;
}

uint64_t Mta::parked(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = parking_ ? parking_->size() : 0;
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->size());
        total += queue->size();
    }
    return total;
}

uint64_t Mta::inmemory(std::function<void(Tag const&, uint64_t)> const& function) const {
    uint64_t total = parking_ ? parking_->loaded() : 0;
    for (auto const& [tag, queue] : tagQueues_) {
        function(tag, queue->loaded());
        total += queue->loaded();
    }
    return total;
}

uint64_t Mta::parked(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->size();
}

uint64_t Mta::inmemory(Tag const& tag) const {
    auto found = tagQueues_.find(tag);
    return found == tagQueues_.end() ? 0 : found->second->loaded();
}

MtaRoute* Mta::ip(Tavolen::Dns::IpAddress const& remote) {
    if (remote.version() != address_.version()) return nullptr;
    auto found = routes_.find(remote);
    if (found != routes_.end()) return found->second.get();
    auto route = tree_->route(this, remote);
    MtaRoute* result = route.get();
    if (route) routes_.emplace(remote, std::move(route));
    return result;
}

MtaRoute* Mta::route(Tavolen::Dns::IpAddress const& remote) const {
    auto found = routes_.find(remote);
    return found == routes_.end() ? nullptr : found->second.get();
}

MtaNode* Mta::domaingroup(DomainGroup* group, bool create) {
    auto found = nodes_.find(group);
    if (found != nodes_.end()) return found->second.get();
    if (!create) return nullptr;
    auto node = tree_->node(this, group);
    MtaNode* result = node.get();
    if (node) nodes_.emplace(group, std::move(node));
    return result;
}

MtaNode* Mta::domaingroup(DomainGroup const* group) const {
    auto found = nodes_.find(const_cast<DomainGroup*>(group));
    return found == nodes_.end() ? nullptr : found->second.get();
}

void Mta::flushParking() {
    if (parking_) parking_->flush();
}

void Mta::release(bool parking) {
    for (auto& [remote, route] : routes_) route->release();
    for (auto& [group, node] : nodes_) node->release(parking);
    if (!parking) return;
    tagQueues_.clear();
    flushParking();
}

void Mta::release(Tag const& tag) {
    for (auto& [remote, route] : routes_) route->release(tag);
    for (auto& [group, node] : nodes_) node->release(tag);
}

// --- cleanup and saving

bool Mta::used() const { return available_ || !nodes_.empty() || !routes_.empty() || monitored(true); }

namespace {

// one budgeted round over a map from a remembered cursor; the number removed
template <typename Map>
uint64_t sweep(Map& map, typename Map::iterator& cursor, uint64_t budget) {
    uint64_t visits = std::min<uint64_t>(budget, map.size()), removed = 0;
    for (uint64_t i = 0; i < visits && !map.empty(); ++i) {
        if (cursor == map.end()) cursor = map.begin();
        cursor->second->cleanup();
        if (cursor->second->used()) {
            ++cursor;
        } else {
            cursor = map.erase(cursor);
            ++removed;
        }
    }
    return removed;
}

} // namespace

std::pair<uint64_t, uint64_t> Mta::cleanup(uint64_t nodes, uint64_t routes) {
    counter_.cleanup();
    uint64_t removedNodes = sweep(nodes_, nodeCursor_, nodes);
    uint64_t removedRoutes = sweep(routes_, routeCursor_, routes);
    return {removedNodes, removedRoutes};
}

void Mta::save(MtaSaver* saver) {
    for (Error const& block : errors_.owned()) {
        // the list is this node's own; only the counts change
        Error& own = const_cast<Error&>(block);
        own.occurrences += own.hits;
        saver->error(own.id, own.hits);
        own.hits = 0;
    }
    for (auto& [group, node] : nodes_) node->save(saver);
    if (saved_) return;
    saver->ip(address_);
    saved_ = true;
}

// --- monitors

Capacity::Setting Mta::capacity() const {
    Capacity::Setting setting;
    if (Capacity::Settings const* settings = tree_->capacity()) {
        setting.assign(settings->global(), true);
        if (pool_) setting.assign(settings->get(static_cast<std::int32_t>(pool_->id())), true);
        setting.assign(settings->get(address_), true);
    }
    return setting;
}

void Mta::connect(Watcher* watcher, Tag const* tag) {
    // each part on its own: one that cannot be built is skipped, the rest is sent
    Events::guarded([&] {
        static Capacity::Settings const none{};
        Capacity::Settings const* settings = tree_->capacity();
        watcher->notify(Events::Capacity(this, settings ? *settings : none, capacity()));
    });
    Events::guarded([&] {
        if (tag)
            catchup(watcher, *tag, false);
        else
            catchup(watcher, false);
    });
    for (auto const& [group, node] : nodes_) Events::guarded([&] { node->addressCatchup(watcher, tag); });
    for (auto const& [remote, route] : routes_) Events::guarded([&] { route->addressCatchup(watcher, tag); });
    Events::guarded([&] { tree_->addressCatchup(watcher, tag); });
}

void Mta::onConnected(Watcher* watcher) { connect(watcher, nullptr); }

void Mta::onConnected(Watcher* watcher, Tag const& tag) { connect(watcher, &tag); }

void Mta::catchup(Watcher* watcher, bool deep) const {
    pauses_.sendto(this, watcher);
    Blocks::sendto(this, errors_, watcher, nullptr);
    if (!deep) return;
    for (auto const& [group, node] : nodes_) node->addressCatchup(watcher, nullptr);
    for (auto const& [remote, route] : routes_) route->addressCatchup(watcher, nullptr);
}

void Mta::catchup(Watcher* watcher, Tag const& tag, bool deep) const {
    for (auto const& pause : pauses_.nodewide()) watcher->notify(Detail::paused(this, nullptr, pause));
    auto range = pauses_.tagged().equal_range(tag);
    for (auto it = range.first; it != range.second; ++it) watcher->notify(Detail::paused(this, &it->first, it->second));
    Blocks::sendto(this, errors_, watcher, &tag);
    if (!deep) return;
    for (auto const& [group, node] : nodes_) node->addressCatchup(watcher, &tag);
    for (auto const& [remote, route] : routes_) route->addressCatchup(watcher, &tag);
}

void Mta::onOutdated(Watcher* watcher, int64_t second, bool history) {
    // a report that cannot be built (an address the system cannot print) is skipped
    Events::guarded([&] {
        MtaCounters counters(this, second, history);
        Events::Counters event(this);
        event.data(counters.total);
        event.extract_tags(counters);
        event.extract_domains(counters);
        watcher->notify(event);
    });
}

void Mta::onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) {
    Events::guarded([&] {
        MtaCounters counters(this, second, history, tag);
        Events::Counters event(this, tag);
        event.data(counters.total);
        event.extract_domains(counters);
        watcher->notify(event);
    });
}

} // namespace Status
