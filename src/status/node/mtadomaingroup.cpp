#include "status/node/mtadomaingroup.h"
#include <arpa/inet.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include "base/logging/global.h"
#include "capacity/capacities.h"
#include "capacity/json.h"
#include "email/message/message.h"
#include "dns/core/ip.h"
#include "events/counters.h"
#include "events/message.h"
#include "events/sender.h"
#include "events/tree.h"
#include "local/errors.h"
#include "status/core/blockevents.h"
#include "status/core/fanouts.h"

namespace Status {

namespace {

std::string text(Tavolen::Dns::IpAddress const& address) {
    char buffer[INET6_ADDRSTRLEN];
    int family = address.version() == 6 ? AF_INET6 : AF_INET;
    if (!inet_ntop(family, address.data(), buffer, sizeof buffer)) return std::string();
    return buffer;
}

// the JSON text of a value (a string quoted and escaped)
std::string json(Tavolen::JSON::Value const& value) {
    if (value.type() != fjson_type_string) return value.str();
    Tavolen::JSON::Value array;
    array.append(value);
    std::string text = array.str();
    auto first = text.find('"');
    auto last = text.rfind('"');
    return first == std::string::npos || last <= first ? text : text.substr(first, last - first + 1);
}

// two pause sets hold the same pauses: the flag, and the pause ids node-wide by
// position and per tag in map order (no other field counts)
bool same(Paused const& a, Paused const& b) {
    if (a.global() != b.global()) return false;
    if (a.nodewide().size() != b.nodewide().size() || a.tagged().size() != b.tagged().size()) return false;
    for (std::size_t i = 0; i < a.nodewide().size(); ++i)
        if (a.nodewide()[i].id != b.nodewide()[i].id) return false;
    for (auto x = a.tagged().begin(), y = b.tagged().begin(); x != a.tagged().end(); ++x, ++y)
        if (std::strcmp(x->first.text(), y->first.text()) != 0 || x->second.id != y->second.id) return false;
    return true;
}

// "blocked" (with "cluster") or "unblocked" (without) of the node: the rule's id, code,
// extended code, description and domain, as every node sends them
Events::Message blockEvent(char const* name, MtaDomainGroup const* node, Tag const* tag, Error const& error) {
    return Blocks::event(name, node, tag, error, std::strcmp(name, "blocked") == 0);
}

} // namespace

// NodeSlots

void NodeSlots::pipes(int delta) {
    if (delta < 0 && count_ < static_cast<std::uint64_t>(-static_cast<long long>(delta)))
        count_ = 0;
    else
        count_ = static_cast<std::uint64_t>(static_cast<long long>(count_) + delta);
    if (node_ == nullptr && count_ == 0) delete this;
}

void NodeSlots::reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) {
    if (node_) node_->reduce(id, code, text);
}

void NodeSlots::orphan() {
    node_ = nullptr;
    if (count_ == 0) delete this;
}

void Parking::Refiler::onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) {
    if (!tree_->add(message)) message->republish();
}

// MtaDomainGroup

MtaDomainGroup::MtaDomainGroup(NodeTree* root, NodeSender* mta, NodeGroup* domaingroup)
    : Watchable(root->queues()->clock()),
      root_(root),
      mta_(mta),
      group_(domaingroup),
      schedule_(root->capacities(), this),
      pauses_(select(root->pauses())),
      errors_(collect(root->errors())),
      queue_(root->queues(), this, mta->from(), domaingroup->queueGroup(), 0),
      slots_(new NodeSlots(this)),
      first_(root->queues()->clock()),
      second_(root->queues()->clock()),
      timer_(this, 0.0),
      best_(INT_MAX) {
    slots_->setting = Capacity::Setting(settings().global());
    reduced_.clock = clock();
    assign(settings());
    group_->add(this);
    for (auto const& [preference, address] : group_->remotes()) {
        NodeRoute* route = mta_->route(address);
        if (!route) continue;
        route->add(this);
        routes_.emplace(preference, route);
        if (preference < best_ && !route->offline(capacity())) best_ = preference;
    }
    isoffline_ = offline(true);
    queue_.paused(paused(true));
    if (pauses_.stops() || !pauses_.tagged().empty() || !errors_.empty() || isoffline_) {
        MtaDomainWatchers watchers(this);
        if (watchers.monitored(true)) {
            Paused none;
            Events::guarded([&] { PauseChanges(&none, &pauses_).sendto(this, &watchers); });
            for (Error const* error : errors_.nodewide())
                Events::guarded([&] { watchers.notify(blockEvent("blocked", this, nullptr, *error)); });
            for (auto const& entry : errors_.tagged())
                Events::guarded([&] {
                    watchers.notify(entry.first, blockEvent("blocked", this, &entry.first, *entry.second));
                });
            if (isoffline_)
                Events::guarded([&] { watchers.notify(Events::OfflineGroup(this, clock()->date(until()))); });
        }
    }
}

