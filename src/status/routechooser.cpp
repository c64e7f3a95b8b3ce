#include "status/routechooser.h"
#include <vector>
#include "email/message.h"
#include "status/mta.h"
#include "status/pipe.h"
#include "status/pipeowners.h"
#include "status/treegroup.h"
#include "status/treenode.h"
#include "status/treeroute.h"
#include "status/treesenders.h"
#include "status/wiredregistries.h"

namespace Status {

bool FirstRoute::decide(Email::Deliverable const& message, Mta* from, Ip* to) {
    PipeDomain* domain = PipeDomain::of(message);
    TreeGroup* group = domain ? wiring_->group(domain->domaingroup()) : nullptr;
    TreeSenders* senders = wiring_->senderstree();
    if (!group || !senders || !message.message()) return false;
    std::vector<Mta*> candidates;
    if (from) {
        candidates.push_back(from);
    } else {
        senders->mtas()([&](Mta& mta) { candidates.push_back(&mta); });
    }
    Tags tags = Tags::of(message->document());
    for (Mta* mta : candidates) {
        if (mta->paused() || !mta->usable(*message, true)) continue;
        auto* node = dynamic_cast<TreeNode*>(mta->domaingroup(&group->group(), true));
        if (!node || node->MtaDomainGroup::paused(true)) continue;
        Capacity::Setting const& setting = node->capacity();
        for (auto const& [preference, entry] : node->routes()) {
            auto* route = dynamic_cast<TreeRoute*>(mta->route(entry->to()));
            if (!route || (to && route->ip() != to)) continue;
            if (route->paused(true) || route->offline(setting.connection)) continue;
            double when = route->nextAttempt(*node);
            for (Pipe* pipe : route->pipes().pipes()) {
                if (pipe->state() != Pipe::IDLING || pipe->waiting() != 0) continue;
                if (!pipe->usable(message, setting.connection, false)) continue;
                return route->reuse(pipe, message, tags, when);
            }
            if (route->mayConnect(setting) && node->mayConnect())
                return route->connect(node, message, tags, route->nextConnect(*node));
        }
    }
    return false;
}

MtaIp::Next FirstRoute::next(MtaIp* route, Pipe* pipe) {
    MtaIp::Next next;
    for (MtaIp::Node* entry : std::vector<MtaIp::Node*>(route->nodes())) {
        auto* node = dynamic_cast<TreeNode*>(entry);
        if (!node || node->MtaDomainGroup::paused(false)) continue;
        Capacity::Setting const& setting = node->capacity();
        double when = route->nextAttempt(*node);
        if (when > pipe->deadline()) continue;
        auto carries = [&](Email::Deliverable const& parcel) {
            return route->usable(parcel, true) && pipe->usable(parcel, setting.connection, false);
        };
        if (node->queue().size() != 0 || !node->wired()->group().queue().empty(route->from())) next.seen = true;
        Email::Deliverable parcel = node->queue().extract_one(carries);
        if (!parcel) parcel = node->wired()->group().queue().extract_one(route->from(), carries);
        if (!parcel) continue;
        next.tags = Tags::of(parcel->document());
        next.parcel = std::move(parcel);
        next.when = when;
        return next;
    }
    return next;
}

} // namespace Status
