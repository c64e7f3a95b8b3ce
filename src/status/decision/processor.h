#pragma once
// The route decision for one queued message. The whole decision runs in the
// constructor; the queue then asks `successful()` and removes the message exactly when
// it is true. In this order: a parking queue of the root or of the message's domain
// group parks it; a failed DNS answer (or a group without remote IPs) records a result;
// then the message's own sending IPs, or the sending addresses of its pool, are walked
// through their nodes towards the group to every route, and the best route reuses an
// idle connection, opens a new one or queues the message behind a busy one. Without a
// route the message is parked where every address or node in its way is paused for
// it, deferred or failed by a block, failed for a TLS demand that no route meets,
// republished while it has attempts left, or failed with its attempts used up.
// Main loop only; one processor per try, on the stack.
#include <cstdint>
#include <optional>
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"
#include "email/message/ips.h"
#include "result/types.h"
#include "status/decision/decisionowners.h"
#include "status/decision/score.h"
#include "status/core/tag.h"

namespace Status {

class CachedSender;
class Error;
class Ip;
class Mta;
class Overflow;
class ParkingQueue;

// The sending address and remote server IP that a repeated (greylisted) attempt of the
// message must use; either may be unset.
class Greylisted {
public:
    Greylisted() = default;
    Greylisted(std::optional<Tavolen::Dns::IpAddress> mta, std::optional<Tavolen::Dns::IpAddress> ip)
        : mta(std::move(mta)), ip(std::move(ip)) {}
    // from the nodes the queue found (each may be null)
    Greylisted(Mta const* mta, Ip const* ip);
    virtual ~Greylisted() = default;

    std::optional<Tavolen::Dns::IpAddress> mta;
    std::optional<Tavolen::Dns::IpAddress> ip;
};

class Processor {
public:
    Processor(DecisionTree* tree, Email::Deliverable const& deliverable, Greylisted const& greylisted);
    Processor(Processor const&) = delete;
    Processor& operator=(Processor const&) = delete;
    virtual ~Processor() = default;

    // the message has been taken care of: a result handed it over, it was parked, or a
    // connection took it (a parking place or connection set that refused it does not
    // count: the message stays in its queue)
    bool successful() const { return handedOver_ != 0 || taken_; }

    // what the decision saw (for callers and tests)
    std::uint64_t addresses() const { return addresses_; }
    std::uint64_t nodes() const { return nodes_; }
    std::uint64_t candidates() const { return candidates_; }
    std::uint64_t tlsCandidates() const { return tlsCandidates_; }
    std::uint64_t secureCandidates() const { return secureCandidates_; }
    std::uint64_t handedOver() const { return handedOver_; }
    Score const& best() const { return score_; }
    DecisionNode* bestNode() const { return bestNode_; }
    DecisionRoute* bestRoute() const { return bestRoute_; }
    Error const* block() const { return block_; }
    DecisionNode* blockedNode() const { return blockedNode_; }
    // a parking queue was chosen
    bool parking() const { return overflow_ || parkingQueue_; }

    // whether a route's TLS can meet the demand: the capacity's security mode
    // (`Capacity::Security`, 0-4) and the message's demand (`Email::Security`, 0-3);
    // `candidate` is set unless TLS is known to be unavailable on the route
    static bool secure(double now, int mode, MtaIp::Security const& security, Tavolen::Dns::Hostname const& host,
                       int demand, bool& candidate);
    // a node's active block for a message with these tags: its first node-wide block,
    // else the block of the first tag in its table that the message carries
    static Error const* active(Errors const& errors, Tags const& tags);

private:
    double now() const;
    bool checkdns();
    // the message's own sending IPs / the sending addresses of a pool / one node /
    // one route of a node; true when the decision is over
    bool check(Email::Ips const& ips);
    bool check(DecisionPool* pool);
    bool check(DecisionNode* node, Error const* block);
    bool check(DecisionNode* node, CachedSender const& sender, DecisionRoute* route, int preference);
    // a parking queue above the nodes (root, group, pool, pool node, sending address):
    // installed only while no address was examined; true whenever there is one
    bool install(Overflow* overflow);
    bool install(ParkingQueue* queue);
    // a node's parking queue: installed only while no node was examined
    bool installNode(Overflow* overflow);
    bool install(Error const* block, DecisionNode* node);
    void install(Score const& score, DecisionNode* node, DecisionRoute* route);
    void examineAddress();
    void examineNode();
    // a result without an attempt, with the message's sending-address information
    bool report(Result::State state, Result::Internal code, bool fatal);
    void finalize();
    void republish();

    DecisionTree* tree_;
    Email::Deliverable deliverable_;
    Greylisted greylisted_;
    Tags tags_;
    DecisionGroup* group_ = nullptr;
    std::optional<Tavolen::Dns::IpAddress> preferred_;

    std::uint64_t addresses_ = 0;
    std::uint64_t nodes_ = 0;
    std::uint64_t candidates_ = 0;
    std::uint64_t tlsCandidates_ = 0;
    std::uint64_t secureCandidates_ = 0;
    DecisionNode* bestNode_ = nullptr;
    DecisionRoute* bestRoute_ = nullptr;
    Score score_;
    DecisionNode* blockedNode_ = nullptr;
    Error const* block_ = nullptr;
    Overflow* overflow_ = nullptr;
    ParkingQueue* parkingQueue_ = nullptr;
    int level_ = 0;
    bool levelSet_ = false;
    std::uint64_t handedOver_ = 0;
    bool taken_ = false;
};

} // namespace Status
