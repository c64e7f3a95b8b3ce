#pragma once
// A spy tree for spies that name no pool and no domain: nothing is ever found.
#include <set>
#include <string>
#include "web/live/spies.h"

namespace WebTesting {

class NoSpyTree : public Web::SpyTree {
public:
    bool pool(std::string const&, std::set<Tavolen::Dns::IpAddress>&) override { return false; }
    Status::DomainGroup* group(std::string const&, Status::Waiter*) override { return nullptr; }
    Status::DomainGroup* group(Status::MemberGroup*) override { return nullptr; }
    void hold(Status::DomainGroup*, int) override {}
};

} // namespace WebTesting
