/*
 * Runs tasks in rounds on one thread: wait for work or the end, take the whole run list, start the
 * batch, then finish its tasks in order and hand them back.
 */
#include "spool/worker.h"
#include "base/toolbox/threadproperties.h"
#include "spool/task.h"

namespace Spool {

Worker::Worker(Handler* handler, std::condition_variable& condition, std::mutex& lock, bool& running,
               std::vector<Task*>& tasks)
    : handler_(handler), condition_(condition), lock_(lock), running_(running), tasks_(tasks) {
    // Started last, when the references that run() uses are bound.
    thread_ = std::thread([this] { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("spoolworker");
}

Worker::~Worker() { join(); }

void Worker::join() {
    if (thread_.joinable()) thread_.join();
}

void Worker::run() {
    for (;;) {
        std::vector<Task*> taken;
        bool running;
        {
            std::unique_lock<std::mutex> guard(lock_);
            condition_.wait(guard, [this] { return !running_ || !tasks_.empty(); });
            taken.swap(tasks_);
            // Copied under the lock that covers the swap, so a final batch still runs before the
            // thread returns.
            running = running_;
        }
        // the batch's documents are published first, their answers awaited afterwards
        for (Task* task : taken) task->start();
        for (Task* task : taken) {
            task->finish();
            // The handler may delete the task from here on.
            handler_->onFinished(task);
        }
        if (!running) return;
    }
}

} // namespace Spool
