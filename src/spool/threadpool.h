#pragma once
// The worker threads of the pickup directory: tasks go in through a guarded run list
// and a condition variable, finished tasks come back to the directory thread through a
// guarded list and a wake-up of its loop, where they are destroyed.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "base/event/watchers.h"
#include "spool/worker.h"

namespace Spool {

class Task;

class Threadpool : public Tavolen::Event::SyncHandler, public Worker::Handler {
public:
    class Handler {
    public:
        // directory thread, before the task is destroyed
        virtual void onFinished(Task* task) = 0;

    protected:
        ~Handler() = default;
    };

    // the wake-up is started on the loop; no workers yet
    Threadpool(Handler* handler, Tavolen::Event::Loop* loop);
    Threadpool(Threadpool const&) = delete;
    Threadpool& operator=(Threadpool const&) = delete;
    // stops the workers when they still run; tasks never handed back are destroyed
    virtual ~Threadpool();

    // starts the number of workers (at least one)
    void start(uint64_t count);
    // any thread: a task for the workers (ownership passes)
    void add(Task* task);
    // directory thread: clears the running flag, lets the workers run what they hold,
    // joins them and wakes the loop for the finished tasks
    void stop();

    bool running() const { return !workers_.empty(); }

    void onSynchronize() override;
    void onFinished(Task* task) override;

private:
    Handler* handler_;
    Tavolen::Event::Loop* loop_;
    Tavolen::Event::SyncWatcher wakeup_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex finishedLock_;
    std::vector<Task*> finished_;
    std::mutex runLock_;
    std::vector<Task*> run_;
    bool running_ = true;
    std::condition_variable condition_;
};

} // namespace Spool
