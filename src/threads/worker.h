#pragma once
// A job for an SMTP worker thread: `process` runs on the worker's loop with its
// context. The context never owns, copies or deletes a job; each kind of job decides
// in `process` what becomes of itself.
#include <functional>
#include <utility>

namespace Threads {

class Context;

class Worker {
public:
    virtual ~Worker() = default;
    virtual void process(Context* context) = 0;
};

// A function that runs exactly once, on the worker, when the job is destroyed
// (`process` destroys it). A function job that never reaches a worker still runs
// its function when it is deleted.
class Function : public Worker {
public:
    explicit Function(std::function<void()> function) : function_(std::move(function)) {}
    ~Function() override {
        if (function_) function_();
    }
    void process(Context* context) override {
        (void)context;
        delete this;
    }

private:
    std::function<void()> function_;
};

} // namespace Threads
