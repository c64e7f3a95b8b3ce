#include "nosql/loopconnection.h"
#include <exception>
#include "base/toolbox/threadproperties.h"

namespace Tavolen::NoSql {

LoopConnectionBase::LoopConnectionBase(std::unique_ptr<MonitorImpl> monitor, Encoding encoding)
    : QueuedConnection(std::move(monitor), encoding), loop_(std::make_unique<Event::ThreadLoop>()), wakeup_(this) {}

LoopConnectionBase::~LoopConnectionBase() {
    monitor_.reset();
    wakeup_.stop();
    // only when the thread never ran or ended early: fail what is still queued
    std::deque<Operation*> rest;
    rest.swap(queue_);
    for (Operation* operation : rest) operation->fail();
}

void LoopConnectionBase::launch(Engine* engine) {
    engine_ = engine;
    // an error during the engine's construction asked for the release already
    if (failed_) releaseOnce();
    thread_ = std::thread([this] { run(); });
}

void LoopConnectionBase::run() {
    Toolbox::ThreadProperties().setName("nosql");
    loop_->run();
    // out of work: the stop signal was handled, or the engine left nothing to wait for
    std::deque<Operation*> rest;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        armed_ = false;
        rest.swap(queue_);
    }
    wakeup_.stop();
    for (Operation* operation : rest) operation->fail();
}

void LoopConnectionBase::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        if (armed_) wakeup_.synchronize();
    }
    thread_.join();
}

void LoopConnectionBase::add(Operation* operation) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!ended_) {
            queue_.push_back(operation);
            ++count_;
            if (armed_) wakeup_.synchronize();
            return;
        }
    }
    // nothing runs the engine any more; the answer still arrives through the loop
    operation->fail();
}

void LoopConnectionBase::arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!armed_ && !ended_) {
        armed_ = true;
        wakeup_.start(loop_->loop());
    }
    wakeup_.synchronize();
}

void LoopConnectionBase::onReady() {
    post(nullptr);
    arm();
}

void LoopConnectionBase::onError(char const* message) {
    failed_ = true;
    if (engine_) releaseOnce();
    post(message ? message : "");
    arm();
}

void LoopConnectionBase::releaseOnce() {
    if (released_) return;
    released_ = true;
    release();
}

void LoopConnectionBase::answered(std::uint64_t slot) {
    if (slot == current_) currentAnswered_ = true;
}

void LoopConnectionBase::onSynchronize() {
    std::deque<Operation*> batch;
    std::uint64_t remainder;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(queue_);
        count_ -= batch.size();
        remainder = count_;
    }
    for (Operation* operation : batch) {
        if (failed_) {
            operation->fail();
            continue;
        }
        operation->track(this, current_ = ++sequence_);
        currentAnswered_ = false;
        try {
            operation->execute(engine_);
        } catch (...) {
            // the engine broke down starting the request: this one fails unless it
            // answered, and the connection with it
            if (!currentAnswered_) {
                operation->track(nullptr, 0);
                operation->fail();
            }
            current_ = 0;
            std::string text = "unknown store error";
            try {
                throw;
            } catch (std::exception const& e) {
                text = e.what();
            } catch (...) {
            }
            onError(text.c_str());
        }
        current_ = 0;
    }
    if (remainder != 0) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            armed_ = false;
            wakeup_.stop();
        }
        releaseOnce();
    }
}

} // namespace Tavolen::NoSql
