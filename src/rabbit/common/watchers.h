#pragma once
// The status events of the broker clients: every client's monitor asks it once a
// second for its state while somebody watches, the events cross to the main loop
// through one queue and reach every registered watcher there.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include "base/event/watchers.h"
#include "rabbit/common/interfaces.h"

namespace Rabbit {

class Watchers : private Tavolen::Event::SyncHandler {
public:
    // the wake-up runs on the given loop: the main loop
    explicit Watchers(Tavolen::Event::Loop* loop);
    Watchers(Watchers const&) = delete;
    Watchers& operator=(Watchers const&) = delete;
    virtual ~Watchers();

    // main thread only. A watcher added twice gets every event twice; removing it
    // takes away all of its registrations.
    void add(Watcher* watcher);
    void remove(Watcher* watcher);

    // the number of registrations, from any thread: building events is worth it only
    // when it is not 0
    size_t count() const { return count_.load(std::memory_order_relaxed); }

    // queues an event from any thread; it reaches the watchers on the main loop
    void append(std::shared_ptr<Events::Message const> event);

private:
    void onSynchronize() override;

    std::vector<Watcher*> watchers_;
    std::atomic<size_t> count_{0};
    std::mutex lock_;
    std::vector<std::shared_ptr<Events::Message const>> events_;
    Tavolen::Event::SyncWatcher wakeup_;
};

// The once-a-second timer of one watchable client, on the client's loop. It does not
// keep the loop running; its first expiry comes at once.
class Monitor : private Tavolen::Event::TimerHandler {
public:
    Monitor(Watchable* watchable, Watchers& watchers, Tavolen::Event::Loop* loop);
    Monitor(Monitor const&) = delete;
    Monitor& operator=(Monitor const&) = delete;
    virtual ~Monitor();

private:
    void onExpired() override;

    Watchable* watchable_;
    Watchers& watchers_;
    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace Rabbit
