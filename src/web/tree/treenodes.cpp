#include "web/tree/treenodes.h"
#include <stdexcept>
#include "status/groups/ip.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtas.h"
#include "status/pools/pool.h"
#include "status/pools/pools.h"
#include "status/root/root.h"
#include "status/wiring/treegroup.h"
#include "status/wiring/treesenders.h"
#include "status/wiring/wiredregistries.h"

namespace Web {

TreeNodes::TreeNodes(Status::Root* root, Status::WiredRegistries const* registries)
    : root_(root), registries_(registries) {}

Tavolen::Event::Loop* TreeNodes::loop() { return root_->loop(); }

std::atomic<uint64_t>& TreeNodes::monitors() { return root_->monitors(); }

Status::Watchable* TreeNodes::root() { return root_; }

Status::Watchable* TreeNodes::pool(long id) {
    auto* pools = registries_ ? registries_->pooltree() : nullptr;
    if (!pools || id < 0) return nullptr;
    return pools->get(static_cast<uint64_t>(id));
}

Status::Watchable* TreeNodes::mta(Tavolen::Dns::IpAddress const& address) {
    auto* senders = registries_ ? registries_->senderstree() : nullptr;
    return senders ? senders->mtas().get(address) : nullptr;
}

Status::Watchable* TreeNodes::remote(Status::Watchable* mta, Status::Watchable* pool,
                                     Tavolen::Dns::IpAddress const& address) {
    // the remote IP's node starts its name lookup when it is made
    Status::Ip* ip = root_->remote(address);
    if (!ip) return nullptr;
    if (auto* sender = dynamic_cast<Status::Mta*>(mta)) {
        if (auto* route = dynamic_cast<Status::Watchable*>(sender->ip(address))) return route;
    } else if (auto* owner = dynamic_cast<Status::Pool*>(pool)) {
        if (auto* node = owner->ip(ip)) return node;
    }
    return ip;
}

bool hostNameLengths(std::string const& ascii) {
    if (ascii.empty() || ascii.size() > 253) return false;
    std::size_t start = 0;
    while (start <= ascii.size()) {
        std::size_t dot = ascii.find('.', start);
        if (dot == std::string::npos) dot = ascii.size();
        if (dot - start > 63) return false;
        start = dot + 1;
    }
    return true;
}

Status::MemberGroup* TreeNodes::group(std::string const& name, bool smarthost, Status::Waiter* waiter) {
    // the lengths first: a name too long for the tree is never converted
    if (name.size() > 1024) throw std::runtime_error("no host name");
    Tavolen::Dns::Hostname host(name.c_str(), false);
    if (host.empty() || !hostNameLengths(host.ascii())) throw std::runtime_error("no host name");
    Status::Domain& domain = root_->domains().get(host, smarthost);
    if (Status::MemberGroup* group = domain.group()) return group;
    domain.wait(waiter);
    return nullptr;
}

Status::Watchable* TreeNodes::group(Status::Watchable* mta, Status::Watchable* pool, Status::MemberGroup* group) {
    auto* wired = dynamic_cast<Status::TreeGroup*>(group);
    if (!wired) return nullptr;
    if (auto* sender = dynamic_cast<Status::Mta*>(mta)) {
        if (auto* node = dynamic_cast<Status::Watchable*>(sender->domaingroup(&wired->group(), true))) return node;
    } else if (auto* owner = dynamic_cast<Status::Pool*>(pool)) {
        if (auto* node = owner->domaingroup(wired)) return node;
    }
    return &wired->group();
}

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
