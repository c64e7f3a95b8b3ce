#include "status/decision/nextdelivery.h"
#include <algorithm>
#include "capacity/settings.h"
#include "email/message/message.h"
#include "status/core/clock.h"
#include "status/queue/fracturedqueue.h"
#include "status/route/pipe.h"
#include "status/route/pipeowners.h"
#include "status/queue/queue.h"
#include "status/core/tag.h"

namespace Status {

namespace {

// the all-zero address stands for "not set"
bool unset(Tavolen::Dns::IpAddress const& address) {
    for (std::size_t i = 0; i < address.size(); ++i)
        if (address.data()[i] != 0) return false;
    return true;
}

} // namespace

NextDelivery::NextDelivery(DecisionTree* tree, DecisionRoute const* route, std::vector<DecisionNode*> const& nodes,
                           Pipe const* connection)
    : tree_(tree), route_(route), connection_(connection) {
    if (route_->paused(true)) return;
    // where finds came from so far: 2 nothing beyond the groups' queues, 1 a pool
    // node's queue, 0 a node's own queue
    int source = 2;
    for (DecisionNode* node : nodes) {
        if (node->paused()) continue;
        double t = route_->nextAttempt(*node);
        if (deliverable && t > time) continue;
        if (check(node, node->queue(), t)) {
            source = 0;
            continue;
        }
        if (source == 0) continue;
        DecisionPoolNode* poolnode = node->pooldomaingroup();
        bool pooled = poolnode && check(node, poolnode->queue(), t);
        if (pooled || source == 1) {
            source = 1;
            continue;
        }
        if (DecisionGroup* group = node->domaingroup()) check(node, group->queue(), t);
    }
}

bool NextDelivery::waits(DecisionNode* node, double t) const {
    double limit = node->capacity().connection.connection_maxidletime.get();
    double now = tree_->clock()->now();
    return !(limit > 0 && t > now && t - now > limit);
}

bool NextDelivery::carries(DecisionNode* node, Email::Deliverable const& message) const {
    Email::Message const& mail = *message;
    Tavolen::Dns::IpAddress const& from = route_->from();
    Tavolen::Dns::IpAddress const& to = route_->to();
    if (mail.results().attempts().contains(from, to)) return false;
    auto const& preferences = mail.preferences();
    auto const& ips = mail.ips();
    if (!unset(preferences.from()) && (ips.empty() || ips.contains(preferences.from())) &&
        tree_->mta(preferences.from()) && preferences.from() != from)
        return false;
    if (!unset(preferences.to()) && preferences.to() != to) {
        DecisionGroup* group = node->domaingroup();
        if (group && group->serves(preferences.to())) return false;
    }
    return connection_->usable(message, node->capacity().connection, true);
}

void NextDelivery::hold(Email::Deliverable&& found, double t) {
    if (deliverable)
        if (PipeDomain* domain = PipeDomain::of(deliverable)) domain->requeue(deliverable.message(), false);
    deliverable = std::move(found);
    time = t;
}

bool NextDelivery::check(DecisionNode* node, Queue& queue, double t) {
    if (queue.size() == 0) return false;
    candidates = true;
    if (!waits(node, t)) return false;
    Email::Deliverable found = queue.extract_one([&](Email::Deliverable const& m) { return carries(node, m); });
    if (!found) return false;
    hold(std::move(found), t);
    return true;
}

bool NextDelivery::check(DecisionNode* node, FracturedQueue& queue, double t) {
    if (queue.empty()) return false;
    candidates = true;
    if (!waits(node, t)) return false;
    Email::Deliverable found =
        queue.extract_one(route_->from(), [&](Email::Deliverable const& m) { return carries(node, m); });
    if (!found) return false;
    hold(std::move(found), t);
    return true;
}

MtaIp::Next NextDelivery::next() const {
    MtaIp::Next next;
    next.seen = candidates;
    if (!deliverable) return next;
    next.parcel = deliverable;
    next.tags = Tags::of(deliverable->document());
    next.when = std::max(time, tree_->clock()->now());
    return next;
}

} // namespace Status
