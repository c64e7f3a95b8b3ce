#pragma once
// Where the tree asks for its route decisions: which route takes a queued message
// (`decide`, the node queues' `RouteDecision`) and what an idle connection slot takes
// next (`next`). `FirstRoute` is a deliberately simple stand-in until the scored
// decision replaces it. Main loop only.
#include "status/mtaip.h"
#include "status/registries.h"

namespace Status {

class Pipe;
class WiredRegistries;

class RouteChooser : public RouteDecision {
public:
    ~RouteChooser() override = default;
    // the next message for an idle slot of the route (empty: none)
    virtual MtaIp::Next next(MtaIp* route, Pipe* pipe) = 0;
};

// The stand-in: the first usable active sending address (the one a repeated attempt
// names, when it names one); its node for the message's group; over its routes in
// order of preference (the remote IP a repeated attempt names, when it names one) the
// first route that is neither paused nor offline, reusing an idle slot that can carry
// the message, else opening a slot when the route and the node allow one. Otherwise
// the message stays queued. An idle slot takes the first message it can carry from its
// nodes' own queues, then from their groups' queues.
class FirstRoute : public RouteChooser {
public:
    explicit FirstRoute(WiredRegistries* wiring) : wiring_(wiring) {}
    bool decide(Email::Deliverable const& message, Mta* from, Ip* to) override;
    MtaIp::Next next(MtaIp* route, Pipe* pipe) override;

private:
    WiredRegistries* wiring_;
};

} // namespace Status
