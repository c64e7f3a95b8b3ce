/*
 * Worker side of a store connection: callers add operations under mutex_, and one thread takes
 * them in batches and executes them on the engine. queued_ counts the queued operations plus one
 * for a stop, so both wake the same wait. A worker that could not set its ids, or whose engine
 * threw, goes on taking operations but fails them until the stop comes.
 */
#include "nosql/threadconnection.h"
#include <sys/fsuid.h>
#include <stdexcept>
#include "base/toolbox/threadproperties.h"

namespace Tavolen::NoSql {

ThreadConnectionBase::ThreadConnectionBase(std::string address, std::unique_ptr<MonitorImpl> monitor,
                                           Encoding encoding)
    : QueuedConnection(std::move(monitor), encoding), address_(std::move(address)) {}

ThreadConnectionBase::~ThreadConnectionBase() {
    // only when the worker never started: nothing was queued
    if (thread_.joinable()) stop();
}

void ThreadConnectionBase::stop() {
    // After the join the thread is no longer joinable, so the base destructor's second call does
    // nothing.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++queued_;
    }
    signal_.notify_all();
    thread_.join();
}

void ThreadConnectionBase::add(Operation* operation) {
    // Counted before the worker can see the operation; otherwise its subtraction could come first
    // and take busy_ to -1.
    busy_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(operation);
        ++queued_;
    }
    signal_.notify_all();
}

void ThreadConnectionBase::onReady() { post(nullptr); }

// Null is what onReady() posts, so a missing message becomes an empty text.
void ThreadConnectionBase::onError(char const* message) { post(message ? message : ""); }

// Runs on the worker because Linux keeps these ids per thread; on false, launch() runs failing()
// instead of main().
bool ThreadConnectionBase::prepare() {
    Toolbox::ThreadProperties().setName("nosql");
    if (!ids_) return true;
    auto [user, group] = *ids_;
    // each call answers the previous id; asking again with an invalid id tells whether it took
    setfsuid(user);
    bool userSet = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == user;
    setfsgid(group);
    bool groupSet = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == group;
    if (userSet && groupSet) return true;
    onError(("cannot act as user " + std::to_string(user) + " and group " + std::to_string(group) +
             " on the store's files")
                .c_str());
    return false;
}

std::uint64_t ThreadConnectionBase::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    signal_.wait(lock, [this] { return queued_ != 0; });
    batch_.assign(queue_.begin(), queue_.end());
    queue_.clear();
    // With 3 operations and a stop, 4 - 3 leaves 1. That 1 is never subtracted, so failing() still
    // sees a stop that came with a batch that threw.
    queued_ -= batch_.size();
    return queued_;
}

void ThreadConnectionBase::answered(std::uint64_t slot) {
    if (slot < batch_.size()) batch_[slot] = nullptr;
}

bool ThreadConnectionBase::serve(Engine& engine) {
    for (;;) {
        std::uint64_t remainder = take();
        for (std::size_t i = 0; i < batch_.size(); ++i) batch_[i]->track(this, i);
        // position_ stays at an operation that throws: with 4 operations and a throw in slot 1,
        // one was subtracted here and failBatch() subtracts the other 3.
        for (position_ = 0; position_ < batch_.size(); ++position_) {
            batch_[position_]->execute(&engine);
            busy_.fetch_sub(1, std::memory_order_acq_rel);
        }
        engine.flush();
        batch_.clear();
        if (remainder != 0) return true;
    }
}

void ThreadConnectionBase::broken(std::exception_ptr error) {
    std::string text = "unknown store error";
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        text = e.what();
    } catch (...) {
    }
    onError(text.c_str());
    failBatch();
}

void ThreadConnectionBase::failBatch() {
    std::vector<Operation*> batch;
    // Emptied first, so an answered() call during the loop finds no slot in range.
    batch.swap(batch_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (Operation* operation = batch[i]) {
            operation->track(nullptr, 0);
            operation->fail();
        }
        // those from the one that threw on were never counted as executed
        if (i >= position_) busy_.fetch_sub(1, std::memory_order_acq_rel);
    }
    position_ = 0;
}

void ThreadConnectionBase::failing() {
    for (;;) {
        std::uint64_t remainder = take();
        std::vector<Operation*> batch;
        batch.swap(batch_);
        for (Operation* operation : batch) {
            operation->fail();
            busy_.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (remainder != 0) return;
    }
}

} // namespace Tavolen::NoSql
