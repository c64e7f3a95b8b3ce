#include "status/pools/pools.h"
#include <set>
#include "local/pools.h"
#include "status/root/domain.h"
#include "status/mtas/mta.h"

namespace Status {

namespace {

// Makes a pool's node for the group a recipient domain joins, once it has joined. It
// keeps the pool id and looks the pool up again then: the pool may have been cleaned
// up meanwhile. Deletes itself after its one report.
class Enforcer final : public Waiter {
public:
    Enforcer(Pools* pools, int32_t id) : pools_(pools), id_(id) {}
    void onResolved(Tavolen::Dns::Hostname const&, MemberGroup* group) override {
        pools_->enforce(id_, group);
        delete this;
    }
    void onAbandoned(Tavolen::Dns::Hostname const&) override { delete this; }

private:
    Pools* pools_;
    int32_t id_;
};

} // namespace

Pools::Pools(PoolTree* tree, Local::Pools const& pools) : tree_(tree), cursor_(pools_.end()), default_(tree) {
    for (auto const& row : pools) {
        Pool& pool = pools_.emplace_back(tree, row);
        names_[pool.name()] = &pool;
    }
    cursor_ = pools_.end();
}

Pool* Pools::get(uint64_t id) { return const_cast<Pool*>(static_cast<Pools const*>(this)->get(id)); }

Pool const* Pools::get(uint64_t id) const {
    if (id == 0) return &default_;
    for (auto const& pool : pools_)
        if (static_cast<uint64_t>(pool.id()) == id) return &pool;
    return nullptr;
}

Pool* Pools::get(std::string const& name) {
    auto found = names_.find(name);
    return found == names_.end() ? nullptr : found->second;
}

Pool const* Pools::get(std::string const& name) const {
    auto found = names_.find(name);
    return found == names_.end() ? nullptr : found->second;
}

Pool* Pools::get(Tavolen::Dns::IpAddress const& address) {
    for (auto& pool : pools_)
        if (pool.addresses().count(address)) return &pool;
    return &default_;
}

std::size_t Pools::operator()(std::function<void(Pool&)> const& function) {
    for (auto& pool : pools_) function(pool);
    function(default_);
    return pools_.size() + 1;
}

std::size_t Pools::operator()(std::function<void(Pool const&)> const& function) const {
    for (auto const& pool : pools_) function(pool);
    function(default_);
    return pools_.size() + 1;
}

void Pools::refresh(Local::Pools const& pools) {
    std::set<Pool const*> listed;
    for (auto const& row : pools) {
        // the same pool is the one with the row's id (renamed in place), else the one
        // with its name (which takes the row's id)
        Pool* pool = row.id() != 0 ? get(static_cast<uint64_t>(row.id())) : nullptr;
        if (!pool) pool = get(row.name());
        if (!pool) {
            Pool& made = pools_.emplace_back(tree_, row);
            names_[made.name()] = &made;
            listed.insert(&made);
            continue;
        }
        if (pool->name() != row.name() || pool->id() != row.id()) {
            auto old = names_.find(pool->name());
            if (old != names_.end() && old->second == pool) names_.erase(old);
            pool->rename(row.name(), row.id());
        }
        names_[pool->name()] = pool;
        pool->refresh(row);
        listed.insert(pool);
    }
    // A pool that left the configuration stays until cleanup, but its addresses no
    // longer find it: they belong to the pools that list them now.
    for (auto& pool : pools_)
        if (!listed.count(&pool)) pool.unlist();
    tree_->senders([this](Mta& mta) { mta.assign(get(mta.address())); });
}

void Pools::refresh(Local::Pauses const& pauses) {
    (*this)([&pauses](Pool& pool) { pool.refresh(pauses); });
}

void Pools::refresh(Local::Errors const& errors) {
    (*this)([&errors](Pool& pool) { pool.refresh(errors); });
}

void Pools::release(bool all) {
    (*this)([all](Pool& pool) { pool.release(all); });
}

void Pools::release(Tag const& tag) {
    (*this)([&tag](Pool& pool) { pool.release(tag); });
}

void Pools::node(int32_t id, Tavolen::Dns::IpAddress const& remote) {
    if (id < 0) return;
    if (Pool* pool = get(static_cast<uint64_t>(id))) pool->ip(remote);
}

bool Pools::enforce(int32_t id, MemberGroup* group) {
    if (id < 0 || !group) return false;
    Pool* pool = get(static_cast<uint64_t>(id));
    auto* target = dynamic_cast<PoolGroup*>(group);
    if (!pool || !target) return false;
    pool->domaingroup(target);
    return true;
}

Waiter* Pools::waiter(int32_t id) { return new Enforcer(this, id); }

std::tuple<uint64_t, uint64_t, uint64_t> Pools::cleanup(uint64_t maxpools, uint64_t maxgroups, uint64_t maxips) {
    auto [groups, ips] = default_.cleanup(maxgroups, maxips);
    uint64_t removed = 0;
    uint64_t visits = std::min<uint64_t>(pools_.size(), maxpools);
    for (uint64_t i = 0; i < visits && !pools_.empty(); ++i) {
        if (cursor_ == pools_.end()) cursor_ = pools_.begin();
        auto [g, n] = cursor_->cleanup(maxgroups, maxips);
        groups += g;
        ips += n;
        if (cursor_->used()) {
            ++cursor_;
            continue;
        }
        Pool* pool = &*cursor_;
        for (auto it = names_.begin(); it != names_.end();) {
            if (it->second == pool) it = names_.erase(it);
            else ++it;
        }
        cursor_ = pools_.erase(cursor_);
        ++removed;
    }
    return {ips, groups, removed};
}

void Pools::catchup(Watcher* watcher, bool deep) const {
    (*this)([watcher, deep](Pool const& pool) { pool.catchup(watcher, deep); });
}

void Pools::catchup(Watcher* watcher, Tag const& tag, bool deep) const {
    (*this)([watcher, &tag, deep](Pool const& pool) { pool.catchup(watcher, tag, deep); });
}

void Pools::notify(Events::Message const& event) const {
    (*this)([&event](Pool const& pool) { pool.notify(event); });
}

void Pools::notify(Tag const& tag, Events::Message const& event) const {
    (*this)([&](Pool const& pool) { pool.notify(tag, event); });
}

bool Pools::monitored(bool tags) const {
    for (auto const& pool : pools_)
        if (pool.monitored(tags)) return true;
    return default_.monitored(tags);
}

} // namespace Status