MtaDomainGroup::~MtaDomainGroup() {
    // the queue's own teardown tells nobody
    queue_.handler(nullptr);
    group_->remove(this);
    for (auto const& [preference, route] : routes_) route->remove(this);
    timer_.stop();
    slots_->orphan();
}

double MtaDomainGroup::now() const { return clock()->now(); }

Tavolen::Dns::IpAddress const& MtaDomainGroup::from() const { return mta_->from(); }
Local::Domains const& MtaDomainGroup::names() const { return group_->names(); }
std::string MtaDomainGroup::name() const { return group_->name(); }
std::int32_t MtaDomainGroup::pool() const { return mta_->pool(); }
NodePool* MtaDomainGroup::pooldomaingroup() const { return mta_->pooldomaingroup(group_); }

// selection

Paused MtaDomainGroup::select(Local::Pauses const& pauses) const {
    return Paused(pauses, Local::Source(from()), names());
}

Errors MtaDomainGroup::collect(Local::Errors const& errors) const {
    Errors blocks;
    for (auto const& name : names()) errors.extract(from(), name, &blocks);
    return blocks;
}

// sender

double MtaDomainGroup::lastConnect() const {
    double latest = 0.0;
    for (auto const& entry : routes_) latest = std::max(latest, entry.second->lastConnect());
    return latest;
}

double MtaDomainGroup::lastAttempt() const {
    double latest = 0.0;
    for (auto const& entry : routes_) latest = std::max(latest, entry.second->lastAttempt());
    return latest;
}

std::uint64_t MtaDomainGroup::bytes() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->bytes();
    return sum;
}

bool MtaDomainGroup::mayConnect() const {
    double time = now();
    std::uint64_t slots = 0;
    std::uint64_t pending = 0;
    for (auto const& entry : routes_) {
        if (entry.second->scheduled(time)) return false;
        slots += entry.second->connections();
        pending += entry.second->connecting();
    }
    Capacity::Setting const& setting = capacity();
    int connections = setting.domain.maxconnections;
    int connecting = setting.domain.maxconnecting;
    if (connections <= 0 && connecting <= 0) return true;
    if (connections > 0 && slots >= static_cast<std::uint64_t>(connections)) return false;
    if (connecting > 0) return pending < static_cast<std::uint64_t>(connecting);
    return true;
}

// counts

std::uint64_t MtaDomainGroup::attempts() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->attempts();
    return sum;
}

std::uint64_t MtaDomainGroup::connections() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->connections();
    return sum;
}

std::uint64_t MtaDomainGroup::idle() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->idle();
    return sum;
}

std::uint64_t MtaDomainGroup::connecting() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->connecting();
    return sum;
}

std::uint64_t MtaDomainGroup::assigned() const {
    std::uint64_t sum = 0;
    for (auto const& entry : routes_) sum += entry.second->assigned();
    return sum;
}

std::uint64_t MtaDomainGroup::parked() const {
    return parked([](Tag const&, std::uint64_t) {});
}

