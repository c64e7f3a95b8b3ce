#pragma once
// Objects that are best deleted on the thread that made most of their memory: the C
// library gives a block back to its own thread's cache without a lock, while one given
// back from another thread takes the lock of the arena it came from, which the thread
// that owns that arena keeps taking for its next blocks. Any thread hands an object
// over; the loop's thread deletes it on its next turn.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "base/event/watchers.h"

namespace Tavolen::Event {

class Loop;

class Disposal : public SyncHandler {
public:
    using Deleter = void (*)(void*);

    // on the loop's thread; the disposal never keeps the loop running
    explicit Disposal(Loop* loop);
    Disposal(Disposal const&) = delete;
    Disposal& operator=(Disposal const&) = delete;
    // on the loop's thread, or on any once closed
    ~Disposal();

    // any thread: the object is the disposal's, deleted on the loop's thread on its next
    // turn; false once closed (the object stays the caller's)
    bool take(void* object, Deleter deleter);

    // the loop's thread, before the loop goes: deletes what waits, and takes nothing more
    void close();

    // the calling thread's disposal (null: none): objects made on it may go there
    static std::shared_ptr<Disposal> const& current();
    static void setCurrent(std::shared_ptr<Disposal> disposal);

private:
    void onSynchronize() override;
    void run(std::vector<std::pair<void*, Deleter>>& objects);

    std::mutex mutex_;
    std::vector<std::pair<void*, Deleter>> waiting_;
    // the loop's thread only: what it deletes now
    std::vector<std::pair<void*, Deleter>> running_;
    std::unique_ptr<SyncWatcher> watcher_;
};

} // namespace Tavolen::Event
