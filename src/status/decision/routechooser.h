#pragma once
// Where the tree asks for its route decisions: which route takes a queued message
// (`decide`, the node queues' `RouteDecision`) and what an idle connection slot takes
// next (`next`). The wired registries use `ScoredRoute` unless they are given another
// chooser. Main loop only.
#include "status/route/mtaip.h"
#include "status/root/registries.h"

namespace Status {

class Pipe;

class RouteChooser : public RouteDecision {
public:
    ~RouteChooser() override = default;
    // the next message for an idle slot of the route (empty: none)
    virtual MtaIp::Next next(MtaIp* route, Pipe* pipe) = 0;
};

} // namespace Status