std::uint64_t MtaDomainGroup::parked(std::function<void(Tag const&, std::uint64_t)> const& function) const {
    std::uint64_t total = queue_.overflow().size();
    for (auto const& [tag, parking] : temporaries_) {
        std::uint64_t size = parking.queue->size();
        function(tag, size);
        total += size;
    }
    return total;
}

std::uint64_t MtaDomainGroup::parked(Tag const& tag) const {
    auto found = temporaries_.find(tag);
    return found == temporaries_.end() ? 0 : found->second.queue->size();
}

std::uint64_t MtaDomainGroup::inmemory() const {
    std::uint64_t total = queue_.size();
    for (auto const& entry : temporaries_) total += entry.second.queue->loaded();
    return total;
}

std::uint64_t MtaDomainGroup::inmemory(std::function<void(Tag const&, unsigned long)> const& function) const {
    std::uint64_t total = 0;
    for (auto const& [tag, parking] : temporaries_) {
        std::uint64_t loaded = parking.queue->loaded();
        function(tag, loaded);
        total += loaded;
    }
    return total + queue_.inmemory(function);
}

std::uint64_t MtaDomainGroup::inmemory(Tag const& tag) const {
    auto found = temporaries_.find(tag);
    return (found == temporaries_.end() ? 0 : found->second.queue->loaded()) + queue_.inmemory(tag);
}

// queue

void MtaDomainGroup::onStopped(Queue*) {
    if (queue_.size() != 0) return;
    if (NodePool* pool = pooldomaingroup()) pool->runqueue();
}

void MtaDomainGroup::onOverflow(Queue*) {
    broadcast([this] { return Events::Overflown(this); });
}

void MtaDomainGroup::onFlushed(Queue*) {
    broadcast([this] { return Events::Flushed(this); });
}

void MtaDomainGroup::add(Email::Deliverable const& message) {
    queue_.append(message);
    runqueue();
}

void MtaDomainGroup::runqueue() {
    if (queue_.run()) return;
    if (NodePool* pool = pooldomaingroup()) pool->runqueue();
}

void MtaDomainGroup::reschedule() {
    for (auto const& entry : routes_) entry.second->abort();
    runqueue();
}

void MtaDomainGroup::release(bool flush) {
    for (auto const& entry : routes_) entry.second->release(group_);
    queue_.release(flush);
    if (flush) temporaries_.clear();
}

void MtaDomainGroup::release(Tag const& tag) {
    queue_.release(tag);
    for (auto const& entry : routes_) entry.second->release(tag, group_);
}

void MtaDomainGroup::transfer(MtaDomainGroup* target) {
    if (target == this) return;
    queue_.transfer(target->queue_);
    Watchable::transfer(target);
    release(false);
    if (reduced_.inforce()) target->install(reduced_);
    if (target->temporaries_.empty()) {
        target->temporaries_ = std::move(temporaries_);
        temporaries_.clear();
        return;
    }
    for (auto it = temporaries_.begin(); it != temporaries_.end();) {
        if (target->temporaries_.count(it->first) == 0) {
            target->temporaries_.emplace(it->first, std::move(it->second));
            it = temporaries_.erase(it);
        } else {
            ++it;
        }
    }
    release(true);
}

// routes and state

int MtaDomainGroup::priority(NodeRoute const* route) const {
    for (auto const& [preference, entry] : routes_)
        if (entry == route) return preference;
    return INT_MAX;
}

bool MtaDomainGroup::active(Tavolen::Dns::IpAddress const& address) const {
    Capacity::Setting const& setting = capacity();
    bool found = false;
    int level = 0;
    for (auto const& [preference, route] : routes_) {
        if (found && preference != level) break;
        if (route->offline(setting)) continue;
        found = true;
        level = preference;
        if (route->to() == address) return true;
    }
    return false;
}

bool MtaDomainGroup::offline(bool deep) const {
    if (!deep) return isoffline_;
    Capacity::Setting const& setting = capacity();
    for (auto const& entry : routes_)
        if (!entry.second->offline(setting)) return false;
    return true;
}

