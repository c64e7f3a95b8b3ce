#include "web/treenodes.h"
#include <stdexcept>
#include "status/mta.h"
#include "status/mtas.h"
#include "status/pool.h"
#include "status/pools.h"
#include "status/root.h"
#include "status/treesenders.h"
#include "status/wiredregistries.h"

namespace Web {

TreeNodes::TreeNodes(Status::Root* root, Status::WiredRegistries const* registries)
    : root_(root), registries_(registries) {}

Tavolen::Event::Loop* TreeNodes::loop() { return root_->loop(); }

std::atomic<uint64_t>& TreeNodes::monitors() { return root_->monitors(); }

Status::Watchable* TreeNodes::root() { return root_; }

Status::Watchable* TreeNodes::pool(long) { return nullptr; }

Status::Watchable* TreeNodes::mta(Tavolen::Dns::IpAddress const&) { return nullptr; }

Status::Watchable* TreeNodes::remote(Status::Watchable*, Status::Watchable*, Tavolen::Dns::IpAddress const&) {
    return nullptr;
}

Status::MemberGroup* TreeNodes::group(std::string const&, bool, Status::Waiter*) {
    throw std::runtime_error("domain groups are not watched one by one");
}

Status::Watchable* TreeNodes::group(Status::Watchable*, Status::Watchable*, Status::MemberGroup*) { return nullptr; }

void TreeNodes::lists(std::function<void(Build const&)> const& each) {
    // each event is built from values copied now: nothing refers to a node later
    if (auto* pools = registries_ ? registries_->pooltree() : nullptr) {
        static_cast<Status::Pools const&>(*pools)([&each](Status::Pool const& pool) {
            long id = static_cast<long>(pool.id());
            std::string name = pool.name();
            each([id, name] { return poolEvent(id, name); });
        });
    }
    if (auto* senders = registries_ ? registries_->senderstree() : nullptr) {
        static_cast<Status::Mtas const&>(senders->mtas())([&each](Status::Mta const& mta) {
            auto info = mta.info();
            Tavolen::Dns::IpAddress address = mta.address();
            long pool = mta.pool() ? static_cast<long>(mta.pool()->id()) : 0;
            each([info, address, pool] {
                int state = info ? static_cast<int>(info->error()) : -1;
                char const* name = info && state == 0 && *info->hostname().ascii() ? info->hostname().ascii() : nullptr;
                return mtaEvent(address, name, pool, state);
            });
        });
    }
}

} // namespace Web
