#pragma once
// The route decisions of the wired tree: a queued message goes through
// `Status::Processor` (park, fail or defer without an attempt, or reuse, open or queue
// behind the best-scored connection), an idle slot asks `Status::NextDelivery` for its
// next message. Both meet the tree through `DecisionSides`, made for the one call.
// Main loop only.
#include <vector>
#include "status/decision/routechooser.h"

namespace Status {

class DecisionNode;
class WiredRegistries;

class ScoredRoute : public RouteChooser {
public:
    explicit ScoredRoute(WiredRegistries* wiring) : wiring_(wiring) {}
    // `from` and `to` are the addresses of the message's greylisting record (each may be
    // null); true when the message leaves its queue
    bool decide(Email::Deliverable const& message, Mta* from, Ip* to) override;
    MtaIp::Next next(MtaIp* route, Pipe* pipe) override;

private:
    WiredRegistries* wiring_;
    // the nodes of the route being chosen for, kept for the next call (a route's
    // nodes are few)
    std::vector<DecisionNode*> nodes_;
    bool choosing_ = false;
};

} // namespace Status
