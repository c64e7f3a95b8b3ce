#include "status/mtas/mtas.h"
#include <algorithm>
#include "network/localips/localips.h"
#include "local/externalmtas.h"
#include "local/names.h"
#include "status/mtas/externalmtainfo.h"

namespace Status {

Mtas::Mtas(MtaTree* tree, LocalIps const& ips, Local::ExternalMtas const& external, Handler* handler)
    : tree_(tree), handler_(handler), cursor_(addresses_.end()), published_(std::make_shared<Map const>()) {
    for (auto const& address : ips) load(address, nullptr);
    refresh(external);
    publish();
}

Mtas::~Mtas() {
    // the loaders cancel their lookups; no address republishes while it goes
    loaders_.clear();
    for (auto& [address, mta] : addresses_) mta->listen(nullptr);
}

Mta* Mtas::get() {
    for (auto& [address, mta] : addresses_)
        if (mta->available()) return mta.get();
    return nullptr;
}

Mta* Mtas::get(Tavolen::Dns::IpAddress const& address) {
    auto found = addresses_.find(address);
    return found != addresses_.end() && found->second->available() ? found->second.get() : nullptr;
}

Mta const* Mtas::get(Tavolen::Dns::IpAddress const& address) const {
    return const_cast<Mtas*>(this)->get(address);
}

std::size_t Mtas::operator()(std::function<void(Mta&)> const& function) {
    std::size_t count = 0;
    for (auto& [address, mta] : addresses_) {
        if (!mta->available()) continue;
        function(*mta);
        ++count;
    }
    return count;
}

std::size_t Mtas::operator()(std::function<void(Mta const&)> const& function) const {
    std::size_t count = 0;
    for (auto const& [address, mta] : addresses_) {
        if (!mta->available()) continue;
        function(*mta);
        ++count;
    }
    return count;
}

void Mtas::refresh(LocalIps const& ips) {
    batch_ = true;
    bool changed = false;
    for (auto& [address, mta] : addresses_) {
        bool before = mta->available();
        mta->refresh(ips);
        changed |= before != mta->available();
    }
    for (auto const& address : ips)
        if (addresses_.count(address) == 0) load(address, nullptr);
    batch_ = false;
    publish();
    if (changed && handler_) handler_->onChanged(this);
}

void Mtas::refresh(Local::ExternalMtas const& mtas) {
    batch_ = true;
    bool changed = false;
    for (auto& [address, mta] : addresses_) {
        bool before = mta->available();
        mta->refresh(mtas);
        changed |= before != mta->available();
    }
    for (auto const& relay : mtas)
        if (addresses_.count(relay->ip()) == 0) load(relay->ip(), relay);
    batch_ = false;
    publish();
    if (changed && handler_) handler_->onChanged(this);
}

void Mtas::refresh(Local::Names const& names) {
    // one publication for the whole table
    batch_ = true;
    for (auto& [address, mta] : addresses_) mta->refresh(names);
    batch_ = false;
    publish();
}

void Mtas::refresh(Local::Pauses const& pauses) {
    for (auto& [address, mta] : addresses_) mta->refresh(pauses);
}

void Mtas::refresh(Local::Errors const& errors) {
    for (auto& [address, mta] : addresses_) mta->refresh(errors);
}

void Mtas::release(bool parking) {
    for (auto& [address, mta] : addresses_) mta->release(parking);
}

void Mtas::release(Tag const& tag) {
    for (auto& [address, mta] : addresses_) mta->release(tag);
}

void Mtas::catchup(Watcher* watcher, bool deep) {
    for (auto& [address, mta] : addresses_) mta->catchup(watcher, deep);
}

void Mtas::catchup(Watcher* watcher, Tag const& tag, bool deep) {
    for (auto& [address, mta] : addresses_) mta->catchup(watcher, tag, deep);
}

void Mtas::notify(Events::Message const& event) const {
    for (auto const& [address, mta] : addresses_) mta->Watchable::notify(event);
}

void Mtas::notify(Tag const& tag, Events::Message const& event) const {
    for (auto const& [address, mta] : addresses_) mta->Watchable::notify(tag, event);
}

bool Mtas::monitored(bool tags) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [tags](auto const& entry) { return entry.second->monitored(tags); });
}

