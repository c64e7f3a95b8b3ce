#pragma once
// The live monitors' view of the running server's delivery tree (`Web::Nodes` over
// `Status::Root` and its wired registries). Main thread only.
//
// Monitors watch the root. The other nodes (pools, sending addresses, remote IPs,
// domain groups and the pairs between them) are not handed out yet: the real tree
// removes them in its cleanup and on a new snapshot without telling a monitor that
// watches one, so a monitor that names one falls back to the root. The lists name
// every pool and every active sending address.
#include "web/livemonitor.h"

namespace Status {
class Root;
class WiredRegistries;
} // namespace Status

namespace Web {

class TreeNodes : public Nodes {
public:
    // the root and the registries it was made with; both outlive the pool's monitors
    TreeNodes(Status::Root* root, Status::WiredRegistries const* registries);

    Tavolen::Event::Loop* loop() override;
    std::atomic<uint64_t>& monitors() override;
    Status::Watchable* root() override;
    Status::Watchable* pool(long id) override;
    Status::Watchable* mta(Tavolen::Dns::IpAddress const& address) override;
    Status::Watchable* remote(Status::Watchable* mta, Status::Watchable* pool,
                              Tavolen::Dns::IpAddress const& address) override;
    // throws: no domain group is handed out (the monitor watches the root)
    Status::MemberGroup* group(std::string const& name, bool smarthost, Status::Waiter* waiter) override;
    Status::Watchable* group(Status::Watchable* mta, Status::Watchable* pool, Status::MemberGroup* group) override;
    void lists(std::function<void(Build const&)> const& each) override;

private:
    Status::Root* root_;
    Status::WiredRegistries const* registries_;
};

} // namespace Web