void MtaDomainGroup::blocked(NodeRoute const* route) {
    // the best preference is the lowest among the routes still online, the same
    // preference as the blocked route's included
    if (priority(route) == best_) {
        best_ = INT_MAX;
        Capacity::Setting const& setting = capacity();
        for (auto const& [preference, entry] : routes_)
            if (!entry->offline(setting)) {
                best_ = preference;
                break;
            }
    }
    if (offline(true)) {
        isoffline_ = true;
        broadcast([this] { return Events::OfflineGroup(this, clock()->date(until())); });
    }
}

void MtaDomainGroup::unblocked(NodeRoute const* route) {
    int preference = priority(route);
    if (preference < best_) best_ = preference;
    if (isoffline_) {
        isoffline_ = false;
        broadcast([this] { return Events::OnlineGroup(this); });
    }
}

bool MtaDomainGroup::paused(bool deep) const {
    if (reduced_.pausing() || pauses_.stops()) return true;
    if (!deep) return false;
    auto range = routes_.equal_range(best_);
    if (range.first == range.second) return false;
    for (auto it = range.first; it != range.second; ++it)
        if (!it->second->paused()) return false;
    return true;
}

bool MtaDomainGroup::paused(Tag const& tag, bool deep) const {
    if (pauses_.paused(tag)) return true;
    if (!deep) return false;
    auto range = routes_.equal_range(best_);
    if (range.first == range.second) return false;
    for (auto it = range.first; it != range.second; ++it)
        if (!it->second->paused(tag)) return false;
    return true;
}

Overflow* MtaDomainGroup::parking(Tags const& tags) {
    if (paused(true)) return &queue_.overflow();
    if (pauses_.tagged().empty()) return nullptr;
    for (Tag const& tag : tags)
        if (paused(tag, true)) return parking(tag);
    return nullptr;
}

Overflow* MtaDomainGroup::parking(Tag const& tag) {
    auto found = temporaries_.find(tag);
    if (found != temporaries_.end()) return found->second.queue.get();
    Parking parking;
    parking.refiler = std::make_unique<Parking::Refiler>(root_->queues());
    parking.queue = root_->queues()->overflow(parking.refiler.get(),
                                              "from:" + text(from()) + " to:" + name() + " tag:" + tag.text());
    Overflow* queue = parking.queue.get();
    temporaries_.emplace(tag, std::move(parking));
    return queue;
}

bool MtaDomainGroup::used() const {
    if (slots_->count() > 0) return true;
    if (reduced_.inforce()) return true;
    if (queue_.size() != 0) return true;
    if (queue_.overflow().used()) return true;
    for (auto const& entry : temporaries_)
        if (entry.second.queue->used()) return true;
    if (monitored(true)) return true;
    if (!pauses_.nodewide().empty() || !pauses_.tagged().empty()) return true;
    if (!errors_.empty()) return true;
    if (!group_->fracturedEmpty(from())) return true;
    if (now() - group_->lastUsed() <= 60.0) return group_->members();
    Capacity::Setting const& setting = capacity();
    for (auto const& entry : routes_) {
        NodeRoute const* route = entry.second;
        if (route->assigned() != 0 || route->connections() != 0 || route->attempts() != 0 || route->offline(setting))
            return true;
    }
    return false;
}

void MtaDomainGroup::cleanup() {
    first_.cleanup();
    second_.cleanup();
}

void MtaDomainGroup::save(MtaSaver* saver) {
    for (auto const& block : errors_.owned()) {
        std::uint64_t hits = block.hits;
        block.hits = 0;
        saver->error(block.id, hits);
    }
    if (auto* sink = dynamic_cast<StateSink*>(saver)) schedule_.save(sink);
}

// configuration

std::uint64_t MtaDomainGroup::limit() const {
    Capacity::Setting const& setting = capacity();
    auto maxqueue = static_cast<unsigned int>(setting.maxqueue.get());
    auto maxmessages = static_cast<unsigned int>(setting.domain.maxmessages.get());
    if (setting.maxqueue.get() < 0) maxqueue = 0;
    if (maxmessages != 0 && maxmessages < maxqueue) return maxmessages;
    return maxqueue;
}

