#include "status/wiring/scoredroute.h"
#include <vector>
#include "status/wiring/decisionsides.h"
#include "status/decision/nextdelivery.h"
#include "status/decision/processor.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"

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
    // the list kept from the last call, unless a call is under way
    std::vector<DecisionNode*> local;
    bool const reuse = !choosing_;
    std::vector<DecisionNode*>& nodes = reuse ? nodes_ : local;
    nodes.clear();
    for (MtaIp::Node* node : route->nodes())
        if (auto* tree = dynamic_cast<TreeNode*>(node)) nodes.push_back(sides.node(tree));
    if (!reuse) return NextDelivery(&sides, sides.route(wired), nodes, pipe).next();
    choosing_ = true;
    struct Done {
        bool& choosing;
        ~Done() { choosing = false; }
    } done{choosing_};
    return NextDelivery(&sides, sides.route(wired), nodes, pipe).next();
}

} // namespace Status
