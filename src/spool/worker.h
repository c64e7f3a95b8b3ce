#pragma once
// One "spoolworker" thread: takes every task of the pool's run list at once and runs
// them one after the other.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Spool {

class Task;

class Worker {
public:
    class Handler {
    public:
        // worker thread, after the task ran
        virtual void onFinished(Task* task) = 0;

    protected:
        ~Handler() = default;
    };

    // starts the thread; the pool's condition, lock, running flag and run list
    Worker(Handler* handler, std::condition_variable& condition, std::mutex& lock, bool& running,
           std::vector<Task*>& tasks);
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;
    // joins the thread (the pool clears the running flag first)
    virtual ~Worker();

    void join();

private:
    void run();

    Handler* handler_;
    std::condition_variable& condition_;
    std::mutex& lock_;
    bool& running_;
    std::vector<Task*>& tasks_;
    std::thread thread_;
};

} // namespace Spool
