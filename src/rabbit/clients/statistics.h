#pragma once
// The messages waiting in the outbox's delay queues, by the second at which each is
// due back in the outbox, for the next 1024 seconds: in total, per recipient domain
// and per tag. Producers hand records in from any thread; the "rabbit-statistics"
// thread counts them and, while somebody watches, sends the picture once a second.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/names/hostname.h"
#include "events/message.h"
#include "rabbit/common/interfaces.h"
#include "rabbit/common/watchers.h"
#include "status/core/tag.h"

namespace Rabbit {

class Outboxes;

// A count per second over the current second and the 1024 after it: a message put
// into the longest delay queue is due 1024 seconds ahead and must not land in the
// current second's slot.
class Counter {
public:
    static constexpr int64_t slots = 1025;

    // the clock is the loop's cached time; without a loop the times are given
    explicit Counter(Tavolen::Event::Loop const* loop);
    Counter(Tavolen::Event::Loop const* loop, int64_t now);
    virtual ~Counter() = default;

    // brings the ring forward to the second
    void update(int64_t now) const;
    // counts one message due in the second (not when that second is past)
    void increment(int64_t second);
    void increment(int64_t second, int64_t now);
    // the count of the second (0 outside the ring)
    int64_t at(int64_t second) const;
    int64_t total() const;
    int64_t total(int64_t now) const;
    // the earliest second covered
    int64_t time() const { return time_; }
    int64_t now() const;

private:
    Tavolen::Event::Loop const* loop_;
    mutable int64_t time_;
    mutable std::vector<int64_t> slots_;
    mutable int64_t total_ = 0;
};

struct HostnameLess {
    bool operator()(Tavolen::Dns::Hostname const& a, Tavolen::Dns::Hostname const& b) const { return a < b; }
};

class Statistics : public Tavolen::Event::SyncHandler, public Tavolen::Event::TimerHandler, public Watchable {
public:
    struct Info {
        Tavolen::Dns::Hostname domain;
        Status::Tags tags;
        double time;
    };
    using Domains = std::map<Tavolen::Dns::Hostname, Counter, HostnameLess>;
    using Tags = std::map<Status::Tag, Counter>;

    // starts the "rabbit-statistics" thread
    Statistics(Outboxes const& outboxes, Watchers& watchers);
    Statistics(Statistics const&) = delete;
    Statistics& operator=(Statistics const&) = delete;
    ~Statistics() override;

    // any thread: one message due back in the outbox at the time (seconds since the
    // epoch, by the realtime clock)
    void add(Tavolen::Dns::Hostname const& domain, Status::Tags const& tags, double time);

    Outboxes const& outboxes() const { return outboxes_; }

private:
    void run();
    void onSynchronize() override;
    void onExpired() override;
    void onOutdated(Watchers& watchers) override;

    Tavolen::Event::ThreadLoop loop_;
    Counter totals_;
    Domains domains_;
    Tags tags_;
    Outboxes const& outboxes_;
    std::mutex mutex_;
    std::thread thread_;
    Tavolen::Event::SyncWatcher wakeup_;
    Tavolen::Event::TimerWatcher cleanup_;
    std::vector<Info> pending_;
    bool stopping_ = false;
    Monitor monitor_;
};

} // namespace Rabbit

namespace Events {

// "rabbit-statistics": "totals" (1024 counts from the current second on), "domains"
// and "tags" (non-zero totals only)
class Statistics : public Message {
public:
    Statistics(Rabbit::Counter const& totals, Rabbit::Statistics::Domains const& domains,
               Rabbit::Statistics::Tags const& tags);
};

} // namespace Events
