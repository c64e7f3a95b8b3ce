/*
 * Carries tasks from the directory thread to the workers and back. add() queues a task, a worker
 * takes it and calls onFinished() on its own thread, and the wake-up leads to onSynchronize(),
 * where the handler sees the task before it is deleted. The run list and the finished list have
 * separate locks, so handing a task back does not contend with add().
 */
#include "spool/threadpool.h"
#include <algorithm>
#include "spool/task.h"

namespace Spool {

Threadpool::Threadpool(Handler* handler, Tavolen::Event::Loop* loop)
    : handler_(handler), loop_(loop), wakeup_(loop, this) {}

Threadpool::~Threadpool() {
    {
        std::lock_guard<std::mutex> guard(runLock_);
        running_ = false;
    }
    condition_.notify_all();
    // Destroying the workers joins them, so the lists can then be read without their locks.
    workers_.clear();
    wakeup_.stop();
    for (Task* task : run_) delete task;
    for (Task* task : finished_) delete task;
}

void Threadpool::start(uint64_t count) {
    for (uint64_t i = 0; i < std::max<uint64_t>(1, count); ++i)
        workers_.push_back(std::make_unique<Worker>(this, condition_, runLock_, running_, run_));
}

void Threadpool::add(Task* task) {
    {
        std::lock_guard<std::mutex> guard(runLock_);
        run_.push_back(task);
    }
    condition_.notify_one();
}

void Threadpool::stop() {
    {
        std::lock_guard<std::mutex> guard(runLock_);
        running_ = false;
    }
    condition_.notify_all();
    // each worker runs what it has taken (and what is left in the run list) first
    for (auto& worker : workers_) worker->join();
    // Emptied before the wake-up, because onSynchronize() stops the watcher only when no workers
    // are left.
    workers_.clear();
    wakeup_.synchronize();
}

void Threadpool::onFinished(Task* task) {
    {
        std::lock_guard<std::mutex> guard(finishedLock_);
        finished_.push_back(task);
    }
    wakeup_.synchronize();
}

void Threadpool::onSynchronize() {
    std::vector<Task*> finished;
    {
        std::lock_guard<std::mutex> guard(finishedLock_);
        finished.swap(finished_);
    }
    for (Task* task : finished) {
        handler_->onFinished(task);
        delete task;
    }
    if (workers_.empty()) wakeup_.stop();
}

} // namespace Spool
