#pragma once
// The connection slots of one route, in the order they were added. Not owning: a slot
// deletes itself after its closed report, and leaves the set before that (when the
// set closes or drops it, or when the route removes it on its lost report). Answers
// the counting questions of the route, its nodes and the live counters, picks the slot
// for a new message and closes groups of slots. Main loop only.
#include <cstddef>
#include <functional>
#include <vector>

namespace Email {
class Deliverable;
}

namespace Status {

class DomainGroup;
class Pipe;
class Tag;

class Pipes {
public:
    using Callback = std::function<void(Tag const&, std::size_t)>;

    Pipes() = default;
    Pipes(Pipes const&) = delete;
    Pipes& operator=(Pipes const&) = delete;
    virtual ~Pipes() = default;

    void add(Pipe* pipe) { pipes_.push_back(pipe); }
    bool empty() const { return pipes_.empty(); }
    std::size_t size() const { return pipes_.size(); }
    std::vector<Pipe*> const& pipes() const { return pipes_; }

    // created or connecting / idle slots
    std::size_t connecting() const;
    std::size_t idle() const;
    // created or connecting slots that may connect only after t
    std::size_t scheduled(double t) const;
    // the latest connect time among created or connecting slots / the latest start of
    // a delivery among busy slots; 0 when there is none
    double lastScheduledConnect() const;
    double lastScheduledAttempt() const;
    // messages waiting in the slots
    std::size_t queue() const;
    std::size_t queue(Tag const& tag) const;
    std::size_t queue(Callback const& callback) const;
    // one call per tag of every slot (of the kind); the number of slots
    std::size_t connections(Callback const& callback) const;
    std::size_t connecting(Callback const& callback) const;
    std::size_t idle(Callback const& callback) const;
    // slots (of the kind) whose tags hold the tag
    std::size_t connections(Tag const& tag) const;
    std::size_t connecting(Tag const& tag) const;
    std::size_t idle(Tag const& tag) const;

    // appends the message to the waiting queue of the best slot; false without slots.
    // `fill` is the number of messages a slot should carry before the next one gets any
    bool enqueue(Email::Deliverable const& parcel, std::size_t fill);

    // tells the slot to close and removes it
    void close(Pipe* pipe);
    // closes and removes every slot the predicate holds for; the number removed
    std::size_t close(std::function<bool(Pipe const*)> const& predicate);
    std::size_t closeconnecting();
    // every slot that is not busy
    std::size_t closeall();
    // up to n idle slots, the ones whose idle time runs out first
    std::size_t closeidle(std::size_t n);
    // removes, without telling them, the idle slots whose idle time ran out before t
    // (each closes by its own idle time-out)
    std::size_t closeexpired(double t);

    void release();
    void release(Tag const& tag);
    void release(DomainGroup const* group);
    void release(Tag const& tag, DomainGroup const* group);

private:
    std::size_t count(std::function<bool(Pipe const*)> const& predicate) const;
    std::size_t tagged(std::function<bool(Pipe const*)> const& predicate, Tag const& tag) const;
    std::size_t each(std::function<bool(Pipe const*)> const& predicate, Callback const& callback) const;

    std::vector<Pipe*> pipes_;
};

} // namespace Status