bool MtaDomainGroup::assign(Capacity::Settings const& settings) {
    Capacity::Setting result(settings.global());
    Capacity::Setting side;
    std::int32_t pool = mta_->pool();
    if (pool != -1) side.assign(settings.get(pool), true);
    side.assign(settings.get(from()), true);
    if (side.ids.empty()) {
        result.assign(&group_->capacity(), true);
    } else {
        Capacity::Setting combined(side, group_->capacity());
        result.assign(&combined, true);
    }
    if (schedule_.active()) result.assign(&schedule_.host(), true);
    Capacity::Stored const* poolhost = nullptr;
    Capacity::Stored const* iphost = nullptr;
    for (auto const& name : names()) {
        if (pool != -1) poolhost = Capacity::Settings::preferred(poolhost, settings.get(pool, name));
        iphost = Capacity::Settings::preferred(iphost, settings.get(from(), name));
    }
    result.assign(poolhost, true);
    result.assign(iphost, true);
    if (schedule_.active()) result.assign(&schedule_.iphost(), true);
    if (reduced_.inforce()) result.assign(settings.reduced().fetch(reduced_.id), false);
    if (!slots_->setting.update(result)) return false;
    queue_.limit(limit());
    return true;
}

void MtaDomainGroup::refresh(Capacity::Settings const& settings) {
    schedule_.refresh(settings);
    if (!assign(settings)) return;
    reschedule();
    if (monitored(true)) Events::guarded([this] { notify(capacityEvent()); });
}

void MtaDomainGroup::refresh(Local::Pauses const& pauses) {
    Paused fresh = select(pauses);
    if (!same(pauses_, fresh)) {
        MtaDomainWatchers watchers(this);
        if (watchers.monitored(true))
            Events::guarded([&] { PauseChanges(&pauses_, &fresh).sendto(this, &watchers); });
        pauses_ = fresh;
    }
    for (auto it = temporaries_.begin(); it != temporaries_.end();) {
        if (!paused(it->first, true))
            it = temporaries_.erase(it);
        else
            ++it;
    }
    for (auto const& entry : pauses_.tagged()) release(entry.first);
    bool stopped = paused(true);
    queue_.paused(stopped);
    if (stopped)
        release(false);
    else
        runqueue();
}

void MtaDomainGroup::refresh(Local::Errors const& errors) {
    Errors fresh = collect(errors);
    if (fresh == errors_) return;
    MtaDomainWatchers watchers(this);
    if (watchers.monitored(true)) {
        auto send = [&](char const* name, Tag const* tag, Error const& error) {
            Events::guarded([&] {
                if (tag)
                    watchers.notify(*tag, blockEvent(name, this, tag, error));
                else
                    watchers.notify(blockEvent(name, this, nullptr, error));
            });
        };
        for (Error const* error : errors_.nodewide())
            if (!fresh.contains(*error)) send("unblocked", nullptr, *error);
        for (Error const* error : fresh.nodewide())
            if (!errors_.contains(*error)) send("blocked", nullptr, *error);
        for (auto const& [tag, error] : errors_.tagged())
            if (!fresh.contains(tag, *error)) send("unblocked", &tag, *error);
        for (auto const& [tag, error] : fresh.tagged())
            if (!errors_.contains(tag, *error)) send("blocked", &tag, *error);
    }
    errors_ = std::move(fresh);
}

// flood reduction

void MtaDomainGroup::reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) {
    Capacity::Reduced const* flood = settings().reduced().fetch(id);
    std::string host = mta_->hostname();
    std::string ip = Status::text(from());
    if (!flood) {
        // the settings were reloaded after the reply was matched: nothing to apply
        Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
            << "[FLOOD] flood response " << id << " no longer exists, reply ignored for " << host << " (" << ip
            << ") on domain " << name() << std::endl;
        return;
    }
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "[FLOOD] '" << flood->name << "' (" << id << ") triggered for " << host << " (" << ip << ") on domain "
        << name() << " (" << json(text) << ")" << std::endl;
    slots_->setting.assign(flood, false);
    Reduced reduction;
    reduction.clock = clock();
    reduction.id = id;
    reduction.since = now();
    reduction.pause = std::max(1.0, static_cast<double>(flood->pause));
    reduction.duration = static_cast<double>(std::max<std::int64_t>(0, flood->duration));
    reduction.delivered = 0;
    reduction.code = code;
    reduction.message = text;
    install(reduction);
    broadcast([this] { return Events::Reduced(this, reduced_); });
    if (monitored(true)) Events::guarded([this] { notify(capacityEvent()); });
}

