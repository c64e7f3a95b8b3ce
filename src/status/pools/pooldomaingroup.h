#pragma once
// The node of one pool towards one domain group: the queue of the messages that name
// the pool and go to the group, sized by the capacity rules of the pool and the group's
// domains; the pauses and blocks of the pool towards those domains; parking while the
// node or one of a message's tags is paused (the queue's overflow queue doubles as the
// node's parking queue). The pool owns it; the group keeps a link. Main loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include "capacity/settings.h"
#include "email/message/deliverable.h"
#include "status/core/errors.h"
#include "status/mtas/mtatree.h"
#include "status/core/paused.h"
#include "status/queue/queue.h"
#include "status/core/tag.h"
#include "status/core/watchable.h"

namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class Pauses;
} // namespace Local

namespace Status {

class Pool;
class PoolGroup;
class PoolTree;

class PoolDomainGroup : public Watchable, public Queue::Handler {
public:
    // pauses, blocks and capacity from the installed snapshot; links itself to the group
    PoolDomainGroup(PoolTree* tree, Pool* pool, PoolGroup* group);
    // unlinks itself from the group, then drops its parking queues and its queue
    ~PoolDomainGroup() override;

    // queues the message and runs the queue
    void add(Email::Deliverable const& message);
    // runs the queue; with nothing to do there, the group's own queue
    void runqueue();
    // the pool's sending addresses changed: the queue limit follows
    void update(Pool const* pool);
    void refresh(Capacity::Settings const& settings);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);

    // held, node-wide or whole-delivery pauses
    bool paused() const { return held_ || pauses_.stops(); }
    ParkingQueue* parking(Tags const& tags);
    ParkingQueue* parking(Tag const& tag);
    uint64_t parked(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t inmemory(std::function<void(Tag const&, uint64_t)> const& function) const;
    uint64_t parked(Tag const& tag) const;
    uint64_t inmemory(Tag const& tag) const;

    // the existing nodes of the pool's available sending addresses for the group
    uint64_t mtadomaingroups(std::function<void(MtaNode&)> const& function) const;
    void release(bool parking);
    void release(Tag const& tag);
    // hands the queue, monitors and parking queues to another node of the same pool
    void transfer(PoolDomainGroup* target);
    bool used() const;

    // Queue::Handler
    void onStopped(Queue* queue) override;
    void onOverflow(Queue* queue) override;
    void onFlushed(Queue* queue) override;

    // monitoring: the node's pauses and blocks (`deep` changes nothing here)
    void catchup(Watcher* watcher, bool deep) const;
    void catchup(Watcher* watcher, Tag const& tag, bool deep) const;
    // a new monitor: the node's state, its group's, each available sending address's,
    // the root's, then its capacity
    void onConnected(Watcher* watcher) override;
    void onConnected(Watcher* watcher, Tag const& tag) override;
    void onOutdated(Watcher* watcher, int64_t second, bool history) override;
    void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) override;
    ExtWatcher const* watchers() const { return this; }
    // "from", "pool" (the pool id), "to", "domain" (the group's name)
    void describe(Events::Message& event) const;

    // the queue limit for n available sending addresses under a setting
    static uint64_t limit(uint64_t n, Capacity::Setting const& setting);

    Pool* pool() const { return pool_; }
    PoolGroup* group() const { return group_; }
    Paused const& pauses() const { return pauses_; }
    Errors const& errors() const { return errors_; }
    Capacity::Setting const& capacity() const { return capacity_; }
    Queue& queue() { return queue_; }
    Queue const& queue() const { return queue_; }
    std::map<Tag, std::unique_ptr<ParkingQueue>> const& tagQueues() const { return tagQueues_; }

private:
    // the queue's overflow queue as the node's parking queue
    class Parking : public ParkingQueue {
    public:
        Parking(Queue* queue, std::string name) : queue_(queue), name_(std::move(name)) {}
        bool park(std::shared_ptr<Email::Message> const& message) override;
        void flush() override { queue_->flush(); }
        uint64_t size() const override { return queue_->overflow().size(); }
        uint64_t loaded() const override { return queue_->overflow().loaded(); }
        std::string const& name() const override { return name_; }

    private:
        Queue* queue_;
        std::string name_;
    };

    Paused build(Local::Pauses const& pauses) const;
    void extract(Local::Errors const& errors, Errors& into) const;
    // the queue limit from the pool's sending addresses and the capacity
    void resize();

    PoolTree* tree_;
    Pool* pool_;
    PoolGroup* group_;
    Paused pauses_;
    // set by nothing so far; tested like a node-wide pause
    bool held_ = false;
    Errors errors_;
    Capacity::Setting capacity_;
    Queue queue_;
    Parking parking_;
    std::map<Tag, std::unique_ptr<ParkingQueue>> tagQueues_;
};

} // namespace Status
