#pragma once
// The live monitors' view of the running server's delivery tree (`Web::Nodes` over
// `Status::Root` and its wired registries). Main thread only.
//
// The nodes handed out are the tree's own: the root, a pool (by id), an active sending
// address, the route of a sending address or the node of a pool towards a remote IP
// (made when missing), a remote IP, a recipient domain's group and the node of a
// sending address or pool for it (made when missing). A watched node counts as in use,
// so the tree's cleanup leaves it alone; a group replaced by another hands its monitors
// over (`Status::Watchable::transfer`). The lists name every pool and every active
// sending address.
#include <string>
#include "web/live/livemonitor.h"

namespace Status {
class Root;
class WiredRegistries;
} // namespace Status

namespace Web {

// whether the ASCII form of a host name keeps to the lengths of RFC 1035 (253 bytes in
// all, 63 per label): only such a name becomes a domain of the tree
bool hostNameLengths(std::string const& ascii);

class TreeNodes : public Nodes {
public:
    // the root and the registries it was made with; both outlive the pool's monitors
    TreeNodes(Status::Root* root, Status::WiredRegistries const* registries);

    Tavolen::Event::Loop* loop() override;
    std::atomic<uint64_t>& monitors() override;
    Status::Watchable* root() override;
    Status::Watchable* pool(long id) override;
    Status::Watchable* mta(Tavolen::Dns::IpAddress const& address) override;
    // a route that cannot be (the families differ) gives the remote IP's own node
    Status::Watchable* remote(Status::Watchable* mta, Status::Watchable* pool,
                              Tavolen::Dns::IpAddress const& address) override;
    // the recipient domain of that name (found or made, its lookup started); throws for
    // a name that is no host name or a domain that cannot be made
    Status::MemberGroup* group(std::string const& name, bool smarthost, Status::Waiter* waiter) override;
    Status::Watchable* group(Status::Watchable* mta, Status::Watchable* pool, Status::MemberGroup* group) override;
    void lists(std::function<void(Build const&)> const& each) override;

private:
    Status::Root* root_;
    Status::WiredRegistries const* registries_;
};

} // namespace Web
