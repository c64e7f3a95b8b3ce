#include "status/scoredroute.h"
#include <vector>
#include "status/decisionsides.h"
#include "status/nextdelivery.h"
#include "status/processor.h"
#include "status/treenode.h"
#include "status/treeroute.h"

namespace Status {

bool ScoredRoute::decide(Email::Deliverable const& message, Mta* from, Ip* to) {
    if (!message.message()) return false;
    DecisionSides sides(wiring_);
    return Processor(&sides, message, Greylisted(from, to)).successful();
}

MtaIp::Next ScoredRoute::next(MtaIp* route, Pipe* pipe) {
    auto* wired = dynamic_cast<TreeRoute*>(route);
    if (!wired || !pipe) return MtaIp::Next();
    DecisionSides sides(wiring_);
    std::vector<DecisionNode*> nodes;
    nodes.reserve(route->nodes().size());
    for (MtaIp::Node* node : route->nodes())
        if (auto* tree = dynamic_cast<TreeNode*>(node)) nodes.push_back(sides.node(tree));
    return NextDelivery(&sides, sides.route(wired), nodes, pipe).next();
}

} // namespace Status
