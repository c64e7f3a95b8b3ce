#pragma once
// What the message spies ask of the running server's delivery tree (`Web::SpyTree`
// over `Status::Root` and its wired registries). Main thread only.
#include "web/live/spies.h"

namespace Status {
class Root;
class WiredRegistries;
} // namespace Status

namespace Web {

class TreeSpies : public SpyTree {
public:
    // the root and the registries it was made with; both outlive the pool's spies
    TreeSpies(Status::Root* root, Status::WiredRegistries const* registries);

    // the active sending addresses of the configured pool of that name
    bool pool(std::string const& name, std::set<Tavolen::Dns::IpAddress>& addresses) override;
    // the domain (no smarthost) of the name by the lenient host-name rules
    Status::DomainGroup* group(std::string const& name, Status::Waiter* waiter) override;
    Status::DomainGroup* group(Status::MemberGroup* group) override;
    void hold(Status::DomainGroup* group, int delta) override;

private:
    Status::Root* root_;
    Status::WiredRegistries const* registries_;
};

} // namespace Web
