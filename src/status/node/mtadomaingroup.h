#pragma once
// The node of one sending address towards one domain group. Every message that leaves
// from that address for that group waits in the node's queue, goes over one of the
// node's routes (the address towards one remote IP of the group), and counts against
// the capacity the node composes for the pair: rules, the capacity schedule and a
// flood reduction in force. Flood answers pause the queue and then reduce the
// capacity for a while; deliveries after the pause end the slowdown early.
//
// Main loop only, except the capacity values, which the connection slots read on
// their worker threads value by value (each value is an atomic). The capacity and the
// slot count live in a small shared part (`slots()`) that outlives the node while
// slots still exist, so a slot never reads a node that is gone.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include "base/event/watchers.h"
#include "capacity/settings.h"
#include "rabbit/common/interfaces.h"
#include "status/core/counter.h"
#include "status/core/errors.h"
#include "status/mtas/mtatree.h"
#include "status/node/nodeowners.h"
#include "status/queue/overflow.h"
#include "status/core/paused.h"
#include "status/route/pipeowners.h"
#include "status/queue/queue.h"
#include "status/node/reduced.h"
#include "status/node/schedule.h"
#include "status/node/sender.h"
#include "status/core/tag.h"
#include "status/core/totals.h"
#include "status/core/watchable.h"

namespace Database {
class Saver;
}

namespace Status {

class FanRoot;
class MtaDomainGroup;

// The routes of a node as one watcher: events go to every route's monitors, in route
// order; watched when any route is.
class NodeRoutes : public ExtWatcher {
public:
    explicit NodeRoutes(std::multimap<int, NodeRoute*> const* routes) : routes_(routes) {}
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    std::multimap<int, NodeRoute*> const* routes_;
};

// Where the node's own state events go: the root's monitors first, then the node, its
// sending address's pool, the sending address, the pool's node for the group, the
// domain group and every route (a relative that does not exist is left out). Nobody
// watches while the group has no member domain, nor, counting tag monitors, while no
// monitor is connected anywhere (the root's count: the cheap questions come first).
// Made on the stack for one event; owns nothing.
class MtaDomainWatchers : public ExtWatcher {
public:
    explicit MtaDomainWatchers(MtaDomainGroup const* node);
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

private:
    MtaDomainGroup const* node_;
    FanRoot const* root_;
    std::array<ExtWatcher const*, 6> relatives_{};
};

// The figures of one node for one second (of one tag when given): the forced errors and
// greylistings of the node, each route's figures as a row (listed under "ips" by remote
// IP, in route order) added to the total, and, unless `history`, the messages in the
// node's queues and parked. Built for one "counters" event.
class MtaDomainCounters : public Counters {
public:
    MtaDomainCounters(MtaDomainGroup const* node, std::int64_t second, bool history, Tag const* tag = nullptr);
    void ips(Visitor const& visitor) const override;

    std::vector<std::pair<NodeRoute const*, Totals>> rows;
};

// The part of a node that connection slots hold: the live capacity, the slot count and
// the way to the node's flood reduction. It belongs to the node, and to the slots while
// there are any: when the node goes first it stays (without its node) until the last
// slot has counted itself out.
class NodeSlots : public PipeNode {
public:
    Capacity::Setting const& capacity() const override { return setting; }
    void pipes(int delta) override;
    // passed to the node; ignored once the node is gone
    void reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) override;

    std::uint64_t count() const { return count_; }
    bool orphaned() const { return node_ == nullptr; }

    Capacity::Setting setting;

private:
    friend class MtaDomainGroup;
    explicit NodeSlots(MtaDomainGroup* node) : node_(node) {}
    // the node goes: frees itself when no slot exists, else at the last slot's end
    void orphan();

    MtaDomainGroup* node_;
    std::uint64_t count_ = 0;
};

// A tag's parking queue; what comes back from it is filed again by the tree, so the
// queue may move to another node.
struct Parking {
    class Refiler : public Rabbit::Handler {
    public:
        explicit Refiler(QueueTree* tree) : tree_(tree) {}
        void onReceived(Rabbit::Connection* connection, std::shared_ptr<Email::Message> const& message) override;

    private:
        QueueTree* tree_;
    };
    // the handler first: it outlives its queue
    std::unique_ptr<Refiler> refiler;
    std::unique_ptr<Overflow> queue;
};

