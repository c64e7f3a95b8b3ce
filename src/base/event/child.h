#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include "base/event/watchers.h"

namespace Tavolen::Event {

class ChildLoop;

class ChildHandler : public Handler {
public:
    // pid: the exited child; status: its wait status as the system reports it
    virtual void onChildStatusChange(int pid, int status) { (void)pid, (void)status; }
};

// Watches one child process (or every child, with process id 0) for its exit,
// either on the main loop or through a ChildLoop on another thread.
class ChildWatcher : private ChildHandler {
public:
    // what runs the watching; destroying it ends the watching
    class Implementation {
    public:
        virtual ~Implementation() = default;
    };

    ChildWatcher(int pid, ChildHandler* handler) : pid_(pid), handler_(handler) {}
    ChildWatcher(ChildWatcher const&) = delete;
    ChildWatcher& operator=(ChildWatcher const&) = delete;
    virtual ~ChildWatcher() = default;

    // watches on the main loop; only on the main loop's thread
    void start(MainLoop* loop);
    // watches through the child loop (ChildLoop::add registers and calls it)
    void start(ChildLoop* loop);

    int pid() const { return pid_; }
    void onChildStatusChange(int pid, int status) override;

private:
    std::unique_ptr<Implementation> implementation_;
    int pid_;
    ChildHandler* handler_;
};

// Watching on the main loop with libev's child watcher (exits only).
class MainChildWatcher : private Watcher<ev_child>, public ChildWatcher::Implementation {
public:
    MainChildWatcher(ev_loop* loop, ChildWatcher* watcher);
    ~MainChildWatcher() override = default;

    static void callback(ev_loop* loop, ev_child* watcher, int events);
};

// Watching through a child loop: registered there, removed at destruction.
class LoopChildWatcher : public ChildWatcher::Implementation, public ChildHandler {
public:
    LoopChildWatcher(ChildLoop* loop, ChildWatcher* watcher) : loop_(loop), watcher_(watcher) {}
    ~LoopChildWatcher() override;

private:
    ChildLoop* loop_;
    ChildWatcher* watcher_;
};

// A thread loop that receives every child exit from the main loop and hands it
// to the child watchers registered with it, on its own thread. Build it before
// the main loop runs, destroy it after the main loop has returned.
class ChildLoop : public ThreadLoop, private ChildHandler, private SyncHandler {
public:
    ChildLoop(MainLoop* main, unsigned int flags = 0);
    ~ChildLoop() override;

    // registers the watcher and starts it on this loop; on this loop's thread
    void add(ChildWatcher* watcher);
    // deregisters the watcher; nothing happens when it is not registered
    void remove(ChildWatcher* watcher);

private:
    using Entry = std::pair<int, ChildWatcher*>;

    void onChildStatusChange(int pid, int status) override;
    void onSynchronize() override;
    void notify(ChildWatcher* watcher, int pid, int status);

    MainLoop* main_;
    ChildWatcher watcher_;
    SyncWatcher wakeup_;
    std::vector<std::pair<int, int>> exits_;
    std::mutex lock_;
    std::set<Entry> watchers_;
    std::set<Entry>::iterator next_;
};

} // namespace Tavolen::Event