void MtaDomainGroup::install(Reduced const& reduced) {
    Clock const* own = clock();
    reduced_ = reduced;
    reduced_.clock = own;
    double time = now();
    double remaining = reduced_.pause - (time - reduced_.since);
    if (remaining < 0) {
        queue_.paused(false);
        remaining = 0;
    } else {
        queue_.paused(remaining > 0);
        if (remaining > 0) reschedule();
    }
    if (due_ > 0 && due_ - time <= remaining) return;
    timeout(remaining);
}

bool MtaDomainGroup::timeout(double seconds) {
    if (seconds <= 0) return false;
    timer_.stop();
    due_ = now() + seconds;
    if (auto* loop = clock()->loop()) {
        timer_.set(seconds);
        timer_.start(loop);
    }
    return true;
}

void MtaDomainGroup::probe() {
    timeout(std::max(0.0, reduced_.pause + reduced_.duration - (now() - reduced_.since)));
    queue_.limit(5);
    queue_.paused(false);
    if (queue_.size() == 0 && queue_.overflow().empty()) queue_.release(true);
}

void MtaDomainGroup::onExpired() {
    due_ = 0.0;
    double elapsed = now() - reduced_.since;
    if (timeout(std::max(0.0, reduced_.pause - elapsed))) return;
    auto phase = [this]() { broadcast([this] { return Events::Reduced(this, reduced_); }); };
    if (reduced_.inforce() && reduced_.delivered == 0) {
        phase();
        if (held()) {
            timeout(std::max(0.0, reduced_.pause + reduced_.duration - elapsed));
            return;
        }
        probe();
        return;
    }
    if (timeout(std::max(0.0, reduced_.pause + reduced_.duration - elapsed))) return;
    phase();
    refresh(settings());
    // the reduction is over: the queue takes the configured limit again (the probe's 5
    // messages in memory would hold the node at five messages in flight for good)
    queue_.limit(limit());
    if (held()) return;
    queue_.paused(false);
    runqueue();
}

void MtaDomainGroup::delivered(std::uint64_t count) {
    if (now() >= reduced_.since + reduced_.pause) reduced_.delivered += count;
    if (held()) return;
    if (!queue_.paused()) return;
    queue_.limit(limit());
    queue_.paused(false);
    runqueue();
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "[RECOVERED] '" << mta_->hostname() << " (" << Status::text(from()) << ") on domain " << name()
        << std::endl;
    broadcast([this] { return Events::Normalized(this); });
}

void MtaDomainGroup::revive() {
    if (reduced_.inforce()) {
        double elapsed = now() - reduced_.since;
        if (reduced_.pausing())
            reduced_.pause = elapsed;
        else
            reduced_.duration = elapsed - reduced_.pause;
        // fire on the next loop iteration
        timer_.stop();
        due_ = now();
        if (auto* loop = clock()->loop()) {
            timer_.set(0.0);
            timer_.start(loop);
        }
        return;
    }
    if (!pauses_.nodewide().empty())
        queue_.paused(true);
    else
        queue_.paused(pauses_.global());
}

// monitoring

