#pragma once
// Nodes that live monitors can watch, and the one-second ticker that reports each
// ended second of a watched node to its monitors.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>
#include "base/event/watchable.h"
#include "base/event/watchers.h"
#include "status/core/clock.h"
#include "status/core/tag.h"
#include "status/core/watcher.h"

namespace Web {
class Monitor;
}

namespace Status {

// Reports every ended second once, in order, to its parent. The timer fires at once and
// then every second; seconds that wait are reported one per idle pass of the loop, or
// all in one go once five or more have piled up. Both watchers run at the lowest
// priority, so every other pending event is handled first.
class Ticker : private Tavolen::Event::TimerHandler,
               private Tavolen::Event::IdleHandler,
               private Tavolen::Event::Watchable {
public:
    class Parent {
    public:
        // a second that has ended
        virtual void onTick(int64_t second) = 0;

    protected:
        virtual ~Parent() = default;
    };

    Ticker(Parent* parent, Clock const* clock);
    ~Ticker() override = default;

    // reports the next waiting second; stops the idle watcher when none waits
    void tick();

    // the timer's and the idle watcher's handlers (tests call them directly)
    void onExpired() override;
    void onIdle() override;

    // the next second to report
    int64_t next() const { return next_; }
    // whether seconds are being reported from the idle watcher
    bool waiting() const { return idle_.active(); }
    int timerPriority() const { return timer_.priority(); }
    int idlePriority() const { return idle_.priority(); }

private:
    Tavolen::Event::TimerWatcher timer_;
    Tavolen::Event::IdleWatcher idle_;
    Parent* parent_;
    int64_t next_;
    Clock const* clock_;
};

// Base of every node of the delivery tree that monitors can watch.
//
// Subscribers are not owned: a monitor removes itself when it goes. A node that is
// destroyed forgets its subscribers without telling them, so the owner of a watched
// node keeps it alive while it is watched, or moves its monitors to the node that
// replaces it with transfer().
class Watchable : public Ticker::Parent, public ExtWatcher {
public:
    explicit Watchable(Clock const* clock) : clock_(clock) {}
    Watchable(Watchable const&) = delete;
    Watchable& operator=(Watchable const&) = delete;
    ~Watchable() override;

    // sends the counters of an ended second to every live subscriber
    void onTick(int64_t second) override;

    // to every subscriber: plain ones first, then those of every tag
    void notify(Events::Message const& event) const override;
    // to the plain subscribers and those of the one tag
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    // the first subscriber arrived (true) or the last one left (false; may repeat)
    virtual void onMonitored(bool monitored) { (void)monitored; }

    // the node's current state, to one watcher (for one tag)
    virtual void onConnected(Watcher* watcher) = 0;
    virtual void onConnected(Watcher* watcher, Tag const& tag) = 0;
    // the node's figures of one second, to one watcher; `history` when a monitor replays
    // (then without the current gauges)
    virtual void onOutdated(Watcher* watcher, int64_t second, bool history) = 0;
    virtual void onOutdated(Watcher* watcher, Tag const& tag, int64_t second, bool history) = 0;

    // adds a subscriber of the whole node, or of one tag; the monitor first receives
    // the node's current state
    void subscribe(Web::Monitor* monitor);
    void subscribe(Tag const& tag, Web::Monitor* monitor);
    // removes every subscription of the monitor, plain and per tag
    void unsubscribe(Web::Monitor* monitor);
    // moves every subscriber to another node (without history); nothing for this node
    void transfer(Watchable* other);

    Clock const* clock() const { return clock_; }
    Ticker* ticker() const { return ticker_.get(); }
    std::vector<Web::Monitor*> const& subscribers() const { return subscribers_; }
    std::multimap<Tag, Web::Monitor*> const& tagSubscribers() const { return tagSubscribers_; }

private:
    void started();
    void stopped();

    Clock const* clock_;
    std::multimap<Tag, Web::Monitor*> tagSubscribers_;
    std::vector<Web::Monitor*> subscribers_;
    std::unique_ptr<Ticker> ticker_;
};

// The plain subscribers of a node for one tick: passes an event to each that is not
// replaying history.
class ActiveMonitors : public Watcher {
public:
    explicit ActiveMonitors(std::vector<Web::Monitor*> const* subscribers) : subscribers_(subscribers) {}
    void notify(Events::Message const& event) const override;

private:
    std::vector<Web::Monitor*> const* subscribers_;
};

// The subscribers of one tag of a node for one tick, likewise.
class TagMonitors : public Watcher {
public:
    using Range = std::pair<std::multimap<Tag, Web::Monitor*>::const_iterator,
                            std::multimap<Tag, Web::Monitor*>::const_iterator>;
    explicit TagMonitors(Range range) : range_(range) {}
    void notify(Events::Message const& event) const override;

private:
    Range range_;
};

} // namespace Status