class MtaDomainGroup : public Watchable,
                       public Sender,
                       public Tavolen::Event::TimerHandler,
                       public Queue::Handler,
                       public ScheduleOwner,
                       public PipeNode,
                       public MtaNode {
public:
    MtaDomainGroup(NodeTree* root, NodeSender* mta, NodeGroup* domaingroup);
    MtaDomainGroup(MtaDomainGroup const&) = delete;
    MtaDomainGroup& operator=(MtaDomainGroup const&) = delete;
    // leaves the group and every route; open slots keep the shared part
    ~MtaDomainGroup() override;

    // MtaNode: the node's own monitors
    ExtWatcher const* watchers() const override { return this; }
    // Sender: what the routes read
    Capacity::Setting const& capacity() const override { return slots_->setting; }
    double lastConnect() const override;
    double lastAttempt() const override;
    bool mayConnect() const override;
    std::uint64_t bytes() const override;

    // PipeNode, for slots that hold the node itself (new slots should get `slots()`)
    void pipes(int delta) override { slots_->pipes(delta); }
    // a reply matched flood response `id`
    void reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) override;
    // what connection slots should hold
    NodeSlots* slots() const { return slots_; }

    // queue handler
    void onStopped(Queue* queue) override;
    void onOverflow(Queue* queue) override;
    void onFlushed(Queue* queue) override;

    // messages and queue
    void add(Email::Deliverable const& message);
    void runqueue();
    void reschedule();
    void release(bool flush) override;
    void release(Tag const& tag) override;
    void transfer(MtaDomainGroup* target);

    // counts
    std::uint64_t parked() const;
    std::uint64_t parked(std::function<void(Tag const&, std::uint64_t)> const& function) const;
    std::uint64_t parked(Tag const& tag) const;
    std::uint64_t inmemory() const;
    std::uint64_t inmemory(std::function<void(Tag const&, unsigned long)> const& function) const;
    std::uint64_t inmemory(Tag const& tag) const;
    std::uint64_t attempts() const;
    std::uint64_t connections() const;
    std::uint64_t idle() const;
    std::uint64_t connecting() const;
    std::uint64_t assigned() const;

    // routes and state
    int priority() const { return best_; }
    int priority(NodeRoute const* route) const;
    bool active(Tavolen::Dns::IpAddress const& address) const;
    bool offline(bool deep) const;
    bool warning() const { return offline(false); }
    void blocked(NodeRoute const* route);
    void unblocked(NodeRoute const* route);
    bool paused(bool deep) const;
    bool paused(Tag const& tag, bool deep) const;
    // where the route decision parks a message with these tags; null: nowhere
    Overflow* parking(Tags const& tags);
    Overflow* parking(Tag const& tag);
    bool used() const override;
    // drops the per-tag counts of silent tags
    void cleanup() override;

    // ScheduleOwner
    Tavolen::Dns::IpAddress const& from() const override;
    Local::Domains const& names() const override;
    std::string name() const override;
    NodeSender* mta() const { return mta_; }
    NodeGroup* domaingroup() const { return group_; }
    std::int32_t pool() const;
    NodePool* pooldomaingroup() const;

    // configuration
    void refresh(Capacity::Settings const& settings) override;
    void refresh(Local::Pauses const& pauses) override;
    void refresh(Local::Errors const& errors) override;
    bool assign(Capacity::Settings const& settings);

    // flood reduction
    void install(Reduced const& reduced);
    void delivered(std::uint64_t count);
    void revive();
    bool timeout(double seconds);
    void onExpired() override;

    // the periodic save: the schedule's state, once
    void save(Database::Saver* saver) { schedule_.save(saver); }
    void save(StateSink* sink) { schedule_.save(sink); }
    // the sending address's save: the hits of the node's blocks, and the schedule's
    // state when the saver also takes states (a StateSink)
    void save(MtaSaver* saver) override;

    // monitoring: the node names itself in its events ("from", "mta": the sending
    // address; "to", "domain": the group, null without a name); an address the system
    // cannot print throws std::runtime_error
    void describe(Events::Message& event) const;
    // the node's own state (a reduction in force, pauses, blocks, offline), of one tag,
    // then with `routes` every route's catch-up
    void catchup(Watcher* watcher, bool routes) const;
    void catchup(Watcher* watcher, Tag const& tag, bool routes) const;
    // a new monitor: per route its "ip" event, its catch-up and its remote IP's, or
    // "issue" "noip" without routes; "capacity"; the node's own state; the group's, the
    // sending address's and the root's catch-ups
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, std::int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, std::int64_t second, bool history) override;

    Queue& queue() { return queue_; }
    Queue const& queue() const { return queue_; }
    Reduced const& reduced() const { return reduced_; }
    Schedule const& schedule() const { return schedule_; }
    Paused const& pauses() const { return pauses_; }
    Errors const& errors() const { return errors_; }
    std::multimap<int, NodeRoute*> const& routes() const { return routes_; }
    bool isoffline() const { return isoffline_; }
    // when the reduction timer fires (clock time); 0 while it is not armed
    double due() const { return due_; }
    std::map<Tag, Parking> const& temporaries() const { return temporaries_; }
    TaggedCounter& counter(int index) { return index == 0 ? first_ : second_; }
    TaggedCounter const& counter(int index) const { return index == 0 ? first_ : second_; }
    NodeTree* tree() const { return root_; }
    // the routes as one watcher
    ExtWatcher const* routeWatchers() const { return &routeWatchers_; }
    // when the node may try again once every route is offline (0: no wait known)
    double until() const;

private:
    double now() const;
    Capacity::Settings const& settings() const { return root_->capacities(); }
    Paused select(Local::Pauses const& pauses) const;
    Errors collect(Local::Errors const& errors) const;
    // the queue limit for the node's capacity
    std::uint64_t limit() const;
    // whether the node's own pauses hold it
    bool held() const { return pauses_.stops(); }
    // builds the event and sends it to the node's watchers and those of the levels
    // above it, when anybody watches; an event that cannot be built is skipped
    template <typename Make>
    void broadcast(Make const& make) const;
    void connect(Watcher* watcher, Tag const* tag);
    void own(Watcher* watcher, Tag const* tag, bool routes) const;
    Events::Message capacityEvent() const;
    void probe();

    NodeTree* root_;
    NodeSender* mta_;
    NodeGroup* group_;
    Schedule schedule_;
    Paused pauses_;
    Errors errors_;
    std::multimap<int, NodeRoute*> routes_;
    NodeRoutes routeWatchers_{&routes_};
    Queue queue_;
    NodeSlots* slots_;
    std::map<Tag, Parking> temporaries_;
    Reduced reduced_;
    bool isoffline_ = false;
    TaggedCounter first_;
    TaggedCounter second_;
    Tavolen::Event::TimerWatcher timer_;
    double due_ = 0.0;
    int best_;
};

} // namespace Status