namespace {

// the text of an address for an event; throws std::runtime_error when the system
// cannot print it
Tavolen::JSON::Value printable(Tavolen::Dns::IpAddress const& address) {
    return Tavolen::JSON::Value(DNS::Printable(address).data());
}

// a route of the node as its "ip" event names it: the node's sending address and the
// route's remote IP
struct RouteKeys {
    MtaDomainGroup const* node;
    NodeRoute const* route;
    void describe(Events::Message& event) const {
        Tavolen::JSON::Value from = printable(node->from());
        Tavolen::JSON::Value to = printable(route->to());
        event.set("from", from);
        event.set("mta", from);
        event.set("to", to);
        event.set("ip", to);
    }
};

// builds one event and hands it to the watcher; an event that cannot be built is
// skipped (and counted) so that the rest still goes
template <typename Make>
void tell(Watcher* watcher, Make const& make) {
    Events::guarded([&] { watcher->notify(make()); });
}

} // namespace

void NodeRoutes::notify(Events::Message const& event) const {
    for (auto const& [preference, route] : *routes_)
        if (ExtWatcher const* watchers = route->watchers()) watchers->notify(event);
}

void NodeRoutes::notify(Tag const& tag, Events::Message const& event) const {
    for (auto const& [preference, route] : *routes_)
        if (ExtWatcher const* watchers = route->watchers()) watchers->notify(tag, event);
}

bool NodeRoutes::monitored(bool tags) const {
    for (auto const& [preference, route] : *routes_)
        if (ExtWatcher const* watchers = route->watchers(); watchers && watchers->monitored(tags)) return true;
    return false;
}

MtaDomainWatchers::MtaDomainWatchers(MtaDomainGroup const* node) : node_(node), root_(node->tree()->fanRoot()) {
    NodeSender* mta = node->mta();
    NodePool* pool = node->pooldomaingroup();
    relatives_ = {static_cast<ExtWatcher const*>(node),
                  mta->poolWatchers(),
                  mta->watchers(),
                  pool ? pool->watchers() : nullptr,
                  node->domaingroup()->watchers(),
                  node->routeWatchers()};
}

void MtaDomainWatchers::notify(Events::Message const& event) const {
    if (root_)
        if (ExtWatcher const* root = root_->watchers()) root->notify(event);
    for (ExtWatcher const* relative : relatives_)
        if (relative) relative->notify(event);
}

void MtaDomainWatchers::notify(Tag const& tag, Events::Message const& event) const {
    if (root_)
        if (ExtWatcher const* root = root_->watchers()) root->notify(tag, event);
    for (ExtWatcher const* relative : relatives_)
        if (relative) relative->notify(tag, event);
}

bool MtaDomainWatchers::monitored(bool tags) const {
    if (!node_->domaingroup()->members()) return false;
    if (root_) {
        if (tags && root_->monitors() == 0) return false;
        ExtWatcher const* root = root_->watchers();
        if (root && root->monitored(tags)) return true;
    }
    for (ExtWatcher const* relative : relatives_)
        if (relative && relative->monitored(tags)) return true;
    return false;
}

MtaDomainCounters::MtaDomainCounters(MtaDomainGroup const* node, std::int64_t second, bool history, Tag const* tag) {
    auto read = [&](TaggedCounter const& counter, void (Counters::*update)(Tag const&, uint64_t)) -> uint64_t {
        if (tag) return counter(*tag, second);
        return counter(second, [this, update](Tag const& each, uint64_t n) { (this->*update)(each, n); });
    };
    total.forcederrors += read(node->counter(0), &Counters::updateForcedErrors);
    total.forcedgreylisted += read(node->counter(1), &Counters::updateForcedGreylisted);
    rows.reserve(node->routes().size());
    for (auto const& [preference, route] : node->routes()) {
        rows.emplace_back(route, route->figures(*this, second, history, tag));
        total += rows.back().second;
    }
    if (history) return;
    if (tag) {
        total.queue += node->inmemory(*tag);
        total.parked += node->parked(*tag);
        return;
    }
    total.queue += node->inmemory([this](Tag const& each, unsigned long n) { updateQueue(each, n); });
    total.parked += node->parked([this](Tag const& each, std::uint64_t n) { updateParked(each, n); });
}

void MtaDomainCounters::ips(Visitor const& visitor) const {
    for (auto const& [route, totals] : rows) visitor(printable(route->to()), totals);
}