std::tuple<uint64_t, uint64_t, uint64_t> Mtas::cleanup(uint64_t addresses, uint64_t nodes, uint64_t routes) {
    uint64_t visits = std::min<uint64_t>(addresses, addresses_.size());
    uint64_t removedRoutes = 0, removedNodes = 0, removed = 0;
    for (uint64_t i = 0; i < visits && !addresses_.empty(); ++i) {
        if (cursor_ == addresses_.end()) cursor_ = addresses_.begin();
        auto [n, r] = cursor_->second->cleanup(nodes, routes);
        removedNodes += n;
        removedRoutes += r;
        if (cursor_->second->used()) {
            ++cursor_;
        } else {
            cursor_->second->listen(nullptr);
            cursor_ = addresses_.erase(cursor_);
            ++removed;
        }
    }
    return {removedRoutes, removedNodes, removed};
}

Mta* Mtas::make(Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
                std::shared_ptr<Local::ExternalMta> const& external) {
    auto mta = std::make_unique<Mta>(tree_, address, info, external);
    mta->listen([this] {
        if (!batch_) publish();
    });
    return addresses_.emplace(address, std::move(mta)).first->second.get();
}

void Mtas::load(Tavolen::Dns::IpAddress const& address, std::shared_ptr<Local::ExternalMta> const& external) {
    if (auto const* name = tree_->names().find(address)) {
        if (addresses_.count(address) != 0) return;
        std::shared_ptr<MtaInfo> info;
        if (external) info = std::make_shared<ExternalMtaInfo>(address, name->value().c_str(), true, *external);
        else info = std::make_shared<MtaInfo>(address, name->value().c_str(), true);
        make(address, info, external);
        if (!batch_) publish();
        return;
    }
    if (loaders_.count(address) != 0) return;
    // lookups never report inside the call that starts them
    loaders_.emplace(address, std::make_unique<MtaLoader>(tree_, address, external, this));
}

std::vector<Tavolen::Dns::IpAddress> Mtas::lookingUp() const {
    std::vector<Tavolen::Dns::IpAddress> addresses;
    for (auto const& [address, loader] : loaders_) addresses.push_back(address);
    return addresses;
}

void Mtas::onLoaded(Tavolen::Dns::IpAddress const& address, std::shared_ptr<MtaInfo> const& info,
                    std::shared_ptr<Local::ExternalMta> const& external) {
    std::unique_ptr<MtaLoader> loader;
    if (auto found = loaders_.find(address); found != loaders_.end()) {
        loader = std::move(found->second);
        loaders_.erase(found);
    }
    if (addresses_.count(address) != 0) return;
    make(address, info, external);
    publish();
    if (loaders_.empty() && handler_) handler_->onChanged(this);
}

namespace {

// numbers of publications, shared by every registry of the process
std::atomic<uint64_t> publications{0};

// a reader thread's copy of the last map it read
struct Taken {
    void const* registry = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<Mtas::Map const> map;
};
thread_local Taken taken;

} // namespace

std::shared_ptr<MtaInfo> Mtas::info(Tavolen::Dns::IpAddress const& address) const {
    // a newer map may come with an older number: the next call takes it again
    uint64_t generation = generation_.load(std::memory_order_acquire);
    if (taken.registry != this || taken.generation != generation) {
        taken.map = published_.load();
        taken.registry = this;
        taken.generation = generation;
    }
    auto found = taken.map->find(address);
    return found == taken.map->end() ? nullptr : found->second;
}

void Mtas::onPublished(std::function<void(std::shared_ptr<Map const> const&)> receiver) {
    receiver_ = std::move(receiver);
    if (receiver_) receiver_(published_.load());
}

void Mtas::publish() {
    std::shared_ptr<Map const> map = [this] {
        auto fresh = std::make_shared<Map>();
        for (auto const& [address, mta] : addresses_)
            if (mta->available()) fresh->emplace(address, mta->info());
        return fresh;
    }();
    if (receiver_) receiver_(map);
    published_.store(std::move(map));
    generation_.store(publications.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

} // namespace Status
