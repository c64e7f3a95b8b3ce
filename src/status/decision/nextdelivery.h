#pragma once
// The next message for a connection of a route that has just become idle. Unless the
// route is paused (its sending address and pool counted), the route's nodes are
// visited in list order, each with the route's next attempt time for it; a node whose
// time is later than that of a message already found is passed over, and so is a node
// whose own pauses hold it. Each node's own queue is tried first; while nothing has
// come from a node's own queue, the queue of its pool node; while nothing has come
// from a pool node either, the domain group's fractured queue (the parts that may
// leave from the route's sending IP). A later find replaces the one held, which goes
// back to its recipient domain. A queue gives the first message, front to back, that
// was not tried over the route's pair of addresses yet, whose greylisting preference
// does not point elsewhere, and that the connection may carry.
// Main loop only; one search per idle report, on the stack.
#include <vector>
#include "email/message/deliverable.h"
#include "status/decision/decisionowners.h"
#include "status/route/mtaip.h"

namespace Status {

class FracturedQueue;
class Pipe;
class Queue;

class NextDelivery {
public:
    NextDelivery(DecisionTree* tree, DecisionRoute const* route, std::vector<DecisionNode*> const& nodes,
                 Pipe const* connection);
    NextDelivery(NextDelivery const&) = delete;
    NextDelivery& operator=(NextDelivery const&) = delete;
    virtual ~NextDelivery() = default;

    // one queue's try for the node, with the route's next attempt time for it
    bool check(DecisionNode* node, Queue& queue, double time);
    bool check(DecisionNode* node, FracturedQueue& queue, double time);

    // the answer as the route takes it: the message with its tags, the time to send it
    // (0 given as the current time) and whether a queue held messages
    MtaIp::Next next() const;

    // the message taken out (empty: none)
    Email::Deliverable deliverable;
    // the route's next attempt time for the node it came from (0: now)
    double time = 0;
    // a queue that was looked at held messages in memory
    bool candidates = false;

private:
    // whether the connection may carry the message for the node
    bool carries(DecisionNode* node, Email::Deliverable const& message) const;
    // the node's capacity leaves the connection idle long enough for the time
    bool waits(DecisionNode* node, double time) const;
    void hold(Email::Deliverable&& found, double time);

    DecisionTree* tree_;
    DecisionRoute const* route_;
    Pipe const* connection_;
};

} // namespace Status