void MtaDomainGroup::describe(Events::Message& event) const {
    Tavolen::JSON::Value address = printable(from());
    std::string label = name();
    Tavolen::JSON::Value group = label.empty() ? Tavolen::JSON::Value() : Tavolen::JSON::Value(label);
    event.set("from", address);
    event.set("mta", address);
    event.set("to", group);
    event.set("domain", group);
}

double MtaDomainGroup::until() const {
    // in route order: a later time replaces a running value of 0 or a larger one, and a
    // route without a wait starts the running value again
    double running = 0;
    for (auto const& [preference, route] : routes_) {
        double t = route->nextAttempt(this);
        if (running != 0 && running < t) continue;
        running = t;
    }
    return running;
}

template <typename Make>
void MtaDomainGroup::broadcast(Make const& make) const {
    MtaDomainWatchers watchers(this);
    if (!watchers.monitored(true)) return;
    Events::guarded([&] { watchers.notify(make()); });
}

Events::Message MtaDomainGroup::capacityEvent() const {
    return Events::Capacity(this, settings(), capacity(), reduced_);
}

void MtaDomainGroup::own(Watcher* watcher, Tag const* tag, bool routes) const {
    if (reduced_.inforce()) tell(watcher, [this] { return Events::Reduced(this, reduced_); });
    for (auto const& pause : pauses_.nodewide()) tell(watcher, [&] { return Detail::paused(this, nullptr, pause); });
    for (auto const& entry : pauses_.tagged())
        if (!tag || entry.first == *tag) tell(watcher, [&] { return Detail::paused(this, &entry.first, entry.second); });
    for (Error const* error : errors_.nodewide())
        tell(watcher, [&] { return blockEvent("blocked", this, nullptr, *error); });
    for (auto const& entry : errors_.tagged())
        if (!tag || entry.first == *tag)
            tell(watcher, [&] { return blockEvent("blocked", this, &entry.first, *entry.second); });
    if (isoffline_) tell(watcher, [this] { return Events::OfflineGroup(this, clock()->date(until())); });
    if (!routes) return;
    for (auto const& [preference, route] : routes_) route->catchup(watcher, tag, false);
}

void MtaDomainGroup::catchup(Watcher* watcher, bool routes) const { own(watcher, nullptr, routes); }

void MtaDomainGroup::catchup(Watcher* watcher, Tag const& tag, bool routes) const { own(watcher, &tag, routes); }

void MtaDomainGroup::connect(Watcher* watcher, Tag const* tag) {
    for (auto const& [preference, route] : routes_) {
        RouteKeys keys{this, route};
        double expire = group_->expire(route->to());
        int weight = preference;
        tell(watcher, [&] { return Events::Ip(&keys, expire, weight); });
        route->catchup(watcher, tag, true);
    }
    if (routes_.empty()) tell(watcher, [this] { return Events::Issue(this, "noip"); });
    tell(watcher, [this] { return capacityEvent(); });
    own(watcher, tag, false);
    group_->catchup(watcher, tag);
    mta_->catchup(watcher, tag);
    root_->catchup(watcher, tag);
}

void MtaDomainGroup::onConnected(Watcher* watcher) { connect(watcher, nullptr); }

void MtaDomainGroup::onConnected(Watcher* watcher, Tag const& tag) { connect(watcher, &tag); }

void MtaDomainGroup::onOutdated(Watcher* watcher, std::int64_t second, bool history) {
    Events::guarded([&] {
        MtaDomainCounters set(this, second, history);
        Events::Counters event(this);
        event.data(set.total);
        event.extract_tags(set);
        event.extract_ips(set);
        watcher->notify(event);
    });
}

void MtaDomainGroup::onOutdated(Watcher* watcher, Tag const& tag, std::int64_t second, bool history) {
    Events::guarded([&] {
        MtaDomainCounters set(this, second, history, &tag);
        Events::Counters event(this, tag);
        event.data(set.total);
        event.extract_ips(set);
        watcher->notify(event);
    });
}

} // namespace Status
